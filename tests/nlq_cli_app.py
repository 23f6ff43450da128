"""A model module as a user would write one for the command line: importing it builds and fills the model."""
from dovra_duckdb import Model

import nlq_support

model = nlq_support.fill(nlq_support.declare(Model()))
