"""Component runs as the tests observe them, importable in any interpreter
the tests start (a terminal shell, a process without a shell, a Jupyter
kernel), so that failures there show assertion detail.
"""
import os
import pathlib
import time

from tarvel_core.components import TarvelComponentNotelet
from tarvel_core.misc.models import TarvelComponentModel

WAIT = 30  # seconds: the bound of every wait in a cell or a worker


def component(code, identifier="c1", name="comp"):
    return TarvelComponentNotelet(component=TarvelComponentModel(id=identifier, name=name, code=code))


def wait_for_file(path, timeout=WAIT):
    """Bounded wait, used inside cells, for a file another party creates."""
    deadline = time.monotonic() + timeout
    path = pathlib.Path(path)
    while not path.exists():
        if time.monotonic() > deadline:
            raise TimeoutError(f"{path} did not appear within {timeout} s")
        time.sleep(0.01)


def rendezvous(folder, mine, theirs, timeout=WAIT):
    """Announce `mine`, then wait for `theirs`: only runs that overlap in
    time both get past this point."""
    pathlib.Path(folder, mine).touch()
    wait_for_file(os.path.join(folder, theirs), timeout)
    return mine


def state(comp):
    """What a component shows of itself, as plain data."""
    return {
        "status": comp.status.value,
        "last_output": repr(comp.last_output),
        "exception_msg": comp.exception_msg,
        "outputs": sorted(comp.outputs or {}),
        "inputs": comp.in_and_out.inputs,
        "imports": comp.in_and_out.imports,
    }


def run_sync(code, watch=(), identifier="c1", name="comp", **kwargs):
    """Execute a component here; report its state, what it wrote, and which
    of the `watch` names the shell's namespace holds afterwards (by type)."""
    import contextlib
    import io

    from IPython import get_ipython

    comp = component(code, identifier, name)
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        value = comp.execute(**kwargs)
    shell = get_ipython()
    user_ns = shell.user_ns if shell is not None else {}
    return {
        **state(comp),
        "returned": repr(value),
        "stdout": out.getvalue(),
        "stderr": err.getvalue(),
        "pushed": {n: type(user_ns[n]).__name__ for n in watch if n in user_ns},
    }


def machinery_failure():
    """A component whose run fails in the machinery, not in its cell: a
    code that is not text cannot become a request."""
    comp = TarvelComponentNotelet(component=TarvelComponentModel.model_construct(
        id="m1", name="broken", code=5, metadata=None))
    try:
        comp.execute(send_to_front=False)
    except Exception as exc:  # the test reports what left execute
        raised = type(exc).__name__
    else:
        raised = None
    return {"raised": raised, **state(comp)}


# The worker imports this module by name to run the cells below.
PROBE_STATEMENTS = {"notelet_probe": '__import__("importlib").import_module("notelet_probe")'}


def _spring():
    raise RuntimeError("trap sprung in the worker")


class Trap:
    """A parameter that serialises but cannot be rebuilt: the worker's
    executor fails while it unpacks the request."""

    def __reduce__(self):
        return _spring, ()


def _refuse_to_load():
    raise RuntimeError("this result cannot be rebuilt where the run was asked for")


class Undeliverable:
    """A cell's result that the worker sends but the caller cannot rebuild."""

    def __reduce__(self):
        return _refuse_to_load, ()


def undeliverable(pool):
    """A run through `pool` whose result cannot be taken in where it was
    asked for, then a run of another component through the same pool."""
    with LogRecords() as log:
        comp = component("notelet_probe.Undeliverable()", "d1", "undeliverable")
        pending = comp.execute_async(pool, module_statements=PROBE_STATEMENTS)
        assert pending.wait(WAIT) is None and pending.ready(), "no delivery in time"
        report = {"undeliverable": state(comp), "sent": type(pending.get()).__name__}
    report["log"] = log.lines
    after = component("6 * 7", "d2", "after")
    pending = after.execute_async(pool)
    assert pending.wait(WAIT) is None and pending.ready(), "no delivery in time"
    report["after"] = state(after)
    return report


