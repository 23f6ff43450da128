"""Runs the extension's SQL logic tests (`*.test` under this folder) through the pinned duckdb package.

A file holds records separated by blank lines, after a header of `#` comments and `require lumo`:
  statement ok / statement error (then the SQL; for an error, `----` and a fragment the message must contain)
  query <types> [rowsort|nosort] (then the SQL, `----`, and the expected rows, columns separated by tabs)
Each file runs on one fresh in-memory database with the extension under test loaded.
"""
import pytest

from lumo_support import connect_with_lumo


def pytest_collect_file(parent, file_path):
    if file_path.suffix == ".test":
        return SqlTestFile.from_parent(parent, path=file_path)


def _render(value):
    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return "true" if value else "false"
    return str(value)


def _parse_records(text):
    records, current = [], []
    for line in text.splitlines():
        if line.strip() == "":
            if current:
                records.append(current)
                current = []
            continue
        if line.startswith("#") and not current:
            continue
        current.append(line)
    if current:
        records.append(current)
    return records


class SqlTestFile(pytest.File):
    def collect(self):
        yield SqlTestItem.from_parent(self, name=self.path.stem)


class SqlTestItem(pytest.Item):
    def runtest(self):
        con = connect_with_lumo()
        try:
            for record in _parse_records(self.path.read_text()):
                self._run_record(con, record)
        finally:
            con.close()

    def _run_record(self, con, record):
        head = record[0].split()
        body = record[1:]
        if head == ["require", "lumo"]:
            return
        if "----" in body:
            cut = body.index("----")
            sql, expected = "\n".join(body[:cut]), body[cut + 1:]
        else:
            sql, expected = "\n".join(body), []
        where = f"{self.path.name}: {sql[:200]}"
        if head[:2] == ["statement", "ok"]:
            con.execute(sql).fetchall()
        elif head[:2] == ["statement", "error"]:
            try:
                con.execute(sql).fetchall()
            except Exception as exc:  # duckdb raises its own error classes
                fragment = "\n".join(expected)
                assert fragment in str(exc), f"{where}\nexpected error containing {fragment!r}, got {exc}"
                return
            raise AssertionError(f"{where}\nexpected an error, the statement succeeded")
        elif head[0] == "query":
            rows = ["\t".join(_render(v) for v in row) for row in con.execute(sql).fetchall()]
            if len(head) > 2 and head[2] == "rowsort":
                rows, expected = sorted(rows), sorted(expected)
            assert rows == expected, f"{where}\nexpected {expected}\ngot      {rows}"
        else:
            raise AssertionError(f"{self.path.name}: unknown record {record[0]!r}")

    def reportinfo(self):
        return self.path, 0, f"sql: {self.path.name}"
