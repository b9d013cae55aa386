"""Printing components in a real Jupyter kernel, as a notebook runs them.

A kernel is started through jupyter_client; every figure is the time from
sending the cell to the kernel's idle status for it, with every IOPub message
of the cell received by the client (best of N, measured in alternation):
  (a) a plain cell printing LINES lines;
  (b) a component whose cell is that cell, run in the kernel with
      send-to-front on;
  (c) the same component run in a worker of a process pool (a process
      without a shell), its prints relayed live to the notebook by a
      TarvelZMQDisplaySubscriber;
  (d) a worker of the same pool printing the lines itself, its result
      (into a StringIO), its result awaited as (c) awaits its run: what (c)
      costs with no component.
Rows: (b) / (a) and (c) / (a), each with its target; (c) / (d), what the
component adds to a pool task; and the output messages (streams and
displays) the front end receives from (b) and (c), against the plain cell's.
"""
import os
import pathlib
import subprocess
import sys
import time

LINES = 2_000
REPEATS = 3
WAIT = 120

PRINTS = f"for i in range({LINES}):\n    print('a line of component output', i)\n"

SETUP = """
import multiprocessing
from tarvel_core.components import TarvelComponentNotelet
from tarvel_core.misc.models import TarvelComponentModel
from tarvel_core.misc.relaytap import TarvelZMQDisplaySubscriber

def _bench_component(code, identifier):
    return TarvelComponentNotelet(component=TarvelComponentModel(id=identifier, name='bench', code=code))

def _bench_prints(code):
    import contextlib, io
    with contextlib.redirect_stdout(io.StringIO()):
        exec(code, {})

subscriber = TarvelZMQDisplaySubscriber(get_ipython())
subscriber.daemon = True
subscriber.start()
pool = multiprocessing.get_context('spawn').Pool(1)
# The worker's first run pays its imports and its first kernel host.
_bench_component('x = 1', 'warm-up').execute_async(pool, display_sub_port=subscriber.port).wait(%(wait)d)
"""

TEARDOWN = """
pool.terminate()
pool.join()
subscriber.stop()
subscriber.join(30)
"""

CELLS = {
    "plain": PRINTS,
    "component": f"_bench_component({PRINTS!r}, 'in-kernel').execute(send_to_front=True)\n",
    "pool": (
        f"_pending = _bench_component({PRINTS!r}, 'in-pool').execute_async("
        f"pool, display_sub_port=subscriber.port)\n"
        f"assert _pending.wait({WAIT}) is None and _pending.ready()\n"
    ),
    "pool-bare": f"assert pool.apply_async(_bench_prints, ({PRINTS!r},)).get({WAIT}) is None\n",
}


def _kernel_env():
    import tarvel_core

    env = dict(os.environ)
    package_root = str(pathlib.Path(tarvel_core.__file__).resolve().parents[1])
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    env.setdefault("PYDEVD_DISABLE_FILE_VALIDATION", "1")
    return env


def _execute(client, code):
    """(seconds, IOPub messages of the cell other than its status and input)."""
    start = time.perf_counter()
    msg_id = client.execute(code)
    reply = None
    while reply is None or reply["parent_header"].get("msg_id") != msg_id:
        reply = client.get_shell_msg(timeout=WAIT)
    count = 0
    while True:
        msg = client.get_iopub_msg(timeout=WAIT)
        if msg["parent_header"].get("msg_id") != msg_id:
            continue
        if msg["msg_type"] == "status":
            if msg["content"]["execution_state"] == "idle":
                break
            continue
        if msg["msg_type"] == "execute_input":
            continue
        if msg["msg_type"] == "error":
            raise RuntimeError("bench cell failed:\n" + "\n".join(msg["content"]["traceback"]))
        count += 1
    elapsed = time.perf_counter() - start
    if reply["content"]["status"] != "ok":
        raise RuntimeError(f"bench cell failed: {reply['content']}")
    return elapsed, count


def run():
    from jupyter_client import KernelManager

    manager = KernelManager(kernel_name="python3", transport="ipc")
    manager.kernel_cmd = [sys.executable, "-m", "ipykernel_launcher", "-f", "{connection_file}"]
    workdir = pathlib.Path(os.getcwd())
    # What the kernel's process and its workers write to their own standard
    # streams (not to the notebook) is not part of the measure.
    manager.start_kernel(cwd=str(workdir), env=_kernel_env(), stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    client = manager.client()
    client.start_channels()
    try:
        client.wait_for_ready(timeout=WAIT)
        _execute(client, SETUP % {"wait": WAIT})
        best = {name: float("inf") for name in CELLS}
        messages = {}
        for _ in range(REPEATS):
            for name, code in CELLS.items():
                elapsed, count = _execute(client, code)
                best[name] = min(best[name], elapsed)
                messages[name] = count
        _execute(client, TEARDOWN)
    finally:
        client.stop_channels()
        manager.shutdown_kernel(now=True)

    plain = best["plain"]
    return [
        (f"(b) {LINES} printed lines, component in the kernel / (a) plain cell (target <= 3)",
         best["component"] / plain),
        (f"(c) the same in a pool worker, relayed live / (a) plain cell (target <= 3)",
         best["pool"] / plain),
        ("(c) / (d) the same lines printed by a bare pool task", best["pool"] / best["pool-bare"]),
        ("(b) IOPub output messages / (a)'s", messages["component"] / messages["plain"]),
        ("(c) IOPub output messages / (a)'s", messages["pool"] / messages["plain"]),
    ]


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from _timing import print_rows

    print_rows(run())
