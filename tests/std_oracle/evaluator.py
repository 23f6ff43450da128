"""The reference evaluator: what each scalar function answers for one row, written from the functions' documented
meanings (and the host language's own semantics for the functions named after its `re` module and its string
methods).

A value is answered as a tuple of acceptable answers: one, mostly; several where the documentation leaves a choice
open (a tie in rounding, the sign of a remainder, a missing argument of least/greatest), and ANY where a value
lies outside a function's domain (then any answer, an error included, is accepted).
"""
import calendar
import datetime
import decimal
import fnmatch
import hashlib
import itertools
import math
import re
import uuid


class _Any:
    def __repr__(self):
        return "ANY"


ANY = _Any()
EPOCH = datetime.datetime(1970, 1, 1)


def _num(x):
    return float(x) if isinstance(x, decimal.Decimal) else x


def _floor(x):
    if isinstance(x, decimal.Decimal):
        return x.to_integral_value(decimal.ROUND_FLOOR)
    return math.floor(x)


def _ceil(x):
    if isinstance(x, decimal.Decimal):
        return x.to_integral_value(decimal.ROUND_CEILING)
    return math.ceil(x)


def _guard(pred, fn):
    def f(*a):
        return fn(*a) if pred(*a) else ANY
    return f


def _round(x, p):
    if p < 0:
        return ANY  # a negative precision is the engine's to decide
    d = decimal.Decimal(repr(x)) if isinstance(x, float) else decimal.Decimal(x)
    q = decimal.Decimal(1).scaleb(-p)
    return (d.quantize(q, decimal.ROUND_HALF_UP), d.quantize(q, decimal.ROUND_HALF_EVEN))


def _modulo(a, b):
    if b == 0:
        return ANY
    if isinstance(a, int) and isinstance(b, int):
        trunc = abs(a) % abs(b) * (1 if a >= 0 else -1)
        return (trunc, a % b)
    if isinstance(a, float) or isinstance(b, float):  # a float operand makes the other a float too
        a, b = float(a), float(b)
        r = math.fmod(a, b)
        if math.isclose(abs(r), abs(b), rel_tol=1e-9) or 0 < abs(r) <= 1e-9 * abs(b):
            return ANY  # at a jump of the remainder the last bit of a computed divisor decides: 0 or nearly b
        return (r, a % b)
    trunc = a % b  # Decimal's remainder takes the dividend's sign
    floored = trunc + b if trunc and (trunc < 0) != (b < 0) else trunc
    return (trunc, floored)


def _pow(b, e):
    if b == 0 and e < 0:
        return ANY
    try:
        r = math.pow(_num(b), _num(e))
    except (OverflowError, ValueError):
        return ANY
    return ANY if abs(r) > 1e300 else r


def _extreme(pick):
    def f(*args):
        known = [a for a in args if a is not None]
        if not known:
            return None
        best = pick(known, key=_num)
        return best if len(known) == len(args) else (best, None)
    return f


def _factorial(x):
    if x != int(x) or x < 0 or x > 20:
        return ANY  # a fraction, a negative or an overflowing factorial is the engine's to refuse
    return math.factorial(int(x))


def _vector(fn):
    def f(a, b):
        if len(a) != len(b) or None in a or None in b:
            return ANY
        a, b = [_num(x) for x in a], [_num(x) for x in b]
        return fn(a, b)
    return f


def _cosine(a, b):
    na, nb = math.sqrt(sum(x * x for x in a)), math.sqrt(sum(x * x for x in b))
    return ANY if na == 0 or nb == 0 else sum(x * y for x, y in zip(a, b)) / (na * nb)


def _arith(a, b, op):
    if isinstance(a, float) or isinstance(b, float):
        return op(float(a), float(b))
    r = op(decimal.Decimal(a), decimal.Decimal(b))
    if isinstance(a, int) and isinstance(b, int):
        return ANY if abs(r) >= 2 ** 63 else int(r)  # past BIGINT the engine widens or refuses
    return r


def _coalesce(*args):
    return next((a for a in args if a is not None), None)


