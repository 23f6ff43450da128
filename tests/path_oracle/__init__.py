"""An independent reference evaluator for regular path queries and path traversals, a generator of small random
graphs and path patterns, and the runner that compares every road of the library with the evaluator."""
