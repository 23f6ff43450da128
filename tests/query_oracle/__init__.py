"""An independent reference evaluator for queries, a generator of small worlds and queries, and the runner that
compares every road of the library with the evaluator."""
