"""The path classes, importable from the standard library."""
from ..path import (  # noqa: F401
    PathPattern,
    PathTraversal,
    PathTraversalNodeAt,
    PathTraversalNodeIndex,
    PathTraversalNodes,
    RepeatPattern,
)

__all__ = ["PathPattern", "PathTraversal", "PathTraversalNodeAt", "PathTraversalNodeIndex", "PathTraversalNodes",
           "RepeatPattern"]