def _isclose(a, b, tol):
    if math.isinf(_num(a)) or math.isinf(_num(b)):
        return _num(a) == _num(b)  # an infinity is close to itself only, as the host language's isclose has it
    gap = abs(_num(a) - _num(b))
    return (True, False) if gap == tol else gap < tol


# ---- numbers

_INT_TEXT = re.compile(r"[+-]?\d+")


def _int_text(s, bits):
    if s.strip() in ("+", "-") and s.strip() != s:
        return (None, 0)  # (DuckDB's own cast reads a lone sign between blanks, " - ", as 0)
    if _INT_TEXT.fullmatch(s):
        v = int(s)
        return v if -(1 << (bits - 1)) <= v < (1 << (bits - 1)) else None
    if s.strip() != s and _INT_TEXT.fullmatch(s.strip()):
        return (int(s), None)
    try:
        f = float(s)
    except ValueError:
        return None
    return ANY if f == f else None  # "1.5", "1e3": whether a fraction or an exponent parses is the engine's


def _float_text(s):
    try:
        v = float(s)
    except ValueError:
        return None
    return (v, None) if s.strip() != s or s.lower() in ("nan", "inf", "-inf") else v


def _decimal(x, p, s):
    if isinstance(x, float) and abs(x) > 2 ** 52:
        return ANY  # past the doubles' whole numbers, the last digit is the float arithmetic's, not the cast's
    d = decimal.Decimal(repr(x)) if isinstance(x, float) else decimal.Decimal(x)
    q = decimal.Decimal(1).scaleb(-s)
    # (a decimal has no negative zero)
    out = tuple(abs(r) if r == 0 else r for r in (d.quantize(q, decimal.ROUND_HALF_UP),
                                                  d.quantize(q, decimal.ROUND_HALF_EVEN)))
    return ANY if abs(out[0]) >= decimal.Decimal(10) ** (p - s) else out


def _parse_decimal(t, p, s):
    if not re.fullmatch(r"[+-]?(\d+\.?\d*|\.\d+)", t):
        return ANY if re.fullmatch(r"\s*[+-]?(\d+\.?\d*|\.\d+)(e\d+)?\s*", t) else None
    return _decimal(decimal.Decimal(t), p, s)


def _cast_varchar(x):
    if isinstance(x, bool):
        return "true" if x else "false"
    if isinstance(x, (int, str)):
        return str(x)
    if isinstance(x, decimal.Decimal):
        return str(x)
    if isinstance(x, datetime.datetime):
        return x.isoformat(" ")
    if isinstance(x, datetime.date):
        return x.isoformat()
    return ANY


def _uuid_text(s):
    try:
        u = uuid.UUID(s)
    except ValueError:
        return None
    canonical = re.fullmatch(r"[0-9a-fA-F]{8}(-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}", s)
    return str(u) if canonical else (str(u), None)


# ---- date and time

def _ts(x):
    return x if isinstance(x, datetime.datetime) else datetime.datetime(x.year, x.month, x.day)


def _add_months(x, n):
    y, m = divmod(x.year * 12 + x.month - 1 + n, 12)
    day = min(x.day, calendar.monthrange(y, m + 1)[1])
    return x.replace(year=y, month=m + 1, day=day)


