"""Cost of the local executor beside the shell work it cannot avoid.

Measured side by side in one run (best of N):
  (a) `execute` of the trivial cell "x = 1" against a bare `run_cell` of the
      same cell in the same terminal IPython shell;
  (b) the same `execute` against the four cells it runs (the empty replay
      cell, the capture set-up cell, the user cell and the tear-down cell)
      made bare in that shell: target 1.25x;
  (c) `execute` with 1 000, 10 000 and 100 000 names in the user namespace
      against the four bare cells, and how the cost per name grows from
      10 000 to 100 000 names (1.0 is linear);
  (d) `execute_with_serialized` in a process-pool worker against a bare pool
      `apply` round trip.
The shell parts run in an interpreter of their own, since an IPython shell
is a process-wide singleton.
"""
import json
import os
import subprocess
import sys
import tempfile

# The shared timing sits beside this file, which bench.py loads by its path.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _timing import side_by_side  # noqa: E402

REPEATS = 7
TERMINAL = "--terminal"


def _terminal_figures():
    """Runs in its own interpreter: times (a) to (c), in seconds."""
    from IPython.terminal.interactiveshell import TerminalInteractiveShell

    from tarvel_core.executors import TarvelRunwright
    from tarvel_core.misc.models import TarvelExecutionRequestModel

    shell = TerminalInteractiveShell.instance()
    # The terminal display hook would print; the bench measures the machinery.
    sink = open(os.devnull, "w")
    sys.stdout = sink
    runwright = TarvelRunwright(identifier="bench", name="bench")
    request = TarvelExecutionRequestModel(cell_code="x = 1")
    setup = (
        "from tarvel_core.capture import TarvelCaptureManager\n"
        "_tarvel_capture_manager = TarvelCaptureManager(metadata={'component_id': 'bench'})\n"
        "_tarvel_captured = []\n"
        "_tarvel_capture_manager.wrap_methods(outputs=_tarvel_captured, send_to_front=True, "
        "verbose=False)"
    )
    teardown = "_tarvel_capture_manager.unwrap_methods()"

    def user_cell():
        shell.run_cell("x = 1", store_history=False)

    def four_cells():
        shell.run_cell(raw_cell="", store_history=False)
        shell.run_cell(setup, store_history=False)
        shell.run_cell("x = 1", store_history=False)
        shell.run_cell(teardown, store_history=False)

    def execute():
        response = runwright.execute(request)
        assert response.status == 200

    for warm in (user_cell, four_cells, execute):
        warm()
    figures = {}
    figures["cell"], figures["four"], figures["execute"] = side_by_side(
        [user_cell, four_cells, execute], loops=200, repeats=REPEATS
    )
    for names in (1_000, 10_000, 100_000):
        shell.user_ns.update({f"owner_{i}": i for i in range(names)})
        four, ours = side_by_side(
            [four_cells, execute], loops=max(20, 200_000 // names // 10), repeats=REPEATS
        )
        figures[f"four_{names}"], figures[f"execute_{names}"] = four, ours
        for i in range(names):
            del shell.user_ns[f"owner_{i}"]
    sys.stdout = sys.__stdout__
    sink.close()
    return figures


def _pool_figures():
    import multiprocessing

    import cloudpickle

    from tarvel_core.executors import TarvelRunwright
    from tarvel_core.misc.models import TarvelExecutionRequestModel

    runwright = TarvelRunwright(identifier="bench", name="bench")
    request = cloudpickle.dumps(TarvelExecutionRequestModel(cell_code="x = 1"))
    with multiprocessing.get_context("spawn").Pool(processes=1) as pool:

        def bare():
            pool.apply(len, (request,))

        def ours():
            answer = pool.apply(runwright.execute_with_serialized, (request, None, True, False))
            assert cloudpickle.loads(answer).status == 200

        bare()
        ours()
        return side_by_side([bare, ours], loops=5, repeats=REPEATS)


def run():
    workdir = tempfile.mkdtemp(prefix="tarvel-bench-")
    env = dict(os.environ)
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep))
    proc = subprocess.run(
        [sys.executable, os.path.abspath(__file__), TERMINAL],
        cwd=workdir, env=env, capture_output=True, text=True, timeout=600, check=True,
    )
    t = json.loads(proc.stdout.strip().splitlines()[-1])
    cwd = os.getcwd()
    os.chdir(workdir)  # the capture manager's log file lands here
    try:
        pool_bare, pool_ours = _pool_figures()
    finally:
        os.chdir(cwd)

    us = lambda s: f"{s * 1e6:,.0f} us"  # noqa: E731
    rows = [
        (f"execute 'x = 1' ({us(t['execute'])}) / bare run_cell ({us(t['cell'])})",
         t["execute"] / t["cell"]),
        (f"execute 'x = 1' / the four cells bare ({us(t['four'])}); target 1.25",
         t["execute"] / t["four"]),
    ]
    for names in (1_000, 10_000, 100_000):
        rows.append((
            f"execute with {names:,} names ({us(t[f'execute_{names}'])}) / four cells bare",
            t[f"execute_{names}"] / t[f"four_{names}"],
        ))
    per_name = lambda n: (t[f"execute_{n}"] - t[f"four_{n}"] - (t["execute"] - t["four"])) / n  # noqa: E731
    rows.append(("cost per name at 100,000 / at 10,000 names (1.0 = linear)",
                 per_name(100_000) / per_name(10_000)))
    rows.append((
        f"execute_with_serialized in a pool worker ({us(pool_ours)}) / bare apply ({us(pool_bare)})",
        pool_ours / pool_bare,
    ))
    return rows


if __name__ == "__main__":
    if sys.argv[1:] == [TERMINAL]:
        print(json.dumps(_terminal_figures()))
    else:
        from _timing import print_rows
        print_rows(run())
