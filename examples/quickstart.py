"""A first Dovra model: people and the companies they work for.

Run it with `make example` from the repository root (or `python examples/quickstart.py` once installed).
"""
from dovra_duckdb import Integer, Model, String

m = Model()

Company = m.Concept("Company")
Company.name = m.Property(f"{Company} has {String:name}")

Person = m.Concept("Person")
Person.name = m.Property(f"{Person} has {String:name}")
Person.age = m.Property(f"{Person} has {Integer:age}")
Person.employer = m.Property(f"{Person} works for {Company:employer}")

# Facts: the concepts' tables are ordinary DuckDB tables on the model's connection.
m.con.execute("INSERT INTO company (id, name) VALUES ('c1', 'Acme'), ('c2', 'Globex')")
m.con.execute(
    "INSERT INTO person (id, name, age, employer_id) VALUES "
    "('p1', 'Ann', 41, 'c1'), ('p2', 'Bob', 29, 'c2'), ('p3', 'Cy', 35, 'c1'), ('p4', 'Di', 52, NULL)")

print("People over 30:")
print(m.where(Person.age > 30).select(Person.name, Person.age).to_df())

print()
print("Who works at Acme:")
employer = Company.ref()
print(m.where(Person.employer == employer, employer.name == "Acme").select(Person.name).to_df())