def _date_trunc(part, x):
    t = _ts(x)
    if part == "year":
        t = t.replace(month=1, day=1, hour=0, minute=0, second=0, microsecond=0)
    elif part == "month":
        t = t.replace(day=1, hour=0, minute=0, second=0, microsecond=0)
    elif part == "day":
        t = t.replace(hour=0, minute=0, second=0, microsecond=0)
    elif part == "hour":
        t = t.replace(minute=0, second=0, microsecond=0)
    elif part == "minute":
        t = t.replace(second=0, microsecond=0)
    elif part == "second":
        t = t.replace(microsecond=0)
    elif part == "week":  # weeks begin on Monday
        t = t.replace(hour=0, minute=0, second=0, microsecond=0) - datetime.timedelta(days=t.weekday())
    elif part == "quarter":
        t = t.replace(month=(t.month - 1) // 3 * 3 + 1, day=1, hour=0, minute=0, second=0, microsecond=0)
    return t


def _date_diff(part, a, b):
    a, b = _ts(a), _ts(b)
    if part == "day":
        crossed = (b.date() - a.date()).days
        whole = (b - a) // datetime.timedelta(days=1) if b >= a else -((a - b) // datetime.timedelta(days=1))
        return (crossed, whole)
    if part == "hour":
        crossed = (_date_trunc("hour", b) - _date_trunc("hour", a)) // datetime.timedelta(hours=1)
        elapsed = (b - a) / datetime.timedelta(hours=1)
        return (crossed, int(elapsed))
    if part in ("minute", "second"):
        unit = datetime.timedelta(**{part + "s": 1})
        crossed = (_date_trunc(part, b) - _date_trunc(part, a)) // unit
        return (crossed, int((b - a) / unit))
    if part == "week":
        crossed = (_date_trunc("week", b) - _date_trunc("week", a)).days // 7
        return (crossed, int((b - a) / datetime.timedelta(weeks=1)))
    months = (b.year * 12 + b.month) - (a.year * 12 + a.month)
    whole = months
    if months > 0 and _add_months(a, months) > b:
        whole -= 1
    elif months < 0 and _add_months(a, months) < b:
        whole += 1
    if part == "month":
        return (months, whole)
    if part == "year":
        return (b.year - a.year, int(whole / 12))
    return ANY


def _epoch(x):
    return (_ts(x) - EPOCH).total_seconds()


def _shift(unit):
    def f(x, n):
        if unit == "months":
            return _add_months(x, n)
        if unit == "years":
            return _add_months(x, 12 * n)
        return _ts(x) + datetime.timedelta(**{unit: n})
    return f


def _strftime(x, fmt):
    return _ts(x).strftime(fmt)


def _strptime(s, fmt):
    try:
        return datetime.datetime.strptime(s, fmt)
    except ValueError:
        return ANY


# ---- strings

def _like(s, pat, fold=False):
    rx = "".join(".*" if c == "%" else "." if c == "_" else re.escape(c) for c in pat)
    return re.fullmatch(rx, s, re.S | (re.I if fold else 0)) is not None


def _concat(a, b):
    if a is None or b is None:
        return (None, (a or "") + (b or "")) if (a, b) != (None, None) else (None, "")
    return a + b


def _split_part(s, delim, k):
    if delim == "" or k <= 0:
        return ANY
    parts = s.split(delim)
    return parts[k - 1] if k <= len(parts) else ("", None)


def _levenshtein(a, b):
    prev = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        cur = [i]
        for j, cb in enumerate(b, 1):
            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ca != cb)))
        prev = cur
    return prev[-1]


def _pad(left):
    def f(s, w, pad):
        if pad == "" and len(s) < w:
            return ANY
        if w < len(s):
            return (s[:w], s)
        fill = (pad * w)[: w - len(s)]
        return fill + s if left else s + fill
    return f


def _substring(s, start, length=None):
    if s is None:
        return None
    if start < 1 or (length is not None and length < 0):
        return ANY
    return s[start - 1:] if length is None else s[start - 1:start - 1 + length]


def _ascii(s):
    return ord(s[0]) if s else (0, None)


# The regular-expression functions run in the engine's dialect, whose classes \w, \d, \s and the boundary \b are
# ASCII ones: "ï" is no word character there.
_RX = re.ASCII


def _search(p, s):
    try:
        return re.search(p, s, _RX) is not None
    except re.error:
        return ANY  # a malformed pattern is the engine's to refuse


def _extract(s, p, g):
    m = re.search(p, s, _RX)
    if g > re.compile(p).groups:
        return ANY
    if m is None:
        return ("", None)
    v = m.group(g)
    return ("", None) if v is None else v


_SOUNDEX = {c: str(d) for d, letters in enumerate(["AEIOUY", "BFPV", "CGJKQSXZ", "DT", "L", "MN", "R"])
            for c in letters}


