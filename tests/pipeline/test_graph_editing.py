"""Editing the graph node by node and edge by edge: what goes stale, what is
switched to the disk cache, and what a refused edit leaves untouched."""
import networkx as nx
import pytest

from tarvel_core.misc.models import TarvelComponentMetadataModel, TarvelComponentModel
from tests.pipeline.graphs import (
    INVALID,
    SUCCESSFUL,
    build,
    component,
    invalid,
    picture,
    statuses,
    succeed,
)


@pytest.fixture
def chain():
    """a -> b -> c -> d, every component with a finished run."""
    return succeed(build("abcd", [("a", "b"), ("b", "c"), ("c", "d")]))


class TestAddNode:
    def test_new_node_comes_last_and_changes_nothing_else(self, chain):
        before = picture(chain)
        chain.add_node(new_component=component("e"))
        assert list(chain.nx_graph.nodes) == ["a", "b", "c", "d", "e"]
        assert chain.nodes["e"].status == INVALID
        assert chain.nodes["e"].id == "e" and chain.nodes["e"].cell_code == "e = 1"
        assert {n: s for n, s in statuses(chain).items() if n != "e"} == before["statuses"]

    def test_equal_record_changes_nothing(self, chain):
        before = picture(chain)
        chain.add_node(component("b"))
        assert picture(chain) == before

    def test_changed_code_invalidates_the_component_and_its_descendants(self, chain):
        same = chain.nodes["b"]
        chain.add_node(component("b", code="b = 2"))
        assert chain.nodes["b"] is same and same.cell_code == "b = 2"
        assert invalid(chain) == {"b", "c", "d"}
        assert same.last_output is None and chain.nodes["c"].last_output is None
        assert chain.nodes["a"].last_output == "a"

    @pytest.mark.parametrize("change", [
        {"name": "renamed"},
        {"diskcache": True},
    ], ids=["name", "metadata"])
    def test_name_or_metadata_alone_invalidates_nothing(self, chain, change):
        chain.add_node(component("b", **change))
        assert invalid(chain) == set()
        assert chain.nodes["c"].last_output == "c"
        if "name" in change:
            assert chain.nodes["b"].name == "renamed"
        else:
            assert chain.nodes["b"].use_diskcache is True

    def test_an_invalid_component_invalidates_its_descendants_on_any_update(self, chain):
        chain.nodes["b"].status = INVALID  # set on the component itself, behind the graph
        assert invalid(chain) == {"b"}
        chain.add_node(component("b", name="renamed"))
        assert invalid(chain) == {"b", "c", "d"}

    @pytest.mark.parametrize("bad_id", [7, None, b"b"])
    def test_non_text_id_refused_before_any_change(self, chain, bad_id):
        before = picture(chain)
        record = TarvelComponentModel.model_construct(
            id=bad_id, name="x", code="", metadata=TarvelComponentMetadataModel())
        with pytest.raises(TypeError, match="id"):
            chain.add_node(record)
        assert picture(chain) == before


class TestRemoveNode:
    def test_descendants_go_stale_the_removed_component_is_only_dropped(self, chain):
        removed = chain.nodes["b"]
        chain.remove_node(node_id="b")
        assert list(chain.nx_graph.nodes) == ["a", "c", "d"]
        assert list(chain.edges) == [("c", "d")]
        assert invalid(chain) == {"c", "d"}
        assert chain.nodes["a"].status == SUCCESSFUL
        assert removed.status == SUCCESSFUL and removed.last_output == "b"

    def test_missing_node_refused(self, chain):
        before = picture(chain)
        with pytest.raises(nx.NetworkXError, match="zz"):
            chain.remove_node("zz")
        assert picture(chain) == before


