"""Bringing the graph in line with the front end's graph record: the record is
checked whole before anything changes, then applied in its own order, through
the object so that a subclass's overrides take part."""
import random
import threading

import networkx as nx
import pytest

from tarvel_core.misc.models import (
    TarvelComponentMetadataModel,
    TarvelComponentModel,
    TarvelDagEdgeModel,
    TarvelDagModel,
)
from tarvel_core.pipeline import TarvelDagBase
from tests.pipeline.graphs import (
    INVALID,
    SUCCESSFUL,
    build,
    component,
    invalid,
    one_by_one,
    picture,
    record,
    succeed,
)


@pytest.fixture
def chain():
    """a -> b -> c -> d, every component with a finished run."""
    return succeed(TarvelDagBase(graph=record("abcd", [("a", "b"), ("b", "c"), ("c", "d")])))


class TestApplying:
    def test_record_equal_to_the_graph(self, chain):
        chain.nodes["b"].status = INVALID
        before = picture(chain)
        chain.update_graph(record("abcd", [("a", "b"), ("b", "c"), ("c", "d")]))
        after = picture(chain)
        assert {k: after[k] for k in ("nodes", "edges", "components", "fields")} == {
            k: before[k] for k in ("nodes", "edges", "components", "fields")}
        assert invalid(chain) == {"b", "c", "d"}

    def test_empty_record_removes_everything(self, chain):
        components = dict(chain.nodes.items())
        chain.update_graph(record([]))
        assert list(chain.nx_graph.nodes) == [] and list(chain.edges) == []
        # Each removed edge set its child stale before the nodes were dropped.
        assert {n for n, c in components.items() if c.status == INVALID} == {"b", "c", "d"}
        assert components["a"].status == SUCCESSFUL

    def test_dropped_node_goes_with_its_edges(self, chain):
        removed = chain.nodes["c"]
        chain.update_graph(record("abd", [("a", "b")]))
        assert list(chain.nx_graph.nodes) == ["a", "b", "d"]
        assert list(chain.edges) == [("a", "b")]
        assert invalid(chain) == {"d"} and removed.status == INVALID
        assert chain.nodes["a"].status == chain.nodes["b"].status == SUCCESSFUL

    def test_code_change_invalidates_descendants_only(self, chain):
        nodes = [component("a"), component("b", code="b = 2"), component("c", name="C"),
                 component("d")]
        chain.update_graph(record(nodes, [("a", "b"), ("b", "c"), ("c", "d")]))
        assert invalid(chain) == {"b", "c", "d"}
        assert chain.nodes["c"].name == "C" and chain.nodes["b"].cell_code == "b = 2"

    @pytest.mark.parametrize("change", [{"name": "B"}, {"diskcache": True}], ids=["name", "metadata"])
    def test_name_or_metadata_change_invalidates_nothing(self, chain, change):
        nodes = [component("a"), component("b", **change), component("c"), component("d")]
        chain.update_graph(record(nodes, [("a", "b"), ("b", "c"), ("c", "d")]))
        assert invalid(chain) == set()

    def test_later_record_of_an_id_wins_in_the_first_place(self):
        dag = TarvelDagBase(graph=record([component("x", "first"), component("y"),
                                          component("x", "second", code="x = 2")]))
        assert list(dag.nx_graph.nodes) == ["x", "y"]
        assert dag.nodes["x"].name == "second" and dag.nodes["x"].cell_code == "x = 2"

    def test_applied_in_the_records_order(self, chain):
        edges = [("a", "b"), ("b", "c"), ("c", "d"), ("z", "d"), ("y", "d"), ("x", "c")]
        chain.update_graph(record("abcdzyx", edges))
        assert list(chain.nx_graph.nodes) == ["a", "b", "c", "d", "z", "y", "x"]
        assert list(chain.nx_graph.predecessors("d")) == ["c", "z", "y"]
        assert list(chain.nodes) == ["a", "z", "y", "x", "b", "c", "d"]

    def test_repeated_edges_count_once(self):
        dag = TarvelDagBase(graph=record("ab", [("a", "b"), ("a", "b")]))
        assert list(dag.edges) == [("a", "b")]

    def test_reversing_an_edge_is_no_cycle(self, chain):
        chain.update_graph(record("abcd", [("b", "a"), ("b", "c"), ("c", "d")]))
        # b keeps its child c and gains a as its second.
        assert list(chain.edges) == [("b", "c"), ("b", "a"), ("c", "d")]
        assert invalid(chain) == {"a", "b", "c", "d"}

    @pytest.mark.parametrize("kept, invalidated", [("abc", set()), ("bcd", {"b", "c", "d"})],
                             ids=["child-deleted", "parent-deleted"])
    def test_an_edge_to_a_deleted_node_goes_with_it(self, kept, invalidated):
        edges = [("a", "b"), ("b", "c"), ("c", "d")]
        dag = succeed(TarvelDag(graph=record("abcd", edges)))
        dag.calls.clear()
        # The front end deleted a node and sent its old edge list.
        dag.update_graph(record(kept, edges))
        (deleted,) = set("abcd") - set(kept)
        assert list(dag.nx_graph.nodes) == list(kept)
        assert list(dag.edges) == [e for e in edges if deleted not in e]
        assert invalid(dag) == invalidated
        assert [c for c in dag.calls if c[0] != "add_node"] == [("update_graph",),
                                                                 ("remove_node", deleted)]

    def test_disk_cache_spread_by_new_edges(self):
        dag = succeed(TarvelDagBase(graph=record("abc", [("a", "b")])))
        dag.update_graph(record([component("a"), component("b"), component("c", diskcache=True)],
                                [("a", "b"), ("b", "c")]))
        assert [dag.nodes[n].use_diskcache for n in "abc"] == [True, True, True]


