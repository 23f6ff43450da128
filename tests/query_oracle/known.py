"""Mismatches whose cause is known and not ours to fix here, told apart by what the roads answered."""

KNOWN_OPEN = {
    # DuckDB 1.5.6 fails to plan a grouped query over a join whose WHERE holds both `x IS NOT NULL` and
    # `(x = y OR x IS NOT NULL)` on a joined column (data-dependent); plain SQL repro in the h3 report.
    "duckdb-internal-bind": "INTERNAL Error: Failed to bind column reference",
    # DuckDB 1.5.6's top_n_window_elimination (with statistics propagation) fails on a join filtered to a few rows
    # under `QUALIFY row_number() OVER (ORDER BY ...) <= k` (a top(k, ...).per(...) cut); plain SQL repro in the
    # h3 report. Disabling either optimizer makes it answer.
    "duckdb-internal-cast": "INTERNAL Error: Failed to cast expression to type",
}


# Wrong rows DuckDB itself answers, told apart by the optimizer whose absence mends them (the check runs the query
# again with only that optimizer off): name -> (optimizer, plain SQL repro).
KNOWN_OPEN_DUCKDB_WRONG_ROWS = {
    # DuckDB 1.5.6's common_subplan merges subplans that read the same joins and then reads the wrong columns of
    # the merged plan: two members of a UNION ALL answer the first member's columns for both (first repro: it
    # answers ('cy', 0) in place of ('', 40)), and a grouped query beside a scalar subquery over the same joins
    # groups by the wrong person's column (second repro: expected (17, 2, 17), (40, 1, 17); it answers (17, 1, 17),
    # (25, 1, 17), (NULL, 1, 17)). With that optimizer off (or join_order, or column_lifetime) both answer right.
    "duckdb-common-subplan": ("common_subplan", """
CREATE TABLE person (pid BIGINT, name VARCHAR, age BIGINT);
CREATE TABLE rel (source_id BIGINT, target_id BIGINT);
INSERT INTO person VALUES (1,'Dee',0),(2,'ann',61),(3,'Bob',40),(4,'',25),(5,'',25),(6,'cy',0),(7,'ann',61),(8,'',40);
INSERT INTO rel VALUES (1,1),(6,8);
SELECT * FROM (
  SELECT * FROM (SELECT p.name, p.age FROM person AS p CROSS JOIN person AS q JOIN rel ON rel.source_id = p.pid
                 WHERE q.pid = rel.target_id)
  UNION ALL
  SELECT * FROM (SELECT q.name, q.age FROM person AS p CROSS JOIN person AS q JOIN rel ON rel.source_id = p.pid
                 WHERE q.pid = rel.target_id));

CREATE TABLE emp (pid BIGINT, age BIGINT, dept_id BIGINT);
CREATE TABLE dept (did BIGINT, title VARCHAR, head_id BIGINT);
INSERT INTO emp VALUES (1,0,NULL),(2,17,3),(3,NULL,NULL),(4,61,2),(5,40,1),(6,17,1),(7,40,2),(8,25,4),(9,NULL,3);
INSERT INTO dept VALUES (1,'',NULL),(2,'Ops',NULL),(3,'',6),(4,NULL,7);
SELECT h.age, COUNT(*),
  (SELECT SUM(p2.age) FILTER (WHERE COALESCE(d2b.title != 'bob', FALSE))
   FROM emp AS p2 JOIN dept AS d2 ON d2.did = p2.dept_id JOIN emp AS h2 ON h2.pid = d2.head_id
   LEFT JOIN dept AS d2b ON d2b.did = p2.dept_id) AS s
FROM emp AS p JOIN dept AS d ON d.did = p.dept_id JOIN emp AS h ON h.pid = d.head_id
LEFT JOIN dept AS db ON db.did = p.dept_id
GROUP BY h.age;
"""),
    # DuckDB 1.5.6's common_subexpressions takes two sums of one value and intervals that compare equal (30 days and
    # one month) for one expression, so both columns answer the first: the repro answers (1990-03-02, 1990-03-02) in
    # place of (1990-03-02, 1990-02-28). With that optimizer off (or expression_rewriter) it answers right.
    "duckdb-equal-intervals-merged": ("common_subexpressions", """
CREATE TABLE t (born DATE);
INSERT INTO t VALUES (DATE '1990-01-31');
SELECT born + INTERVAL 30 DAY, born + INTERVAL 1 MONTH FROM t;
"""),
}


# Wrong rows DuckDB itself answers that our compiled SQL guards against, so the oracle meets them no more; kept to
# tell when the guard may go: name -> (optimizer, plain SQL repro).
DUCKDB_WRONG_ROWS_GUARDED = {
    # DuckDB 1.5.6's expression_rewriter folds a comparison of date_trunc(part, x) with a date that no truncation
    # gives to a constant, whatever x: `date_trunc('year', born) != DATE '1990-01-31'` is TRUE where born is NULL
    # (expected NULL; the repro answers (NULL, true)). With that optimizer off it answers NULL. The compiler makes
    # such a comparison missing where x is.
    "duckdb-date-trunc-fold": ("expression_rewriter", """
CREATE TABLE t (born DATE);
INSERT INTO t VALUES (NULL), (DATE '1985-12-01');
SELECT born, date_trunc('year', born) != DATE '1990-01-31' FROM t;
"""),
}


def known_open(bad):
    """The name of the known fault every road's answer shows, or None."""
    for name, text in KNOWN_OPEN.items():
        if bad and all(isinstance(v, str) and text in v for v in bad.values()):
            return name
    return None



# Wrong answers found beside the generated shapes and not fixed yet, with their repros (world of tests/query_oracle).
KNOWN_OPEN_WRONG_ROWS = {
    # A query of two variables filtered by a set operation whose member reads both, stored as a concept
    # (concat(q).to_concept()), is refused as if nothing related the two: the query itself answers [20, 30].
    "set-operation-filter-of-two-variables-stored": """
m = dd.Model()
P = m.Concept("Person", identify_by={"pid": dd.Integer})
P.age = m.Property(f"{P} has {dd.Integer:age}")
P.friend = m.Relationship(f"{P} knows {P:friend}")
m.con.execute("INSERT INTO person (pid, age) VALUES (1, 10), (2, 20), (3, 30)")
m.con.execute("INSERT INTO rel_person_friend_person VALUES (1, 2), (2, 3)")
Q = P.ref()
q = lambda: m.where(P.friend(Q), dd.union(m.where(Q.age > 15, P.age > 5), m.where(P.age < 15))).select(
    dd.alias(Q.age, "c0"))
c = dd.concat(q()).to_concept()
m.select(c.c0).to_df()   # ValueError: lumo: Person are all referenced in this query, but nothing relates them
""",
}


# DuckDB 1.5.6 answers NULL, not 0, for approx_count_distinct and entropy in a correlated scalar subquery over no
# rows (the same aggregates over an empty table answer 0 and 0.0; count answers 0 in both). The repro answers
# (2, None, 0, None) for the second row. The generator asks those two aggregates over the query's own rows only.
DUCKDB_EMPTY_SUBQUERY_AGGREGATES = """
CREATE TABLE t (id INT); INSERT INTO t VALUES (1), (2);
CREATE TABLE u (id INT, v INT); INSERT INTO u VALUES (1, 5);
SELECT id, (SELECT approx_count_distinct(v) FROM u WHERE u.id = t.id), (SELECT count(v) FROM u WHERE u.id = t.id),
       (SELECT entropy(v) FROM u WHERE u.id = t.id) FROM t ORDER BY id;
"""
