"""Building blocks of the graph tests: records, finished runs, and a full
picture of a graph to compare before and after an operation."""
from tarvel_core.misc import TarvelStepmark
from tarvel_core.misc.models import (
    TarvelCacheModel,
    TarvelComponentMetadataModel,
    TarvelComponentModel,
    TarvelComponentOutputsSummaryModel,
    TarvelDagEdgeModel,
    TarvelDagModel,
)
from tarvel_core.pipeline import TarvelDagBase

INVALID = TarvelStepmark.INVALID
SUCCESSFUL = TarvelStepmark.SUCCESSFUL


def component(identifier, name=None, code=None, diskcache=False):
    return TarvelComponentModel(
        id=identifier,
        name=identifier if name is None else name,
        code=f"{identifier} = 1" if code is None else code,
        metadata=TarvelComponentMetadataModel(diskcache=diskcache),
    )


def record(nodes, edges=()):
    """A graph record from component records (or ids) and (parent, child) pairs."""
    return TarvelDagModel(
        nodes=[n if isinstance(n, TarvelComponentModel) else component(n) for n in nodes],
        edges=[TarvelDagEdgeModel(parent=p, child=c) for p, c in edges],
    )


def build(nodes, edges=(), **kwargs):
    """A graph whose nodes and edges are added one by one, in the given order."""
    dag = TarvelDagBase(**kwargs)
    for n in nodes:
        dag.add_node(n if isinstance(n, TarvelComponentModel) else component(n))
    for p, c in edges:
        dag.add_edge(p, c)
    return dag


def succeed(dag, *ids):
    """Give the components (all when no id is named) a finished run with results."""
    for identifier in ids or list(dag.nx_graph):
        dag.nodes[identifier].load_memory_cache(cache=TarvelCacheModel(
            module_statements={}, non_module_outputs={"v": identifier}, last_output=identifier,
            captured=[], outputs_summary=TarvelComponentOutputsSummaryModel(objects=["v"]),
        ))
    return dag


def statuses(dag):
    return {n: dag.nodes[n].status for n in dag.nx_graph}


def invalid(dag):
    return {n for n, status in statuses(dag).items() if status == INVALID}


def picture(dag):
    """Everything an operation could change: node and edge orders, components
    (as objects), their fields, statuses, results and disk-cache switches."""
    graph = dag.nx_graph
    return {
        "nodes": list(graph.nodes),
        "edges": list(graph.edges),
        "parents": {n: list(graph.predecessors(n)) for n in graph},
        "components": {n: id(dag.nodes[n]) for n in graph},
        "fields": {n: (c.name, c.cell_code, c.metadata.model_dump()) for n, c in dag.nodes.items()},
        "statuses": statuses(dag),
        "results": {n: dag.nodes[n].last_output for n in graph},
        "diskcache": {n: dag.nodes[n].use_diskcache for n in graph},
    }


def one_by_one(dag, new):
    """The record applied through single operations, each walking the graph
    in full: the reference the whole-record application must match."""
    records = {}
    for n in new.nodes:
        records[n.id] = n
    wanted = list(dict.fromkeys((e.parent, e.child) for e in new.edges))
    edges, nodes = list(dag.nx_graph.edges), list(dag.nx_graph.nodes)
    for pair in edges:
        if pair not in wanted:
            dag.remove_edge(*pair)
    for n in nodes:
        if n not in records:
            dag.remove_node(n)
    for r in records.values():
        dag.add_node(r)
    for pair in wanted:
        if pair not in edges:
            dag.add_edge(*pair)
