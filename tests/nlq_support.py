"""Module-level helpers the isolated executor's child process imports by name."""
from dovra_duckdb import Float, Integer, Model, String


def declare(model):
    Person = model.Concept("Person", identify_by={"pid": Integer})
    Person.name = model.Property(f"{Person} has {String:name}")
    Person.age = model.Property(f"{Person} has {Float:age}")
    City = model.Concept("City")
    City.title = model.Property(f"{City} has {String:title}")
    Person.lives = model.Relationship(f"{Person} lives in {City:home}")
    return model


def rebuild_model(connection):
    return declare(Model(connection=connection))


def rebuild_graphs(model):
    return {}


def fill(model):
    model.con.execute("INSERT INTO person VALUES (1, 'Ann', 41), (2, 'Bob', 29), (3, 'Cy', 35)")
    model.con.execute("INSERT INTO city (id, title) VALUES ('c1', 'Oslo')")
    return model


def scripted(replies):
    """A generate function that answers with the given replies in turn (the last one repeats)."""
    prompts = []

    def generate(prompt):
        prompts.append(prompt)
        return replies[min(len(prompts) - 1, len(replies) - 1)]

    generate.prompts = prompts
    return generate


def cli_generate(prompt):
    return "```python\nresult = select(Person.name).where(Person.age > 30).to_dict()\n```"


def cli_generate_bad(prompt):
    return "import os\nresult = 1"
