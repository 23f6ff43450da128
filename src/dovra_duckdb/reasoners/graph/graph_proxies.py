"""The relation of one graph-algorithm call, and the proxies through which a graph exposes its node and edge concepts."""
from ...relationship import Relationship, RelationshipCall


class GraphAlgorithmRelationship(Relationship):
    """One call of a graph algorithm on one graph, used in a query like any relationship.

    It has no storage: the extension computes the algorithm while it runs the query that uses the relation.
    """

    def __init__(self, graph, name, arity, column_types, **kwargs):
        # The base constructor is skipped on purpose: an algorithm relation declares nothing.
        self.model = graph.model
        self.graph = graph
        self.name = name
        self.algo_name = name
        self.arity = arity
        self.column_types = column_types
        self.kwargs = kwargs
        self.is_concept_to_concept = False
        self.mapped_to = None
        self.source_concept_name = None
        self.target_concept_name = None

    def _sync_schema(self, source_concept):
        return None

    def __call__(self, *args):
        return RelationshipCall(self, args)

    def to_df(self):
        from ...compiler.utils import get_pk_column

        variables = [t.ref("var_" + str(i)) for i, t in enumerate(self.column_types)]
        projections = []
        for variable in variables:
            if hasattr(variable, "concept"):
                projections.append(getattr(variable, get_pk_column(variable.concept)))
            else:
                projections.append(variable)
        query = self.model.select(*projections).where(self(*variables))
        return query.to_df()

    def to_dict(self):
        return self.to_df().to_dict(orient="records")

    def inspect(self):
        """Prints the algorithm's results as a formatted table to stdout."""
        print(self.to_df().to_string(index=False))
        return self


class GraphNodeProxy:
    """The graph's node concept, read afresh at every use."""

    def __init__(self, graph):
        self.graph = graph

    def new(self, *args, **kwargs):
        return self.graph._node_concept.new(*args, **kwargs)

    def ref(self, *args, **kwargs):
        return self.graph._node_concept.ref(*args, **kwargs)

    def __getattr__(self, name):
        return getattr(self.graph._node_concept, name)

    def __setattr__(self, name, value):
        if name == "graph":
            object.__setattr__(self, name, value)
        else:
            setattr(self.graph._node_concept, name, value)


class GraphEdgeProxy:
    """The graph's edge concept, read afresh at every use."""

    def __init__(self, graph):
        self.graph = graph

    def new(self, src=None, dst=None, weight=None):
        fields = {}
        if src is not None:
            fields["src"] = src
        if dst is not None:
            fields["dst"] = dst
        if weight is not None:
            fields["weight"] = weight
        return self.graph._edge_concept.new(**fields)

    def __getattr__(self, name):
        return getattr(self.graph._edge_concept, name)

    def __setattr__(self, name, value):
        if name == "graph":
            object.__setattr__(self, name, value)
        else:
            setattr(self.graph._edge_concept, name, value)
