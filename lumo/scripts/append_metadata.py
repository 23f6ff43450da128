"""Append DuckDB's extension metadata footer to a built shared library.

Usage: append_metadata.py <input.so> <output.duckdb_extension> <duckdb version> <extension version> [platform]

The footer is a WebAssembly-style custom section header, eight 32-byte NUL-padded fields written last-first, and
256 zero bytes where a signature would go (the file is unsigned). The platform defaults to what the pinned duckdb
wheel reports, so the file always matches the interpreter that will load it.
"""
import pathlib
import sys


def platform_of_wheel():
    import duckdb

    return duckdb.connect().execute("PRAGMA platform").fetchone()[0]


def footer(platform, duckdb_version, ext_version, abi="CPP"):
    fields = ["4", platform, duckdb_version, ext_version, abi, "", "", ""]
    out = bytearray(b"\x00\x93\x04\x10duckdb_signature\x80\x04")
    for value in reversed(fields):
        raw = value.encode()
        if len(raw) > 32:
            raise SystemExit(f"metadata field too long: {value!r}")
        out += raw.ljust(32, b"\x00")
    out += b"\x00" * 256
    return bytes(out)


def main():
    src, dst, duckdb_version, ext_version = sys.argv[1:5]
    platform = sys.argv[5] if len(sys.argv) > 5 else platform_of_wheel()
    if not duckdb_version.startswith("v"):
        duckdb_version = "v" + duckdb_version
    data = pathlib.Path(src).read_bytes()
    target = pathlib.Path(dst)
    target.parent.mkdir(parents=True, exist_ok=True)
    tmp = target.with_suffix(".tmp")
    tmp.write_bytes(data + footer(platform, duckdb_version, ext_version))
    tmp.replace(target)


if __name__ == "__main__":
    main()
