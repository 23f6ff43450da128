"""An independent reference evaluator for rule programs, a generator of small worlds and rule programs, and the
runner that compares every read road of the library with the evaluator, before and after writes of facts."""