class TestRefusedRecords:
    """Each of these records would also drop d and change b's code; refused,
    the graph, statuses, results and disk-cache switches stay as they were."""

    @staticmethod
    def refused(nodes, edges):
        return TarvelDagModel.model_construct(nodes=nodes, edges=edges)

    @staticmethod
    def nodes(*extra):
        return [component("a", "alpha"), component("b", "beta", code="b = 2"),
                component("c", "charlie"), *extra]

    @staticmethod
    def edges(*pairs):
        return [TarvelDagEdgeModel.model_construct(parent=p, child=c) for p, c in pairs]

    @pytest.mark.parametrize("make, error, message", [
        (lambda t: t.refused(t.nodes(), t.edges(("a", "b"), ("b", "a"))), RuntimeError,
         r"^Cannot add an edge between 'beta' and 'alpha': DAG must remain acyclic\.$"),
        (lambda t: t.refused(t.nodes(), t.edges(("c", "a"), ("a", "b"), ("b", "c"))), RuntimeError,
         r"^Cannot add an edge between 'charlie' and 'alpha': DAG must remain acyclic\.$"),
        (lambda t: t.refused(t.nodes(), t.edges(("b", "a"), ("a", "b"))), RuntimeError,
         r"^Cannot add an edge between 'beta' and 'alpha'"),
        (lambda t: t.refused(t.nodes(), t.edges(("a", "c"), ("c", "a"))), RuntimeError,
         r"^Cannot add an edge between 'charlie' and 'alpha'"),
        (lambda t: t.refused(t.nodes(), t.edges(("c", "a"), ("a", "c"))), RuntimeError,
         r"^Cannot add an edge between 'alpha' and 'charlie'"),
        (lambda t: t.refused(t.nodes(), t.edges(("c", "c"))), RuntimeError,
         r"^Cannot add an edge between 'charlie' and 'charlie'"),
        (lambda t: t.refused(t.nodes(), t.edges(("a", "b"), ("b", "d"))), ValueError,
         r"edge from 'b' to 'd' names 'd', which is not one of its nodes"),
        (lambda t: t.refused(t.nodes(), t.edges(("zz", "a"))), ValueError, "names 'zz'"),
        (lambda t: t.refused(t.nodes(), t.edges((7, "a"))), TypeError, "parent of an edge must be str"),
        (lambda t: t.refused(t.nodes(), t.edges(("a", None))), TypeError, "child of an edge must be str"),
        (lambda t: t.refused(t.nodes(TarvelComponentModel.model_construct(
            id=None, name="n", code="", metadata=None)), []), TypeError, "node id must be str"),
        (lambda t: t.refused(t.nodes(TarvelComponentModel.model_construct(
            id=7, name="n", code="", metadata=None)), []), TypeError, "node id must be str"),
        (lambda t: t.refused(t.nodes(TarvelComponentModel.model_construct(
            id="e", name=None, code="", metadata=None)), []), TypeError, "name of node 'e'"),
        (lambda t: t.refused(t.nodes(TarvelComponentModel.model_construct(
            id="e", name="e", code=b"", metadata=None)), []), TypeError, "code of node 'e'"),
        (lambda t: t.refused(t.nodes(TarvelComponentModel.model_construct(
            id="e", name="e", code="", metadata={"diskcache": True})), t.edges(("c", "e"))),
         TypeError, "metadata of node 'e' must be TarvelComponentMetadataModel or None, not dict"),
        (lambda t: t.refused(t.nodes()[:2] + [TarvelComponentModel.model_construct(
            id="c", name="charlie", code="c = 1", metadata="{}")], []),
         TypeError, "metadata of node 'c' .* not str"),
        # An id holding a lone surrogate (undecodable bytes read as text) is
        # named in the message as it is.
        (lambda t: t.refused(t.nodes(TarvelComponentModel.model_construct(
            id="e\udcff", name=None, code="", metadata=None)), []),
         TypeError, "^graph record: the name of node 'e\udcff' must be str, not NoneType$"),
        (lambda t: t.refused(t.nodes(TarvelComponentModel.model_construct(
            id="\ud800", name="e", code="", metadata=1)), []),
         TypeError, "metadata of node '\ud800' must be TarvelComponentMetadataModel or None, not int"),
    ], ids=["two-cycle", "three-cycle", "existing-edge-listed-last", "new-cycle",
            "new-cycle-other-order", "self-loop", "dangling-child", "dangling-parent",
            "parent-not-text", "child-not-text", "id-none", "id-int", "name-not-text",
            "code-not-text", "metadata-dict-new-node", "metadata-text",
            "name-of-an-id-not-utf8", "metadata-of-an-id-not-utf8"])
    def test_refused_with_nothing_changed(self, chain, make, error, message):
        chain.nodes["c"].use_diskcache = True
        before = picture(chain)
        with pytest.raises(error, match=message):
            chain.update_graph(make(self))
        assert picture(chain) == before

    def test_refused_by_the_constructor(self):
        with pytest.raises(RuntimeError, match="acyclic"):
            TarvelDagBase(graph=record("ab", [("a", "b"), ("b", "a")]))