def _soundex(s):
    """The classic four-character code: the first letter, then the digits of the later consonants, a digit repeated
    by neighbours (or across H and W) written once, vowels separating repeats; zeros pad it to four."""
    if not s or not re.fullmatch(r"[A-Za-z]+", s):
        return ANY  # a text that is not one word of Latin letters has no classic code
    s = s.upper()
    out, last = s[0], _SOUNDEX.get(s[0])
    for c in s[1:]:
        if c in "HW":
            continue
        d = _SOUNDEX[c]
        if d != "0" and d != last:
            out += d
        last = d
    return (out + "000")[:4]


# ---- lists

def _sort(xs):
    known = sorted(x for x in xs if x is not None)
    nulls = [None] * (len(xs) - len(known))
    return (nulls + known, known + nulls) if nulls else known


class Bag(frozenset):
    """A list whose order is not part of the answer."""


def _distinct(xs):
    # (whether a missing element is kept as one of the distinct elements is left open)
    return (Bag(xs), Bag(x for x in xs if x is not None)) if None in xs else Bag(xs)


def _position(xs, e):
    if xs is None:
        return None
    if e is None:  # whether a missing element is looked for, or makes the answer missing, is left open
        return (None, xs.index(None) + 1 if None in xs else 0)
    return xs.index(e) + 1 if e in xs else (0, None)


def _slice(xs, a, b):
    return (xs[max(a - 1, 0):b], xs[a:b])


def _join(xs, sep):
    # (a missing element is skipped, or makes the whole answer missing: left open)
    return (sep.join(x for x in xs if x is not None), None) if None in xs else sep.join(xs)


