"""Best-of-N timing shared by the bench modules.

Every round starts after a full garbage collection, so that a collection
left over from the previous round is not charged to this one.
"""
import gc
import time


def best(fn, loops=1, repeats=7):
    """The shortest time of one call of `fn` (seconds): the best of `repeats`
    rounds of `loops` calls each."""
    return side_by_side([fn], loops, repeats)[0]


def side_by_side(fns, loops=1, repeats=7):
    """Best time of each callable, measured in alternation so drift hits all alike."""
    times = [float("inf")] * len(fns)
    for _ in range(repeats):
        for i, fn in enumerate(fns):
            gc.collect()
            start = time.perf_counter()
            for _ in range(loops):
                fn()
            times[i] = min(times[i], (time.perf_counter() - start) / loops)
    return times


def print_rows(rows, indent=""):
    """One line a row: the label, then its ratio to the bare operation."""
    for label, ratio in rows:
        print(f"{indent}{label:<78} {ratio:8.2f}x")
