"""Fetch DuckDB's headers for the pinned version from the package index.

The duckdb source distribution holds DuckDB's own tree under external/duckdb/. We download it once into the build
directory, check its checksum against pyproject.toml, and unpack only the include folders the extension compiles
against. Prints the include directory on success.
"""
import hashlib
import json
import pathlib
import sys
import tarfile
import tomllib
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parents[2]
INDEX = "https://pypi.org/simple/duckdb/"


def pinned():
    data = tomllib.loads((ROOT / "pyproject.toml").read_text())
    for dep in data["project"]["dependencies"]:
        if dep.startswith("duckdb=="):
            return dep.split("==", 1)[1], data["tool"]["lumo"]["duckdb-sdist-sha256"]
    raise SystemExit("pyproject.toml does not pin duckdb==<version>")


def sdist_url(version):
    req = urllib.request.Request(INDEX, headers={"Accept": "application/vnd.pypi.simple.v1+json"})
    with urllib.request.urlopen(req, timeout=120) as resp:
        files = json.load(resp)["files"]
    name = f"duckdb-{version}.tar.gz"
    for f in files:
        if f["filename"] == name:
            return f["url"]
    raise SystemExit(f"{name} is not on the package index")


def main():
    out = pathlib.Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else ROOT / "build" / "deps"
    version, sha = pinned()
    dest = out / f"duckdb-{version}"
    include = dest / "src" / "include"
    if (dest / ".complete").exists():
        print(dest)
        return
    out.mkdir(parents=True, exist_ok=True)
    archive = out / f"duckdb-{version}.tar.gz"
    if not archive.exists() or hashlib.sha256(archive.read_bytes()).hexdigest() != sha:
        tmp = archive.with_suffix(".part")
        with urllib.request.urlopen(sdist_url(version), timeout=600) as resp, open(tmp, "wb") as fh:
            while chunk := resp.read(1 << 20):
                fh.write(chunk)
        tmp.rename(archive)
    digest = hashlib.sha256(archive.read_bytes()).hexdigest()
    if digest != sha:
        archive.unlink()
        raise SystemExit(f"checksum mismatch for {archive.name}: got {digest}, expected {sha}")
    prefix = f"duckdb-{version}/external/duckdb/"
    wanted = (prefix + "src/include/", prefix + "third_party/")
    with tarfile.open(archive) as tar:
        for member in tar.getmembers():
            if not member.name.startswith(wanted) or not (member.isfile() or member.isdir()):
                continue
            rel = member.name[len(prefix):]
            if member.isfile() and not rel.endswith((".h", ".hpp", ".hh", ".ipp", ".inc", ".def")):
                continue
            target = dest / rel
            if member.isdir():
                target.mkdir(parents=True, exist_ok=True)
                continue
            target.parent.mkdir(parents=True, exist_ok=True)
            with tar.extractfile(member) as src:
                target.write_bytes(src.read())
    if not (include / "duckdb.hpp").exists():
        raise SystemExit("the source distribution holds no external/duckdb/src/include/duckdb.hpp")
    (dest / ".complete").write_text(version)
    print(dest)


if __name__ == "__main__":
    main()
