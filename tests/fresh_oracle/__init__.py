"""A random interleaving tester of freshness: a random small model keeping derived answers, a random sequence of
writes by random roads (transactions held open across steps included) and reads of random derived answers, each
compared with the same answer computed in plain Python over the rows the model's connection reads at that moment."""
