"""Applying a record costs work in proportion to its nodes and edges: counted
as the component updates the graph makes, so the test needs no clock.  The
same record applied through single operations shows what is avoided."""
import pytest

from tarvel_core.components import TarvelComponentNotelet
from tarvel_core.pipeline import TarvelDagBase
from tarvel_core.pipeline import _dag
from tests.pipeline.graphs import component, one_by_one, record

N = 300


class TarvelComponentCounted(TarvelComponentNotelet):
    """A component that counts the assignments the graph makes to it."""

    assignments = {"status": 0, "use_diskcache": 0}

    @property
    def status(self):
        return TarvelComponentNotelet.status.fget(self)

    @status.setter
    def status(self, value):
        TarvelComponentCounted.assignments["status"] += 1
        TarvelComponentNotelet.status.fset(self, value)

    @property
    def use_diskcache(self):
        return TarvelComponentNotelet.use_diskcache.fget(self)

    @use_diskcache.setter
    def use_diskcache(self, value):
        TarvelComponentCounted.assignments["use_diskcache"] += 1
        TarvelComponentNotelet.use_diskcache.fset(self, value)


@pytest.fixture
def counted(monkeypatch):
    """The graph builds counting components; the counts start at zero."""
    monkeypatch.setattr(_dag, "TarvelComponentNotelet", TarvelComponentCounted)
    monkeypatch.setattr(TarvelComponentCounted, "assignments", {"status": 0, "use_diskcache": 0})
    return TarvelComponentCounted.assignments


def chain_record(diskcache, from_tail):
    ids = [f"c{i}" for i in range(N)]
    edges = list(zip(ids, ids[1:]))
    return record([component(i, diskcache=diskcache) for i in ids],
                  edges[::-1] if from_tail else edges)


@pytest.mark.parametrize("counter, diskcache, from_tail", [
    # Each new edge makes its child and everything below it stale: listed
    # from the tail, everything below grows with every edge.
    ("status", False, True),
    # Each new edge into a component with the disk cache switches everything
    # above it: listed from the head, everything above grows with every edge.
    ("use_diskcache", True, False),
])
def test_record_application_is_linear(counted, counter, diskcache, from_tail):
    TarvelDagBase().update_graph(chain_record(diskcache, from_tail))
    whole = counted[counter]
    counted[counter] = 0
    one_by_one(TarvelDagBase(), chain_record(diskcache, from_tail))
    single = counted[counter]
    assert whole <= 2 * N
    assert single >= N * N // 4


def test_root_edit_visits_each_component_once(counted):
    dag = TarvelDagBase(graph=chain_record(False, False))
    for c in dag.nodes.values():
        TarvelComponentNotelet.status.fset(c, _dag.TarvelStepmark.SUCCESSFUL)
    counted["status"] = 0
    edited = chain_record(False, False)
    edited.nodes[0].code = "c0 = 2"
    dag.update_graph(edited)
    assert counted["status"] <= N + 1
    assert all(c.status == _dag.TarvelStepmark.INVALID for c in dag.nodes.values())
