"""A repeat tester of the query road: a few generated questions asked again and again, with new parameter values and
from several threads at once, between writes and schema changes by every road, each answer compared on every road
with the reference evaluator of query_oracle over the rows the tables hold at that moment."""
