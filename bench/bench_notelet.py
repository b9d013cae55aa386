"""Cost of the pipeline component beside the executor work it hands over.

Measured side by side in one run (best of N):
  (a) `execute` of a component whose cell is "x = 1" against
      `TarvelRunwright.execute` of the same cell in the same terminal IPython
      shell: target 1.1x;
  (b) N such components through `execute_async` on a pool of two workers
      against the same N cells sent through `execute_with_serialized`
      directly to those workers: target 1.2x;
  (c) the first run in a fresh worker (imports, first kernel host) against a
      run in a warm one, reported separately.
The shell part runs in an interpreter of its own, since an IPython shell is
a process-wide singleton.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _timing import side_by_side  # noqa: E402

REPEATS = 7
COMPONENTS = 16
WAIT = 120
TERMINAL = "--terminal"


def _component(identifier="bench"):
    from tarvel_core.components import TarvelComponentNotelet
    from tarvel_core.misc.models import TarvelComponentModel

    return TarvelComponentNotelet(
        component=TarvelComponentModel(id=identifier, name=identifier, code="x = 1"))


def _terminal_figures():
    """Runs in its own interpreter: the times of (a), in seconds."""
    from IPython.terminal.interactiveshell import TerminalInteractiveShell

    from tarvel_core.executors import TarvelRunwright
    from tarvel_core.misc.models import TarvelExecutionRequestModel

    TerminalInteractiveShell.instance()
    sink = open(os.devnull, "w")
    sys.stdout = sink
    comp = _component()
    runwright = TarvelRunwright(identifier="bench", name="bench")

    def executor():
        # What the component hands over: a request built for this run.
        response = runwright.execute(
            request=TarvelExecutionRequestModel(cell_code="x = 1", module_statements={},
                                                non_module_inputs={}),
            display_sub_port=None, send_to_front=True, verbose=False)
        assert response.status == 200

    def component():
        comp.execute()
        assert comp.status == "successful"

    for warm in (executor, component):
        warm()
    bare, ours = side_by_side([executor, component], loops=100, repeats=REPEATS)
    sys.stdout = sys.__stdout__
    sink.close()
    return {"executor": bare, "component": ours}


def _pool_figures():
    import multiprocessing

    import cloudpickle

    from tarvel_core.executors import TarvelRunwright
    from tarvel_core.misc.models import TarvelExecutionRequestModel

    figures = {}
    with multiprocessing.get_context("spawn").Pool(processes=2) as pool:
        # (c): the first component a fresh worker serves, then a warm one.
        first = _component("first")
        started = time.perf_counter()
        first.execute_async(pool).wait(WAIT)
        figures["first"] = time.perf_counter() - started
        assert first.status == "successful"

        comps = [_component(f"c{i}") for i in range(COMPONENTS)]
        payload = cloudpickle.dumps(TarvelExecutionRequestModel(
            cell_code="x = 1", module_statements={}, non_module_inputs={}))

        def direct():
            pending = [pool.apply_async(
                TarvelRunwright(identifier=f"c{i}", name=f"c{i}").execute_with_serialized,
                (payload, None, True, False)) for i in range(COMPONENTS)]
            for p in pending:
                assert cloudpickle.loads(p.get(WAIT)).status == 200

        def components():
            pending = [c.execute_async(pool) for c in comps]
            for p in pending:
                p.wait(WAIT)
            assert all(c.status == "successful" for c in comps)

        direct()
        components()
        figures["direct"], figures["components"] = side_by_side(
            [direct, components], loops=1, repeats=REPEATS)
        warm = _component("warm")
        started = time.perf_counter()
        warm.execute_async(pool).wait(WAIT)
        figures["warm"] = time.perf_counter() - started
    return figures


def run():
    workdir = tempfile.mkdtemp(prefix="tarvel-bench-")
    env = dict(os.environ)
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep))
    env.setdefault("PYDEVD_DISABLE_FILE_VALIDATION", "1")
    proc = subprocess.run(
        [sys.executable, os.path.abspath(__file__), TERMINAL],
        cwd=workdir, env=env, capture_output=True, text=True, timeout=600, check=True,
    )
    t = json.loads(proc.stdout.strip().splitlines()[-1])
    cwd = os.getcwd()
    os.chdir(workdir)  # the log files land here
    os.environ.setdefault("PYDEVD_DISABLE_FILE_VALIDATION", "1")
    try:
        p = _pool_figures()
    finally:
        os.chdir(cwd)

    us = lambda s: f"{s * 1e6:,.0f} us"  # noqa: E731
    ms = lambda s: f"{s * 1e3:,.0f} ms"  # noqa: E731
    return [
        (f"execute 'x = 1' ({us(t['component'])}) / TarvelRunwright.execute "
         f"({us(t['executor'])}); target 1.1", t["component"] / t["executor"]),
        (f"{COMPONENTS} components on 2 workers ({ms(p['components'])}) / "
         f"execute_with_serialized ({ms(p['direct'])}); target 1.2",
         p["components"] / p["direct"]),
        (f"first run in a fresh worker ({ms(p['first'])}) / a warm run ({ms(p['warm'])})",
         p["first"] / p["warm"]),
    ]


if __name__ == "__main__":
    if sys.argv[1:] == [TERMINAL]:
        print(json.dumps(_terminal_figures()))
    else:
        from _timing import print_rows
        print_rows(run())
