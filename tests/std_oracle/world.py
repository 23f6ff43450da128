"""A small random world: one concept T whose members hold the values the scalar functions are asked about.

    T(id)  i: Integer, f: Float, d: Decimal(10, 2), s: String, n: String (number-like texts), dt: Date,
           ts: DateTime

Every member may be missing; the values lean to the edges (0, negatives, large numbers, empty and blank texts,
non-ASCII letters, month ends, leap days). The session runs in a random time zone.
"""
import datetime
import decimal

from dovra_duckdb import Date, DateTime, Decimal, Float, Integer, Model, String

INTS = [0, 1, -1, 2, 7, -13, 100, 2024, 123456789, -2147483648, 9007199254740993]
FLOATS = [0.0, -0.0, 1.5, -2.25, 3.125, 0.1, 1e6, -1e-3, 2.5, -7.5, 1234.5678, float("inf"), float("-inf")]
DECIMALS = [decimal.Decimal(x) for x in ("0.00", "1.50", "-2.25", "10.00", "3.33", "-0.05", "99999999.99", "2.50")]
STRINGS = ["", "a", "abc", "Hello World", "  padded  ", "\tx\n", "ÉCOLE", "naïve", "日本語", "a,b,,c", "x_y%z",
           "aaa", "Bob", "o-o-o", "MiXeD 42", "a.b*c", "tab\there", "O'Neil", 'say "hi"', "back\\slash", "50% off_"]
NUMBER_TEXTS = ["0", "12", "-3", "007", "1.5", "-0.25", "abc", "", " 4", "1e3", "9223372036854775807", "+8", "3.",
                "123e4567-e89b-12d3-a456-426614174000", "123E4567-E89B-12D3-A456-426614174000", "not-a-uuid-at-all"]
DATES = [datetime.date(2024, 2, 29), datetime.date(2023, 1, 31), datetime.date(2000, 12, 31), datetime.date(1999, 3, 1),
         datetime.date(1970, 1, 1), datetime.date(2024, 12, 31), datetime.date(1969, 7, 20), datetime.date(2023, 2, 28)]
TIMESTAMPS = [datetime.datetime(2024, 2, 29, 23, 59, 59), datetime.datetime(2023, 1, 31, 0, 0, 0),
              datetime.datetime(2000, 1, 1, 12, 30, 15), datetime.datetime(1970, 1, 1, 0, 0, 1),
              datetime.datetime(2021, 3, 14, 1, 59, 26, 535000), datetime.datetime(1999, 12, 31, 23, 0, 0)]

MEMBERS = {"i": ("int", INTS), "f": ("float", FLOATS), "d": ("dec", DECIMALS), "s": ("str", STRINGS),
           "n": ("str", NUMBER_TEXTS), "dt": ("date", DATES), "ts": ("ts", TIMESTAMPS)}


def build_model():
    m = Model()
    T = m.Concept("T", identify_by={"id": Integer})
    T.i = m.Property(f"{T} has {Integer:i}")
    T.f = m.Property(f"{T} has {Float:f}")
    T.d = m.Property(f"{T} has {Decimal(10, 2):d}")
    T.s = m.Property(f"{T} has {String:s}")
    T.n = m.Property(f"{T} has {String:n}")
    T.dt = m.Property(f"{T} has {Date:dt}")
    T.ts = m.Property(f"{T} has {DateTime:ts}")
    return m, T


def random_rows(rng):
    rows = []
    for k in range(1, rng.randint(4, 10) + 1):
        row = {"id": k}
        for name, (_, pool) in MEMBERS.items():
            row[name] = None if rng.random() < 0.15 else rng.choice(pool)
        rows.append(row)
    return rows


# The session's time zone, which no answer over DateTime members (UTC moments) may depend on.
ZONES = ["UTC", "UTC", "America/New_York", "Asia/Kolkata", "Pacific/Kiritimati"]


class World:
    def __init__(self, rows, zone="UTC"):
        self.rows = rows
        self.model, self.T = build_model()
        self.model.con.execute(f"SET TimeZone = '{zone}'")
        names = ["id"] + list(MEMBERS)
        self.model.con.executemany(
            f"INSERT INTO t ({', '.join(names)}) VALUES ({', '.join('?' * len(names))})",
            [[r[n] for n in names] for r in rows])

    def close(self):
        try:
            self.model.con.close()
        except Exception:
            pass