# name -> (argument kinds, result kind, implementation, takes missing values itself)
# Kinds: int, num (int, float or decimal), float, dec, str, bool, date, ts, dt (date or timestamp), lint, lstr
# (lists); a literal argument is ("lit", [choices]).
SMALL = [0, 1, 2, -1, 3]
F = {
    # math
    "abs": (["num"], "num", abs), "floor": (["num"], "num", _floor), "ceil": (["num"], "num", _ceil),
    "sqrt": (["num"], "float", _guard(lambda x: x >= 0, lambda x: math.sqrt(_num(x)))),
    "exp": (["num"], "float", _guard(lambda x: x < 700, lambda x: math.exp(_num(x)))),
    "ln": (["num"], "float", _guard(lambda x: x > 0, lambda x: math.log(_num(x)))),
    "log": (["num"], "float", _guard(lambda x: x > 0, lambda x: math.log(_num(x)))),
    "log10": (["num"], "float", _guard(lambda x: x > 0, lambda x: math.log10(_num(x)))),
    "log2": (["num"], "float", _guard(lambda x: x > 0, lambda x: math.log2(_num(x)))),
    "sign": (["num"], "num", lambda x: (x > 0) - (x < 0)),
    "sin": (["num"], "float", lambda x: math.sin(_num(x))), "cos": (["num"], "float", lambda x: math.cos(_num(x))),
    "atan": (["num"], "float", lambda x: math.atan(_num(x))),
    "tanh": (["num"], "float", lambda x: math.tanh(_num(x))),
    "asin": (["num"], "float", _guard(lambda x: -1 <= x <= 1, lambda x: math.asin(_num(x)))),
    "cbrt": (["num"], "float", lambda x: math.copysign(abs(_num(x)) ** (1 / 3), _num(x))),
    "radians": (["num"], "float", lambda x: math.radians(_num(x))),
    "degrees": (["num"], "float", lambda x: math.degrees(_num(x))),
    "round": (["num", ("lit", [0, 1, 2])], "num", _round),
    "pow": (["num", ("lit", [0, 1, 2, 3, -1, 0.5])], "float", _pow),
    "modulo": (["num", "num"], "num", _modulo),
    "maximum": (["num", "num"], "num", _extreme(max), True),
    "minimum": (["num", "num"], "num", _extreme(min), True),
    "least": (["num", "num", "num"], "num", _extreme(min), True),
    "greatest": (["num", "num", "num"], "num", _extreme(max), True),
    "coalesce": (["num", "num"], "num", _coalesce, True),
    "clip": (["num", ("lit", [-1, 0]), ("lit", [1, 100])], "num", lambda v, lo, hi: min(max(v, lo), hi)),
    "isclose": (["num", "num", ("lit", [1e-9, 0.5, 2])], "bool", _isclose),
    "acos": (["num"], "float", _guard(lambda x: -1 <= x <= 1, lambda x: math.acos(_num(x)))),
    "tan": (["num"], "float", lambda x: math.tan(_num(x))),
    "sinh": (["num"], "float", _guard(lambda x: abs(x) < 700, lambda x: math.sinh(_num(x)))),
    "cosh": (["num"], "float", _guard(lambda x: abs(x) < 700, lambda x: math.cosh(_num(x)))),
    "asinh": (["num"], "float", lambda x: math.asinh(_num(x))),
    "acosh": (["num"], "float", _guard(lambda x: x >= 1, lambda x: math.acosh(_num(x)))),
    "atanh": (["num"], "float", _guard(lambda x: -1 < x < 1, lambda x: math.atanh(_num(x)))),
    "acot": (["num"], "float", lambda x: math.pi / 2 - math.atan(_num(x))),
    "coth": (["num"], "float", _guard(lambda x: x != 0, lambda x: 1 / math.tanh(_num(x)))),
    "acoth": (["num"], "float", _guard(lambda x: abs(x) > 1, lambda x: math.atanh(1 / _num(x)))),
    "cot": (["num"], "float", _guard(lambda x: math.sin(_num(x)) != 0, lambda x: 1 / math.tan(_num(x)))),
    "pi_times": (["num"], "float", lambda x: math.pi * _num(x)),
    "factorial": (["int"], "int", _factorial),
    "bitwise_and": (["int", "int"], "int", lambda a, b: a & b),
    "bitwise_or": (["int", "int"], "int", lambda a, b: a | b),
    "bitwise_xor": (["int", "int"], "int", lambda a, b: a ^ b),
    # numbers
    "float": (["num"], "float", lambda x: float(x)),
    "cast_varchar": (["int"], "str", _cast_varchar),
    "try_cast_integer": (["str"], "int", lambda s: _int_text(s, 32)),
    "parse_int64": (["str"], "int", lambda s: _int_text(s, 64)),
    "parse_uuid_text": (["str"], "str", _uuid_text),
    "cast_varchar_any": (["dec"], "str", _cast_varchar),
    "cast_varchar_date": (["date"], "str", _cast_varchar),
    "parse_int128": (["str"], "int", lambda s: _int_text(s, 128)),
    "parse_float": (["str"], "float", _float_text),
    "decimal": (["num", ("lit", [10, 18]), ("lit", [2, 0, 3])], "dec", _decimal),
    "parse_decimal": (["str", ("lit", [10, 18]), ("lit", [2, 0])], "dec", _parse_decimal),
    # date and time
    "year": (["dt"], "int", lambda x: x.year), "month": (["dt"], "int", lambda x: x.month),
    "day": (["dt"], "int", lambda x: x.day),
    "date_trunc": ([("lit", ["year", "quarter", "month", "week", "day"]), "dt"], "dt", _date_trunc),
    "date_trunc_time": ([("lit", ["hour", "minute", "second"]), "ts"], "ts", _date_trunc),
    "date_diff": ([("lit", ["day", "month", "year", "week", "hour", "minute", "second"]), "dt", "dt"], "int",
                  _date_diff),
    "epoch": (["dt"], "num", _epoch),
    "plus_days": (["dt", ("lit", [0, 1, -1, 30, 366])], "dt", _shift("days")),
    "plus_months": (["dt", ("lit", [1, -1, 12, 13])], "dt", _shift("months")),
    "plus_years": (["dt", ("lit", [1, -4, 4])], "dt", _shift("years")),
    "plus_weeks": (["dt", ("lit", [1, -2, 9])], "dt", _shift("weeks")),
    "plus_minutes": (["ts", ("lit", [1, -61, 1440])], "ts", _shift("minutes")),
    "plus_seconds": (["ts", ("lit", [1, -1, 86400])], "ts", _shift("seconds")),
    "plus_hours": (["ts", ("lit", [1, -25, 48])], "ts", _shift("hours")),
    "plus_milliseconds": (["ts", ("lit", [1, -1, 1500, 86400000])], "ts", _shift("milliseconds")),
    "plus_microseconds": (["ts", ("lit", [1, -1, 999999, 465000])], "ts", _shift("microseconds")),
    "strftime": (["dt", ("lit", ["%Y-%m-%d", "%d/%m/%Y", "%Y%m%d %H:%M:%S", "%j", "%B %d, %Y", "%a %y",
                                      "%H:%M:%S", "%I:%M %p", "%Y-%m-%d %H:%M:%S.%f"])], "str",
                 _strftime),
    "strptime_round": (["dt", ("lit", ["%Y-%m-%d", "%d/%m/%Y %H:%M:%S", "%Y%m%d"])], "ts",
                       lambda x, f: _strptime(_strftime(x, f), f)),
    # strings
    "length": (["str"], "int", len), "lower": (["str"], "str", str.lower), "upper": (["str"], "str", str.upper),
    "strip": (["str"], "str", str.strip),
    # Whether a missing side of concat is missing or empty text is left open.
    "concat": (["str", "str"], "str", _concat, True),
    "replace": (["str", ("lit", ["a", "o", " ", "ab"]), ("lit", ["", "X", "--"])], "str", str.replace),
    "like": (["str", ("lit", ["%a%", "a%", "_", "%o_", "x\\_y%", "", "%", "O'%", "%\\%"])], "bool", _like),
    "ilike": (["str", ("lit", ["%A%", "é%", "HELLO%", "_b_"])], "bool", lambda s, p: _like(s, p, True)),
    "glob": (["str", ("lit", ["*a*", "?", "a*", "*[0-9]*", "*.*", "??", "[!a-z]*", "*?ve"])], "bool", fnmatch.fnmatchcase),
    "startswith": (["str", ("lit", ["a", "", "Hel", "日", "O'", "back\\"])], "bool", str.startswith),
    "endswith": (["str", ("lit", ["c", "", "  ", "語"])], "bool", str.endswith),
    "contains": (["str", ("lit", ["b", "", "o-o", "ï", "'", "\\", '"', "%"])], "bool", lambda s, t: t in s),
    "split_part": (["str", ("lit", [",", "-", " "]), ("lit", [1, 2, 3])], "str", _split_part),
    "substring": (["str", ("lit", [1, 2, 4]), ("lit", [None, 0, 1, 3])], "str", _substring, True),
    "levenshtein": (["str", "str"], "int", _levenshtein),
    "split": (["str", ("lit", [",", "-", " "])], "lstr", lambda s, d: s.split(d)),
    "regex_match": (["str", ("lit", ["a", "[0-9]+", "^b", "o$", "\\s", "(a|b)c?"])], "bool",
                    lambda s, p: re.search(p, s, _RX) is not None),
    "instr": (["str", ("lit", ["a", "", "b", "日本"])], "int", lambda s, t: s.find(t) + 1),
    "left": (["str", ("lit", [0, 1, 3])], "str", lambda s, k: s[:k]),
    "right": (["str", ("lit", [0, 1, 3])], "str", lambda s, k: s[max(len(s) - k, 0):] if k else ""),
    "lpad": (["str", ("lit", [0, 3, 6])], "str", lambda s, w: _pad(True)(s, w, " ")),
    "rpad": (["str", ("lit", [3, 6]), ("lit", ["*", "ab"])], "str", _pad(False)),
    "trim": (["str"], "str", str.strip),
    "trim_chars": (["str", ("lit", ["a", " \t", "x\n", "o-"])], "str", str.strip),
    "ltrim": (["str"], "str", str.lstrip), "rtrim": (["str"], "str", str.rstrip),
    "md5": (["str"], "str", lambda s: hashlib.md5(s.encode()).hexdigest()),
    "sha256": (["str"], "str", lambda s: hashlib.sha256(s.encode()).hexdigest()),
    "reverse": (["str"], "str", lambda s: s[::-1]),
    "soundex": (["str"], "str", _soundex),
    "repeat": (["str", ("lit", [0, 1, 3])], "str", lambda s, k: s * k),
    "ascii": (["str"], "int", _ascii),
    "chr": ([("lit", [65, 97, 233, 26085, 128512, 10])], "str", chr),
    "join_split": (["str", ("lit", [",", " "]), ("lit", ["-", ""])], "str", lambda s, d, j: j.join(s.split(d))),
    # lists of texts, some of them missing
    "list_value_str": (["str", "str"], "lstr", lambda *a: list(a), True),
    "join": (["lstr", ("lit", [",", "", " - "])], "str", _join),
    # regular expressions
    "search": (["str", ("lit", ["a", "[0-9]+", "^b", "o$", "\\s", "(a|b)c?", "\\w+\\.\\w", "'", "\\\\", "\"h",
                                "a\\b", "\\bo", "\\W", "\\d\\d"])], "bool",
               lambda s, p: re.search(p, s, _RX) is not None),
    "match": (["str", ("lit", ["a", "[0-9]+", "b|a", "o$", "\\s", "(a|b)c?", ".*o$"])], "bool",
              lambda s, p: re.match(p, s, _RX) is not None),
    "fullmatch": (["str", ("lit", ["a", "[a-z]+", "a|abc", "o-o-o|x", ".*", "\\S*", "[^,]*"])], "bool",
                  lambda s, p: re.fullmatch(p, s, _RX) is not None),
    "findall": (["str", ("lit", ["[0-9]", "a+", "o", "[A-Z]\\w*", "\\s", "\\w+", "\\b\\w", "[^a-z]+"])], "lstr",
                lambda s, p: re.findall(p, s, _RX)),
    "sub": (["str", ("lit", ["a", "[0-9]+", "o", "\\s+", "^", "b|c", "\\W", "(o)-"]), ("lit", ["", "X", "__"])], "str",
            lambda s, p, r: re.sub(p, r, s, flags=_RX)),
    "regexp_extract": (["str", ("lit", ["([a-z])([a-z])", "([0-9]+)", "(x)?(a)"]), ("lit", [0, 1, 2])], "str",
                       _extract),
    "regexp_split_to_array": (["str", ("lit", [",", "\\s+", "[-.]", "b"])], "lstr",
                              lambda s, p: re.split(p, s, flags=_RX)),
    "escape_roundtrip": (["str"], "bool", lambda s: True),
    # lists
    "list_value": (["int", "int", "int"], "lint", lambda *a: list(a), True),
    "list_sort": (["lint"], "lint", _sort), "list_reverse": (["lint"], "lint", lambda xs: xs[::-1]),
    "list_distinct": (["lint"], "lset", _distinct),
    "list_contains": (["lint", "int"], "bool", lambda xs, e: e in xs),
    "list_position": (["lint", "int"], "int", _position, True),
    "list_concat": (["lint", "lint"], "lint", lambda a, b: a + b),
    "list_append": (["lint", "int"], "lint", lambda xs, e: xs + [e], "first"),
    "list_prepend": (["int", "lint"], "lint", lambda e, xs: [e] + xs, "second"),
    "list_value_num": (["num", "num", "num"], "lnum", lambda *a: list(a), True),
    "list_dot_product": (["lnum", "lnum"], "float", _vector(lambda a, b: sum(x * y for x, y in zip(a, b)))),
    "list_inner_product": (["lnum", "lnum"], "float", _vector(lambda a, b: sum(x * y for x, y in zip(a, b)))),
    "list_distance": (["lnum", "lnum"], "float",
                      _vector(lambda a, b: math.sqrt(sum((x - y) ** 2 for x, y in zip(a, b))))),
    "list_cosine_similarity": (["lnum", "lnum"], "float", _vector(_cosine)),
    # the default idiom `f(x) | v` over a call: v where the call gives no value
    "default_num": (["num", ("lit", [0, -1, 2.5])], "num", lambda x, v: v if x is None else x, True),
    "default_str": (["str", ("lit", ["", "none"])], "str", lambda x, v: v if x is None else x, True),
    # arithmetic on function results
    "add": (["num", "num"], "num", lambda a, b: _arith(a, b, lambda x, y: x + y)),
    "sub_": (["num", "num"], "num", lambda a, b: _arith(a, b, lambda x, y: x - y)),
    "mul": (["num", ("lit", [2, -1, 0, 0.5])], "num", lambda a, b: _arith(a, b, lambda x, y: x * y)),
    # a pattern or a piece of text that comes from the data
    "search_column": (["str", "str"], "bool", lambda s, p: _search(p, s)),
    "contains_column": (["str", "str"], "bool", lambda s, t: t in s),
    "startswith_column": (["str", "str"], "bool", str.startswith),
    "instr_column": (["str", "str"], "int", lambda s, t: s.find(t) + 1),
    "replace_column": (["str", "str", ("lit", ["X", ""])], "str",
                       lambda s, old, new: ANY if old == "" else s.replace(old, new)),
    "split_part_column": (["str", "str", ("lit", [1, 2])], "str", _split_part),
    "like_column": (["str", "str"], "bool", _like),
    "list_slice": (["lint", ("lit", [1, 2]), ("lit", [2, 3])], "lint", _slice),
}


