"""Cost of the pipeline graph beside the bare networkx work it stands for.

Three shapes of graph, each with 1 000, 10 000 and 100 000 components:
  chain    c0 -> c1 -> ... , edges listed from the tail up (the order that
           makes a whole-graph test per edge, or a walk per edge, quadratic);
  fan-out  c0 -> every other component;
  random   every component but c0 gets up to three parents among the
           components before it, edges listed in random order.
Two operations, each measured side by side with its floor (best of N rounds
in alternation, the garbage collector off while timing, as timeit does).
Time is the process's CPU time: on a machine shared with other work, time
spent waiting for a core is not the graph's cost.
  (a) update_graph of the whole record on an empty graph, against
      constructing the same components, adding the same nodes and edges to a
      bare networkx DiGraph, one topological_sort and setting every component
      INVALID;
  (b) update_graph of the same record with the root's code edited, every
      component SUCCESSFUL before, against assigning each record's name,
      metadata and code to its component (the root's code sets it INVALID),
      one topological_sort of the bare DiGraph and setting the root's
      descendants (networkx's descendants) INVALID.
Target: at most 1.5x at every size.  The cost per component of (a) and (b),
and of their floors, is printed for each size: it must stay flat from
1 000 to 100 000.
"""
import gc
import os
import random
import sys
import time

REPEATS = {1_000: 15, 10_000: 9, 100_000: 3}
SIZES = (1_000, 10_000, 100_000)
SHAPES = ("chain", "fan-out", "random")


def _edges(shape, n, rng):
    if shape == "chain":
        return [(f"c{i}", f"c{i + 1}") for i in reversed(range(n - 1))]
    if shape == "fan-out":
        return [("c0", f"c{i}") for i in range(1, n)]
    edges = []
    for i in range(1, n):
        for parent in {rng.randrange(i) for _ in range(min(i, 3))}:
            edges.append((f"c{parent}", f"c{i}"))
    rng.shuffle(edges)
    return edges


def _record(n, edges, root_code="x = 0"):
    from tarvel_core.misc.models import (
        TarvelComponentMetadataModel,
        TarvelComponentModel,
        TarvelDagEdgeModel,
        TarvelDagModel,
    )

    nodes = [
        TarvelComponentModel(
            id=f"c{i}",
            name=f"component {i}",
            code=root_code if i == 0 else f"y{i} = {i}",
            metadata=TarvelComponentMetadataModel(),
        )
        for i in range(n)
    ]
    return TarvelDagModel(
        nodes=nodes, edges=[TarvelDagEdgeModel(parent=p, child=c) for p, c in edges]
    )


def _best(pairs, repeats):
    """Best time of each (setup, timed) pair, measured in alternation."""
    times = [float("inf")] * len(pairs)
    for _ in range(repeats):
        for i, (setup, timed) in enumerate(pairs):
            state = setup()
            gc.collect()
            gc.disable()
            try:
                start = time.process_time()
                timed(state)
                times[i] = min(times[i], time.process_time() - start)
            finally:
                gc.enable()
            del state
    return times


def _from_empty(record, repeats):
    import networkx as nx

    from tarvel_core.components import TarvelComponentNotelet
    from tarvel_core.misc import TarvelStepmark
    from tarvel_core.pipeline import TarvelDagBase

    invalid = TarvelStepmark.INVALID

    def ours(dag):
        dag.update_graph(record)

    def floor(_):
        graph = nx.DiGraph()
        components = []
        for node in record.nodes:
            component = TarvelComponentNotelet(component=node)
            graph.add_node(node.id, component=component)
            components.append(component)
        for edge in record.edges:
            graph.add_edge(edge.parent, edge.child)
        for _ in nx.topological_sort(graph):
            pass
        for component in components:
            component.status = invalid

    return _best([(TarvelDagBase, ours), (lambda: None, floor)], repeats)


def _root_edit(record, edited, repeats):
    import networkx as nx

    from tarvel_core.misc import TarvelStepmark
    from tarvel_core.pipeline import TarvelDagBase

    invalid, successful = TarvelStepmark.INVALID, TarvelStepmark.SUCCESSFUL
    dag = TarvelDagBase(graph=record)
    components = [dag.nodes[node.id] for node in record.nodes]
    bare = nx.DiGraph()
    bare.add_nodes_from(node.id for node in record.nodes)
    bare.add_edges_from((edge.parent, edge.child) for edge in record.edges)
    by_id = dict(zip((node.id for node in record.nodes), components))
    turn = [record, edited]

    def setup():
        for component in components:
            component.status = successful
        turn.reverse()
        return turn[0]

    def ours(new_record):
        dag.update_graph(new_record)

    def floor(new_record):
        for node in new_record.nodes:
            component = by_id[node.id]
            component.name = node.name
            component.metadata = node.metadata
            component.cell_code = node.code
        for _ in nx.topological_sort(bare):
            pass
        for node in nx.descendants(bare, "c0"):
            by_id[node].status = invalid

    times = _best([(setup, ours), (setup, floor)], repeats)
    stale = sum(1 for component in components if component.status == invalid)
    return times, stale


def run():
    rng = random.Random(20261217)
    rows = []
    per_component = []
    for shape in SHAPES:
        for n in SIZES:
            edges = _edges(shape, n, rng)
            record = _record(n, edges)
            edited = _record(n, edges, root_code="x = 1")
            repeats = REPEATS[n]
            ours, floor = _from_empty(record, repeats)
            rows.append((f"{shape} {n:>7} update_graph from empty / bare networkx + components", ours / floor))
            (ours_edit, floor_edit), stale = _root_edit(record, edited, repeats)
            rows.append((f"{shape} {n:>7} root code edit ({stale} stale) / direct work", ours_edit / floor_edit))
            per_component.append((shape, n, ours / n * 1e6, floor / n * 1e6,
                                  ours_edit / n * 1e6, floor_edit / n * 1e6))
    # The floor's own cost per component is shown beside ours: what grows in
    # both at 100 000 is the memory hierarchy, not the work per component.
    for shape, n, build, build_floor, edit, edit_floor in per_component:
        print(f"  {shape:<8} {n:>7} components, us/component: update_graph {build:6.2f} "
              f"(floor {build_floor:6.2f}), root edit {edit:6.2f} (floor {edit_floor:6.2f})")
    return rows


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from _timing import print_rows
    print_rows(run())