class TarvelDag(TarvelDagBase):
    """A pipeline layer's graph: keyword-only overrides that note each call."""

    def __init__(self, *args, **kwargs):
        self.calls = []
        super().__init__(*args, **kwargs)

    def update_graph(self, new_graph):
        self.calls.append(("update_graph",))
        super().update_graph(new_graph)

    def add_node(self, *, new_component):
        self.calls.append(("add_node", new_component.id))
        super().add_node(new_component)

    def remove_node(self, *, node_id):
        self.calls.append(("remove_node", node_id))
        super().remove_node(node_id)

    def add_edge(self, *, parent_id, child_id):
        self.calls.append(("add_edge", parent_id, child_id))
        super().add_edge(parent_id, child_id)

    def remove_edge(self, *, parent_id, child_id):
        self.calls.append(("remove_edge", parent_id, child_id))
        super().remove_edge(parent_id=parent_id, child_id=child_id)


class TestSubclass:
    def test_constructor_uses_the_base_update_which_calls_the_overrides(self):
        dag = TarvelDag(identifier="g", graph=record("ab", [("a", "b")]))
        assert dag.calls == [("add_node", "a"), ("add_node", "b"), ("add_edge", "a", "b")]
        assert dag.id == "g" and list(dag.edges) == [("a", "b")]

    def test_update_calls_the_overrides_by_keyword_in_order(self):
        dag = TarvelDag(graph=record("abc", [("a", "b"), ("b", "c")]))
        dag.calls.clear()
        dag.update_graph(record("acbe", [("e", "c"), ("a", "b"), ("a", "c")]))
        assert dag.calls == [
            ("update_graph",),
            ("remove_edge", "b", "c"),
            ("add_node", "a"), ("add_node", "c"), ("add_node", "b"), ("add_node", "e"),
            ("add_edge", "e", "c"), ("add_edge", "a", "c"),
        ]
        assert list(dag.edges) == [("a", "b"), ("a", "c"), ("e", "c")]

    def test_an_override_that_adds_its_own_edges_is_still_checked(self):
        class Backwards(TarvelDagBase):
            def add_node(self, *, new_component):
                super().add_node(new_component)
                if new_component.id == "b":
                    self.add_edge("b", "a")

        dag = Backwards()
        with pytest.raises(RuntimeError, match="acyclic"):
            dag.update_graph(record("ab", [("a", "b")]))
        assert list(dag.edges) == [("b", "a")]


WAIT = 10