class TestAddEdge:
    def test_new_edge_invalidates_child_and_descendants(self, chain):
        chain.add_node(component("e"))
        succeed(chain, "e")
        chain.add_edge(parent_id="e", child_id="c")
        assert list(chain.nx_graph.predecessors("c")) == ["b", "e"]
        assert invalid(chain) == {"c", "d"}

    def test_existing_edge_changes_no_order_but_invalidates(self, chain):
        before = picture(chain)
        chain.add_edge("b", "c")
        after = picture(chain)
        assert after["edges"] == before["edges"] and after["parents"] == before["parents"]
        assert invalid(chain) == {"c", "d"}

    @pytest.mark.parametrize("parent, child, names", [
        ("d", "a", ("d", "a")),
        ("c", "b", ("c", "b")),
        ("b", "b", ("b", "b")),
    ])
    def test_cycle_refused_with_nothing_changed(self, chain, parent, child, names):
        for n in "abcd":
            chain.nodes[n].name = f"{n}-name"
        before = picture(chain)
        with pytest.raises(RuntimeError) as err:
            chain.add_edge(parent, child)
        assert str(err.value) == (
            f"Cannot add an edge between '{names[0]}-name' and '{names[1]}-name': "
            "DAG must remain acyclic.")
        assert picture(chain) == before

    def test_cycle_refused_on_two_components(self):
        dag = succeed(build([component("x", "alpha"), component("y", "beta")], [("x", "y")]))
        before = picture(dag)
        with pytest.raises(RuntimeError, match=r"^Cannot add an edge between 'beta' and 'alpha': "
                                               r"DAG must remain acyclic\.$"):
            dag.add_edge("y", "x")
        assert picture(dag) == before and list(dag.edges) == [("x", "y")]

    @pytest.mark.parametrize("parent, child, missing", [
        ("zz", "a", "zz"), ("a", "zz", "zz"), ("yy", "zz", "yy"),
    ])
    def test_end_that_is_no_node_refused_before_any_change(self, chain, parent, child, missing):
        before = picture(chain)
        with pytest.raises(nx.NodeNotFound, match=f"node '{missing}' is not in the DAG"):
            chain.add_edge(parent, child)
        assert picture(chain) == before
        assert set(chain.nx_graph.nodes) == set("abcd")


class TestDiskcacheSpread:
    @pytest.fixture
    def graph(self):
        """a -> b, c alone, d alone with a child e; d's disk cache as asked."""
        def make(d_diskcache, b_diskcache=False):
            dag = build([component("a"), component("b", diskcache=b_diskcache), component("c"),
                         component("d", diskcache=d_diskcache), component("e")],
                        [("a", "b"), ("d", "e")])
            return succeed(dag)
        return make

    def test_switch_spreads_to_every_ancestor_of_the_child(self, graph):
        dag = graph(d_diskcache=True)
        dag.add_edge("b", "d")
        assert {n: dag.nodes[n].use_diskcache for n in "abcde"} == {
            "a": True, "b": True, "c": False, "d": True, "e": False}
        assert invalid(dag) == {"d", "e"}

    def test_no_switch_when_the_child_does_not_use_the_disk_cache(self, graph):
        dag = graph(d_diskcache=False, b_diskcache=True)
        # Building a -> b already switched a, b's ancestor.
        assert dag.nodes["a"].use_diskcache is True
        dag.nodes["a"].use_diskcache = False
        dag.add_edge("b", "d")
        assert {n: dag.nodes[n].use_diskcache for n in "abcde"} == {
            "a": False, "b": True, "c": False, "d": False, "e": False}
        assert invalid(dag) == {"d", "e"}

    def test_existing_edge_spreads_again(self, graph):
        dag = graph(d_diskcache=True)
        dag.add_edge("b", "d")
        dag.nodes["a"].use_diskcache = False
        dag.add_edge("b", "d")
        assert dag.nodes["a"].use_diskcache is True


class TestRemoveEdge:
    def test_child_and_descendants_go_stale(self, chain):
        chain.remove_edge(parent_id="a", child_id="b")
        assert list(chain.edges) == [("b", "c"), ("c", "d")]
        assert invalid(chain) == {"b", "c", "d"}
        assert chain.nodes["a"].last_output == "a"

    @pytest.mark.parametrize("parent, child", [("b", "a"), ("a", "c"), ("a", "zz")])
    def test_pair_that_is_no_edge_refused(self, chain, parent, child):
        before = picture(chain)
        with pytest.raises(nx.NetworkXError):
            chain.remove_edge(parent, child)
        assert picture(chain) == before


class TestArgumentTypes:
    @pytest.mark.parametrize("operation, args, named", [
        ("remove_node", (5,), "node_id"),
        ("remove_node", (None,), "node_id"),
        ("add_edge", (5, "a"), "parent_id"),
        ("add_edge", ("a", None), "child_id"),
        ("remove_edge", (b"a", "b"), "parent_id"),
        ("remove_edge", ("a", 2.0), "child_id"),
    ])
    def test_non_text_refused_before_any_change(self, chain, operation, args, named):
        before = picture(chain)
        with pytest.raises(TypeError, match=named):
            getattr(chain, operation)(*args)
        assert picture(chain) == before

    @pytest.mark.parametrize("call, message", [
        (lambda g: g.add_edge("a"), "missing required argument 'child_id'"),
        (lambda g: g.add_edge("a", "b", child_id="b"), "multiple values for argument 'child_id'"),
        (lambda g: g.remove_node(node="a"), "unexpected keyword argument 'node'"),
        (lambda g: g.add_node(), "missing required argument 'new_component'"),
        (lambda g: g.remove_edge("a", "b", "c"), "takes 3 positional arguments but 4"),
    ])
    def test_call_shape_errors(self, chain, call, message):
        with pytest.raises(TypeError, match=message):
            call(chain)