def evaluate(node, row):
    """The acceptable answers of `node` on `row`: a tuple of values, or ANY."""
    tag = node[0]
    if tag == "col":
        return (row[node[1]],)
    if tag == "lit":
        return (node[1],)
    if tag == "cmp":
        _, op, a, b = node
        return _apply(lambda x, y: _compare(op, x, y), [evaluate(a, row), evaluate(b, row)], False)
    if tag == "in":
        _, negated, a, values = node
        return _apply(lambda x, *ys: (not any(_compare("==", x, y) for y in ys)) if negated
                      else any(_compare("==", x, y) for y in ys), [evaluate(a, row)] + [evaluate(v, row) for v in values],
                      False)
    if tag == "not":
        # Whether a negated test over a missing value keeps the row is the query language's, not the functions'.
        return _apply(lambda x: (True, None) if x is None else not x, [evaluate(node[1], row)], True)
    if tag == "and" or tag == "or":
        return _apply(lambda x, y: _logic(tag, x, y), [evaluate(node[1], row), evaluate(node[2], row)], True)
    name, args = node[1], node[2]
    spec = F[name]
    return _apply(spec[2], [evaluate(a, row) for a in args], len(spec) > 3 and spec[3])


def _compare(op, x, y):
    x, y = _num(x), _num(y)
    if isinstance(x, datetime.date) and isinstance(y, (str, datetime.datetime)):
        # a moment with a zone is compared in UTC, the zone of a date-time member
        y = datetime.datetime.fromisoformat(y[:-1] + "+00:00" if y.endswith("Z") else y) if isinstance(y, str) else y
        if y.tzinfo is not None:
            y = y.astimezone(datetime.timezone.utc).replace(tzinfo=None)
        x = _ts(x)
    return {"<": x < y, ">": x > y, "==": x == y, "!=": x != y, "<=": x <= y, ">=": x >= y}[op]


def _logic(op, x, y):
    if op == "and":
        if x is False or y is False:
            return False
        return None if x is None or y is None else True
    if x is True or y is True:
        return True
    return None if x is None or y is None else False


def _apply(fn, arg_sets, handles_missing):
    if any(s is ANY for s in arg_sets):
        return ANY
    out = []
    for args in itertools.product(*arg_sets):
        if handles_missing == "first":
            if args[0] is None:
                v = None
            else:
                v = fn(*args)
        elif handles_missing == "second":
            v = None if args[1] is None else fn(*args)
        elif not handles_missing and any(a is None for a in args):
            v = None
        else:
            try:
                v = fn(*args)
            except (ValueError, OverflowError, ZeroDivisionError, decimal.InvalidOperation):
                v = ANY  # an infinity where a finite value is needed, or a result past the float range
        if isinstance(v, float) and math.isnan(v):
            v = ANY  # NaN reads back as a missing value on the frame roads
        if v is ANY:
            return ANY
        for c in (v if isinstance(v, tuple) else (v,)):
            if c not in out:
                out.append(c)
        if len(out) > 16:
            return ANY
    return tuple(out)