class TarvelComponentFragile(TarvelComponentNotelet):
    """A component that cannot take a result in."""

    def load_memory_cache(self, cache):
        raise RuntimeError("cannot take the result in")


class LogRecords:
    """The component class's log lines while the block runs."""

    def __enter__(self):
        import logging

        from tarvel_core.common.info import APP_NAME

        self.lines = []
        self.logger = logging.getLogger(f"{APP_NAME}.TarvelComponentNotelet")
        self.handler = logging.Handler()
        self.handler.emit = lambda record: self.lines.append(record.getMessage())
        self.logger.addHandler(self.handler)
        return self

    def __exit__(self, *exc):
        self.logger.removeHandler(self.handler)


def async_cases(pool, port, folder):
    """Runs through `pool` that the tests judge: failures of the cell, of
    the worker and before submission, overlapping runs, stale deliveries and
    one worker serving several components."""
    import threading

    report = {}

    def finish(comp, pending):
        assert pending.wait(WAIT) is None and pending.ready(), "no delivery in time"
        return state(comp)

    comp = component("1 / 0", "f1", "fails")
    report["failing cell"] = finish(comp, comp.execute_async(pool, display_sub_port=port))

    comp = component("1", "w1", "trapped")
    report["worker exception"] = finish(comp, comp.execute_async(pool, parameters={"trap": Trap()}))

    comp = component("1", "u1", "unpicklable")
    try:
        comp.execute_async(pool, non_module_inputs={"lock": threading.Lock()})
    except TypeError as exc:
        report["unserialisable"] = {"raised": str(exc), **state(comp)}

    # Each waits for the other: both succeed only when they run at once.
    first = component(f"notelet_probe.rendezvous({folder!r}, 'a', 'b')", "a1", "first")
    second = component(f"notelet_probe.rendezvous({folder!r}, 'b', 'a')", "b1", "second")
    pending = [c.execute_async(pool, module_statements=PROBE_STATEMENTS, display_sub_port=port)
               for c in (first, second)]
    report["together"] = [finish(c, p) for c, p in zip((first, second), pending)]

    # An older run that ends after a newer one, and one that ends after the
    # code changed: neither may land.
    log = LogRecords().__enter__()
    go = os.path.join(folder, "go")
    slow = f"notelet_probe.wait_for_file({go!r})\n'old'"
    overtaken = component(slow, "s1", "overtaken")
    old = overtaken.execute_async(pool, module_statements=PROBE_STATEMENTS)
    overtaken.cell_code = "'new'"
    newer = overtaken.execute_async(pool)
    report["newer run"] = finish(overtaken, newer)
    pathlib.Path(go).touch()
    report["after the older delivery"] = finish(overtaken, old)

    go = os.path.join(folder, "go-again")
    changed = component(f"notelet_probe.wait_for_file({go!r})\n'old'", "s2", "changed")
    old = changed.execute_async(pool, module_statements=PROBE_STATEMENTS)
    changed.cell_code = "'edited'"
    pathlib.Path(go).touch()
    report["after a code change"] = {**finish(changed, old), "held": repr(changed._last_output)}
    log.__exit__()
    report["log"] = log.lines

    # A result that cannot be taken in ends the run; the pool goes on serving.
    fragile = TarvelComponentFragile(component=TarvelComponentModel(id="x1", name="fragile", code="1"))
    report["fragile"] = finish(fragile, fragile.execute_async(pool))

    # More components than workers, one after another.
    pids = []
    for index in range(4):
        comp = component("import os\nos.getpid()", f"p{index}", f"serial{index}")
        finish(comp, comp.execute_async(pool))
        pids.append(comp.last_output)
    report["pids"] = pids
    return report


class RecordingPool:
    """A real pool that also notes what each submission handed it."""

    def __init__(self, pool):
        self.pool = pool
        self.calls = []

    def apply_async(self, **kwargs):
        self.calls.append(kwargs)
        return self.pool.apply_async(**kwargs)


