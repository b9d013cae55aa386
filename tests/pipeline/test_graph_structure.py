"""The graph's identity, its views (nodes in topological order, live edges),
the sorted neighbours and the information record."""
import inspect
import re
from collections.abc import Mapping

import networkx as nx
import pytest

import tarvel_core.pipeline
from tarvel_core.common.mixins import LoggingMixin
from tarvel_core.components import TarvelComponentNotelet
from tarvel_core.misc.models import TarvelDagComponentInfoModel, TarvelDagInfoModel
from tarvel_core.pipeline import TarvelDagBase, TarvelNodeView
from tarvel_core.pipeline import _dag
from tests.pipeline.graphs import build, component, record

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


@pytest.fixture
def example():
    """Nodes a, b, c, d added in this order, edges b->c, a->d, a->c."""
    nodes = [component(i, name) for i, name in zip("abcd", ["alpha", "beta", "charlie", "delta"])]
    return build(nodes, [("b", "c"), ("a", "d"), ("a", "c")])


class TestClasses:
    def test_module_exports_genuine_classes(self):
        assert tarvel_core.pipeline.TarvelDagBase is _dag.TarvelDagBase
        assert tarvel_core.pipeline.TarvelNodeView is _dag.TarvelNodeView
        assert TarvelDagBase.__bases__ == (LoggingMixin,)
        assert TarvelNodeView.__bases__ == (Mapping,)
        assert TarvelDagBase.__module__ == TarvelNodeView.__module__ == "tarvel_core.pipeline._dag"
        assert TarvelDagBase.__doc__ == (
            "A DAG data structure that manages the connectivity of TarvelComponentNotelet.")
        assert TarvelNodeView.__doc__ == (
            "Class to provide MappingView for the topological sorted nodes of TarvelDag.")

    @pytest.mark.parametrize("member, doc", [
        ("id", "A unique identifier of TarvelDag."),
        ("nx_graph", "Accessor for the internal networkx directional graph."),
        ("nodes", "Dictionary view of the topological sorted nodes."),
        ("edges", "List view of the edges."),
        ("info", "DAG information, including information on components belonging to the DAG."),
        ("add_node", "Add a node to DAG or update the node."),
        ("remove_node", "Remove a node from DAG."),
        ("add_edge", "Add an edge between nodes."),
        ("remove_edge", "Remove an edge from DAG."),
        ("update_graph", "Update DAG."),
        ("predecessors", "Returns an iterator over predecessor nodes sorted with 'sort_by'."),
        ("successors", "Returns an iterator over successor nodes sorted with 'sort_by'."),
    ])
    def test_member_docstrings(self, member, doc):
        assert getattr(TarvelDagBase, member).__doc__.strip().endswith(doc)

    def test_the_class_logger_is_the_mixins(self):
        class TarvelDag(TarvelDagBase):
            pass

        assert TarvelDag().logger.name.endswith(".TarvelDag")


class TestIdentity:
    @pytest.mark.parametrize("identifier", [None, ""])
    def test_without_identifier_a_random_uuid4(self, identifier):
        first, second = TarvelDagBase(identifier=identifier), TarvelDagBase(identifier)
        assert UUID4.match(first.id) and UUID4.match(second.id)
        assert first.id != second.id

    def test_given_identifier(self):
        assert TarvelDagBase(identifier="g1").id == "g1"

    @pytest.mark.parametrize("identifier", [5, b"g1", ["g1"]])
    def test_identifier_not_text_refused(self, identifier):
        with pytest.raises(TypeError, match="identifier"):
            TarvelDagBase(identifier=identifier)

    def test_graph_object_is_kept_and_exposed(self):
        dag = TarvelDagBase()
        assert isinstance(dag.nx_graph, nx.DiGraph)
        assert dag.nx_graph is dag.nx_graph is dag._nx_graph
        assert dag._id == dag.id


class TestEmptyGraph:
    @pytest.mark.parametrize("graph", [None, record([])])
    def test_empty(self, graph):
        dag = TarvelDagBase(identifier="g", graph=graph)
        assert len(dag.nodes) == 0 and list(dag.nodes) == [] and list(dag.edges) == []
        info = dag.info
        assert isinstance(info, TarvelDagInfoModel)
        assert info.identifier == "g" and dict(info.components) == {}


