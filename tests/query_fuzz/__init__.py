"""A random differential tester of the query road: generated queries over small random worlds, run on every road
and compared with a reference evaluator of our own."""
