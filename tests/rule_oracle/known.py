"""Mismatches whose cause is known and not ours to fix here, told apart by what the roads answered."""

KNOWN_OPEN = {}


def known_open(bad):
    """The name of the known fault every answer shows, or None."""
    for name, text in KNOWN_OPEN.items():
        if bad and all(isinstance(v, str) and text in v for v in bad.values()):
            return name
    return None
