"""Shapes whose faults are known and being mended: the fixed batch skips and counts them, the long run reports them
apart. Each entry names the shape, says what goes wrong and gives a minimal repro on the reported world."""
from dataclasses import dataclass
from typing import Callable


@dataclass(frozen=True)
class Known:
    name: str
    matches: Callable
    description: str
    repro: str


KNOWN_OPEN = []


def known_open(desc):
    """The first known-open entry whose shape the description has, or None."""
    for entry in KNOWN_OPEN:
        if entry.matches(desc):
            return entry
    return None