def submissions(pool, port):
    """What the pool receives from a local component, and what it refuses."""
    import cloudpickle

    recording = RecordingPool(pool)
    comp = component("x = 1", "q1", "queued")
    comp.execute_async(recording, non_module_inputs={"v": 1}, display_sub_port=port,
                       send_to_front=True).wait(WAIT)
    call = recording.calls[0]
    func = call["func"]
    request = cloudpickle.loads(call["args"][0])
    report = {
        "keywords": sorted(call),
        "func": [func.__name__, type(func.__self__).__name__, func.__self__._id,
                 func.__self__._name],
        "args": [type(call["args"][0]).__name__, *call["args"][1:]],
        "request": [request.cell_code, request.non_module_inputs, request.module_statements,
                    request.parameters],
        "status": comp.status.value,
        "refused": [],
    }
    for bad in (True, "5555", 1.0):
        try:
            comp.execute_async(recording, display_sub_port=bad)
        except TypeError as exc:
            report["refused"].append(str(exc))
    try:
        comp._execute_async_result("not bytes")
    except TypeError as exc:
        report["refused"].append(str(exc))
    report["calls"] = len(recording.calls)
    report["status after refusals"] = comp.status.value
    return report


def refused_ping(pool):
    """A remote component whose broker cannot be reached, run through a pool."""
    from tarvel_core.misc.models import TarvelComponentMetadataModel, TarvelComponentRemoteConfigModel

    recording = RecordingPool(pool)
    comp = component("1 + 1", "r2", "far")
    comp.metadata = TarvelComponentMetadataModel(remoteExecution=TarvelComponentRemoteConfigModel(
        backend="redis://127.0.0.1:9/0", broker="redis://127.0.0.1:9/0"))
    started = time.monotonic()
    try:
        comp.execute_async(recording, display_sub_port=5555)
    except RuntimeError as exc:
        raised = str(exc)
    else:
        raised = None
    return {"raised": raised, "seconds": time.monotonic() - started, "calls": len(recording.calls),
            **state(comp)}


def lost_run(pool, how, folder):
    """A local run through `pool` whose worker is lost while it runs: the
    cell ends the worker's process ("exit"), the worker is killed ("kill"),
    or the pool is terminated ("terminate"); or one that answers and then
    its worker ends ("answer", with a pool whose workers serve one task)."""
    import signal

    started = os.path.join(folder, f"started-{how}")
    holding = (f"import os, pathlib\npathlib.Path({started!r}).write_text(str(os.getpid()))\n"
               f"notelet_probe.wait_for_file({os.path.join(folder, 'never')!r})")
    code = {"exit": "import os\nos._exit(3)", "kill": holding, "terminate": holding,
            "answer": "1 + 1"}[how]
    comp = component(code, "l1", "lost")
    began = time.monotonic()
    comp.execute_async(pool, module_statements=PROBE_STATEMENTS)
    if how in ("kill", "terminate"):
        wait_for_file(started)
        if how == "kill":
            os.kill(int(pathlib.Path(started).read_text()), signal.SIGKILL)
        else:
            pool.terminate()
    deadline = time.monotonic() + WAIT
    while comp.status.value == "running" and time.monotonic() < deadline:
        time.sleep(0.02)
    return {"seconds": time.monotonic() - began, **state(comp)}


class BarePool:
    """A real pool whose pending results offer only `get`."""

    class Pending:
        def __init__(self, pending):
            self._pending = pending

        def get(self, timeout=None):
            return self._pending.get(timeout)

    def __init__(self, pool):
        self.pool = pool

    def apply_async(self, **kwargs):
        return self.Pending(self.pool.apply_async(**kwargs))


def bare_pending(pool):
    """A local run through a pool whose pending result has no ready() or
    wait(): what the caller's threads raised, and how the run ended."""
    import threading

    raised = []
    hook, threading.excepthook = threading.excepthook, raised.append
    try:
        comp = component("print('bare')\n6 * 7", "b1", "bare")
        comp.execute_async(BarePool(pool)).get(WAIT)
        watches = [t for t in threading.enumerate() if t.name == "tarvel-pool-run-watch"]
        for watch in watches:
            watch.join(WAIT)
        return {"raised": [repr(args.exc_value) for args in raised],
                "watching": [t.name for t in watches if t.is_alive()], **state(comp)}
    finally:
        threading.excepthook = hook