class TestNodeView:
    def test_topological_order_of_the_example(self, example):
        assert list(example.nodes) == ["a", "b", "d", "c"]
        assert list(example.nodes.keys()) == ["a", "b", "d", "c"]
        assert len(example.nodes) == 4

    def test_lookup_gives_the_component(self, example):
        view = example.nodes
        assert isinstance(view, TarvelNodeView) and view._dag is example
        assert isinstance(view["c"], TarvelComponentNotelet)
        assert view["c"] is example.nx_graph.nodes["c"]["component"]
        assert view["c"].name == "charlie"
        assert [c.name for c in view.values()] == ["alpha", "beta", "delta", "charlie"]

    def test_membership_and_get(self, example):
        view = example.nodes
        assert "a" in view and "z" not in view
        assert view.get("z") is None and view.get("a") is view["a"]
        with pytest.raises(KeyError) as err:
            view["z"]
        assert err.value.args == ("z",)

    @pytest.mark.parametrize("key", [5, None, ("a",)])
    def test_non_text_key_refused(self, example, key):
        with pytest.raises(TypeError, match="key"):
            example.nodes[key]
        with pytest.raises(TypeError, match="key"):
            key in example.nodes

    def test_views_are_new_equal_and_live(self, example):
        before = example.nodes
        assert example.nodes is not before and example.nodes == before
        example.add_node(component("e"))
        # A node without parents belongs to the first generation.
        assert "e" in before and list(before) == ["a", "b", "e", "d", "c"]

    def test_iteration_reads_the_graph_at_its_first_item(self, example):
        ids = iter(example.nodes)
        example.add_node(component("e"))
        assert list(ids) == ["a", "b", "e", "d", "c"]


class TestEdgeView:
    def test_out_edge_view(self, example):
        edges = example.edges
        assert isinstance(edges, nx.classes.reportviews.OutEdgeView)
        assert list(edges) == [("a", "d"), ("a", "c"), ("b", "c")]
        assert len(edges) == 3 and ("b", "c") in edges and ("c", "b") not in edges
        example.remove_edge("a", "d")
        assert list(edges) == [("a", "c"), ("b", "c")]


class TestSortedNeighbours:
    @pytest.mark.parametrize("call, expected", [
        (lambda g: g.predecessors("c"), ["a", "b"]),
        (lambda g: g.successors("a"), ["c", "d"]),
        (lambda g: g.successors("a", sort_by="id"), ["c", "d"]),
        (lambda g: g.predecessors(identifier="c", sort_by="cell_code"), ["a", "b"]),
        (lambda g: g.predecessors("a"), []),
        (lambda g: g.successors("c"), []),
    ])
    def test_sorted(self, example, call, expected):
        assert list(call(example)) == expected

    def test_ties_keep_parent_order_and_code_points_order(self):
        dag = build([component("x", "same"), component("y", "same"), component("z", "Zed"),
                     component("w", "alpha"), component("child")],
                    [("y", "child"), ("w", "child"), ("x", "child"), ("z", "child")])
        assert list(dag.predecessors("child")) == ["z", "w", "y", "x"]

    def test_list_is_fixed_at_the_first_item(self, example):
        parents = example.predecessors("c")
        assert next(parents) == "a"
        example.remove_edge("b", "c")
        assert list(parents) == ["b"]

    @pytest.mark.parametrize("operation", ["predecessors", "successors"])
    def test_errors_of_the_graph_come_lazily(self, example, operation):
        missing = getattr(example, operation)("nope")
        with pytest.raises(nx.NetworkXError, match="nope"):
            next(missing)
        no_attribute = getattr(example, operation)("c" if operation == "predecessors" else "a",
                                                   sort_by="no_such_field")
        with pytest.raises(AttributeError, match="no_such_field"):
            next(no_attribute)

    def test_incomparable_keys_raise_at_first_item(self, example):
        parents = example.predecessors("c", sort_by="metadata")
        with pytest.raises(TypeError):
            next(parents)

    @pytest.mark.parametrize("operation", ["predecessors", "successors"])
    @pytest.mark.parametrize("args, named", [
        (("c", None), "sort_by"), ((5,), "identifier"), ((None,), "identifier"),
    ])
    def test_argument_types_checked_at_the_call(self, example, operation, args, named):
        with pytest.raises(TypeError, match=named):
            getattr(example, operation)(*args)


GENERATORS = {
    "predecessors": lambda g: g.predecessors("c"),
    "successors": lambda g: g.successors("a"),
    "node-view": lambda g: iter(g.nodes),
}


@pytest.mark.parametrize("make", GENERATORS.values(), ids=GENERATORS.keys())
def test_iterations_are_generators(example, make):
    expected = list(make(example))
    items = make(example)
    assert inspect.isgenerator(items)
    assert items.send(None) == expected[0]
    assert items.send("ignored") == expected[1]
    items.close()
    assert list(items) == []


class TestInfo:
    def test_information_record_of_the_example(self, example):
        info = example.info
        assert isinstance(info, TarvelDagInfoModel) and info.identifier == example.id
        assert list(info.components) == ["a", "b", "d", "c"]
        entry = info.components["c"]
        assert isinstance(entry, TarvelDagComponentInfoModel)
        assert entry.parent_ids == ["b", "a"] and entry.parent_names == ["beta", "alpha"]
        assert info.components["a"].parent_ids == [] and info.components["a"].parent_names == []
        own = example.nodes["c"].info.model_dump()
        assert {k: v for k, v in entry.model_dump().items()
                if k not in ("parent_ids", "parent_names")} == own

    def test_rebuilt_on_every_read(self, example):
        first = example.info
        example.nodes["a"].name = "renamed"
        assert example.info is not first
        assert example.info.components["c"].parent_names == ["beta", "renamed"]
        assert first.components["c"].parent_names == ["beta", "alpha"]