class TestConcurrentEdits:
    """Edits from two threads at once are the caller's error: refused or
    checked, never a crash or a cycle."""

    @staticmethod
    def paused(operation, when):
        """A graph whose `operation` waits, the first time `when(args)`
        holds, until the test lets it go on."""
        entered, go = threading.Event(), threading.Event()

        class Paused(TarvelDagBase):
            pass

        def override(self, **kwargs):
            getattr(TarvelDagBase, operation)(self, **kwargs)
            if when(kwargs) and not entered.is_set():
                entered.set()
                assert go.wait(WAIT), "never let go on"

        setattr(Paused, operation, override)
        return Paused, entered, go

    @staticmethod
    def in_a_thread(call):
        errors = []

        def run():
            try:
                call()
            except Exception as e:
                errors.append(e)

        thread = threading.Thread(target=run)
        thread.start()
        return thread, errors

    def test_a_second_update_while_one_runs_is_refused(self):
        Paused, entered, go = self.paused("add_node", lambda kw: kw["new_component"].id == "b")
        dag = Paused()
        thread, errors = self.in_a_thread(lambda: dag.update_graph(record("abc", [("a", "b"), ("b", "c")])))
        try:
            assert entered.wait(WAIT)
            with pytest.raises(RuntimeError, match="another thread is updating it"):
                dag.update_graph(record("xy", [("x", "y")]))
        finally:
            go.set()
            thread.join(WAIT)
        assert not thread.is_alive() and errors == []
        assert list(dag.nx_graph.nodes) == ["a", "b", "c"]
        assert list(dag.edges) == [("a", "b"), ("b", "c")]
        # Once it has ended, any thread may update the graph again.
        dag.update_graph(record("xy", [("x", "y")]))
        assert list(dag.edges) == [("x", "y")]

    def test_an_edit_meanwhile_from_another_thread_is_still_checked(self):
        Paused, entered, go = self.paused("add_edge", lambda kw: True)
        dag = Paused(graph=record("abc"))
        thread, errors = self.in_a_thread(lambda: dag.update_graph(record("abc", [("a", "b"), ("b", "c")])))
        try:
            assert entered.wait(WAIT)
            dag.add_edge(parent_id="c", child_id="a")  # with the record's next edge, a cycle
        finally:
            go.set()
            thread.join(WAIT)
        assert not thread.is_alive()
        assert [type(e) for e in errors] == [RuntimeError] and "acyclic" in str(errors[0])
        assert list(dag.edges) == [("a", "b"), ("c", "a")]
        assert nx.is_directed_acyclic_graph(dag.nx_graph)


def random_state(seed):
    """A graph (as records) and a second record that edits it: drops,
    new components, code, name and disk-cache changes, edges gone and new."""
    rng = random.Random(seed)
    ids = [f"n{i}" for i in range(40)]
    order = ids[:]
    rng.shuffle(order)

    def edges(density):
        pairs = [(order[i], order[j]) for i in range(len(order)) for j in range(i + 1, len(order))
                 if rng.random() < density]
        rng.shuffle(pairs)
        return pairs

    def nodes(pool, edit):
        out = []
        for n in pool:
            change = edit and rng.random() < 0.15
            out.append(component(n, name=f"{n}-{rng.randrange(2) if edit else 0}",
                                 code=f"{n} = {int(change)}", diskcache=rng.random() < 0.2))
        return out

    first_ids = ids[:30]
    first = (first_ids, [e for e in edges(0.08) if e[0] in first_ids and e[1] in first_ids])
    second_ids = [n for n in ids if n not in rng.sample(first_ids, 4)]
    rng.shuffle(second_ids)
    second = (second_ids, [e for e in edges(0.08) if e[0] in second_ids and e[1] in second_ids])
    done = set(rng.sample(first_ids, 20))
    return first, second, done, nodes


@pytest.mark.parametrize("seed", range(12))
def test_whole_record_matches_single_operations(seed):
    pictures = []
    for apply in (TarvelDagBase.update_graph, one_by_one):
        # The same seed draws the same graph and record for both.
        first, second, done, nodes = random_state(seed)
        dag = build(nodes(first[0], False), first[1])
        succeed(dag, *sorted(done))
        apply(dag, record(nodes(second[0], True), second[1]))
        shown = picture(dag)
        del shown["components"]
        pictures.append(shown)
    assert pictures[0] == pictures[1]
    assert pictures[0]["statuses"] and INVALID in pictures[0]["statuses"].values()
