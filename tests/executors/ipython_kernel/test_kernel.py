"""The in-process kernel host: its life cycle, its sockets, its display channel.

Opening a host makes a ZMQInteractiveShell, a process-wide singleton, so every
test that opens one runs in a fresh interpreter (run_python / run_ipython);
what such a process observed comes back as one JSON line.
"""
import functools
import json
import os
import threading

import pytest

from tarvel_core.executors.ipython_kernel import TarvelIPythonKernel
from tarvel_core.executors.ipython_kernel import kernel as kernel_module
from tests.conftest import run_ipython, run_python

FIELDS = [
    "_zmq_ctx", "_shell_socket", "_stdin_socket", "_control_socket", "_debugpy_socket",
    "_debugsh_socket", "_pub", "_iopub_socket", "_control_thread", "_iopub_thread",
    "_shell_stream", "_control_stream", "_debugpy_stream", "_ipykernel",
]


@pytest.fixture(autouse=True)
def runtime_dir(tmp_path, monkeypatch):
    """Display key files go to a runtime folder of the test's own, for its children too."""
    folder = tmp_path / "runtime"
    monkeypatch.setenv("JUPYTER_RUNTIME_DIR", str(folder))
    return folder


# What a subprocess reports, and how it helps: shared by the scripts below.
PRELUDE = r'''
import hashlib, hmac, json, os, sys, threading, warnings
warnings.simplefilter("always", ResourceWarning)
import zmq
from jupyter_core.paths import jupyter_runtime_dir, secure_write
from IPython import get_ipython
from IPython.core.interactiveshell import InteractiveShell
from tarvel_core.executors.ipython_kernel import TarvelIPythonKernel

SOCKETS = ["_shell_socket", "_stdin_socket", "_control_socket", "_debugpy_socket",
           "_debugsh_socket", "_pub"]

def report(**observed):
    print("RESULT " + json.dumps(observed))

def listen(ctx):
    """A SUB socket on a random port with a key file for it, as a subscriber makes them."""
    sub = ctx.socket(zmq.SUB)
    port = sub.bind_to_random_port("tcp://127.0.0.1")
    sub.setsockopt_string(zmq.SUBSCRIBE, "")
    os.makedirs(jupyter_runtime_dir(), mode=0o700, exist_ok=True)
    key = os.urandom(32).hex()
    with secure_write(os.path.join(jupyter_runtime_dir(), f"tarvel-display-{port}.key")) as file:
        file.write(key)
    return sub, port, key.encode()

def signed_with(frames, key):
    """Whether the frames carry Jupyter's HMAC-SHA256 signature made with `key`."""
    at = frames.index("<IDS|MSG>")
    mac = hmac.new(key, digestmod=hashlib.sha256)
    for part in frames[at + 2:at + 6]:
        mac.update(part.encode())
    return hmac.compare_digest(mac.hexdigest(), frames[at + 1])

def endpoints(host):
    return {f: host.__dict__[f].getsockopt(zmq.LAST_ENDPOINT).decode() for f in SOCKETS}

def refused(get):
    try:
        get()
    except Exception as error:
        return [type(error).__name__, list(error.args)]
    return None

def host_threads():
    return sorted(t.name for t in threading.enumerate() if t is not threading.main_thread())

def released(host):
    return dict(
        ipykernel=host.__dict__["_ipykernel"],
        properties=[refused(lambda: host.ipykernel), refused(lambda: host.ipython_shell)],
        get_ipython_none=get_ipython() is None,
        singleton=InteractiveShell.initialized(),
        sockets_closed=all(host.__dict__[f].closed for f in SOCKETS),
        context_closed=host.__dict__["_zmq_ctx"].closed,
        threads=host_threads(),
    )

def shown(shell, sub, text):
    """Display `text` in `shell` until `sub` receives it; its frames."""
    # A SUB learns of a newly connected PUB a moment after the connect; what
    # is published before that reaches nobody, so the display is repeated
    # (a bounded number of times) until one copy arrives.
    cell = ("from IPython.display import display; "
            f"display({{'text/plain': {text!r}}}, raw=True, metadata={{'flag': True}})")
    for _ in range(100):
        assert shell.run_cell(cell).success
        while sub.poll(100):
            frames = sub.recv_multipart()
            if frames[0] == b"display_data" and json.loads(frames[-1])["data"] == {"text/plain": text}:
                return [frame.decode() for frame in frames]
    raise AssertionError("the display never reached the subscriber")
'''


def observed(proc):
    """The JSON that a subprocess reported on its RESULT line."""
    lines = [line for line in proc.stdout.splitlines() if line.startswith("RESULT ")]
    assert lines, f"no RESULT line\n--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}"
    return json.loads(lines[-1][len("RESULT "):])


def assert_clean_teardown(proc):
    """Nothing the host made was left for the garbage collector to complain about."""
    for complaint in ("Unclosed", "Task was destroyed", "Exception ignored", "Traceback"):
        assert complaint not in proc.stderr, proc.stderr


# ----------------------------------------------------------- no process needed


def test_new_host_is_empty_and_refuses_its_properties():
    host = TarvelIPythonKernel()
    assert list(vars(host)) == FIELDS
    assert all(value is None for value in vars(host).values())
    for name in ("ipykernel", "ipython_shell"):
        with pytest.raises(ValueError) as raised:
            getattr(host, name)
        assert raised.value.args == ()
    assert host.close() is None
    assert all(value is None for value in vars(host).values())


@pytest.mark.parametrize("port", ["5555", True, False, 5555.0, b"5555"], ids=repr)
def test_open_refuses_a_port_that_is_not_exactly_an_int(port):
    threads_before = threading.active_count()
    host = TarvelIPythonKernel()
    with pytest.raises(TypeError, match="bind_display_sub_port"):
        host.open(port)
    with pytest.raises(TypeError, match="bind_display_sub_port"):
        host.open(bind_display_sub_port=port)
    assert all(value is None for value in vars(host).values())
    assert threading.active_count() == threads_before


def test_module_shape():
    import zmq
    from ipykernel import eventloops
    from ipykernel.ipkernel import IPythonKernel
    from IPython.core.error import UsageError

    assert kernel_module.partial is functools.partial
    assert kernel_module.zmq is zmq
    assert kernel_module.eventloops is eventloops
    assert kernel_module.IPythonKernel is IPythonKernel
    assert kernel_module.UsageError is UsageError
    assert TarvelIPythonKernel.__bases__ == (object,)
    assert TarvelIPythonKernel.__module__ == "tarvel_core.executors.ipython_kernel.kernel"
    assert TarvelIPythonKernel.__doc__ == "IPython Kernel."
    assert TarvelIPythonKernel.open.__doc__ == "Create IPythonKernel."
    assert TarvelIPythonKernel.close.__doc__ == "Close sockets and context."
    assert TarvelIPythonKernel.ipykernel.__doc__ == "IPythonKernel."
    assert TarvelIPythonKernel.ipython_shell.__doc__ == "ZMQInteractiveShell"
    assert kernel_module._enable_gui.__doc__ == "Override InteractiveShell.enable_gui() method."
    assert not hasattr(TarvelIPythonKernel, "__del__")


# ------------------------------------------------------- a process of its own

LIFECYCLE = PRELUDE + r'''
ctx = zmq.Context()
sub, port, key = listen(ctx)
main_module = sys.modules["__main__"]

host = TarvelIPythonKernel()
host.open(bind_display_sub_port=port)
kernel, shell = host.ipykernel, host.ipython_shell
opened = dict(
    shell_type=type(shell).__name__,
    shell_is_kernels=shell is kernel.shell,
    shell_is_running=get_ipython() is shell,
    endpoints=endpoints(host),
    lingers=[host.__dict__[f].linger for f in SOCKETS],
    threads=host_threads(),
    backend=shell.run_cell("import matplotlib; matplotlib.rcParams['backend']").result,
    frames=shown(shell, sub, "first"),
)
opened["signed"] = signed_with(opened["frames"], key)
again = refused(lambda: host.open(port))
still = dict(
    same_kernel=host.ipykernel is kernel,
    same_shell=host.ipython_shell is shell,
    same_pub_endpoint=endpoints(host)["_pub"] == opened["endpoints"]["_pub"],
    works=shell.run_cell("6 * 7").result,
)
import gc, weakref
first_objects = [weakref.ref(o) for o in (kernel, shell, host.__dict__["_iopub_thread"])]
del kernel, shell
host.close()
closed = released(host)
closed["main_restored"] = sys.modules["__main__"] is main_module
closed["second_close"] = host.close()
closed["after_second_close"] = released(host)

host.open(port)
shell2 = host.ipython_shell
gc.collect()
reopened = dict(
    # Nothing keeps the first kernel, its shell or its IOPub thread alive.
    first_objects_alive=[ref() is not None for ref in first_objects],
    new_shell=shell2 is not first_objects[1](),
    shell_is_kernels=shell2.kernel is host.ipykernel,
    shell_is_running=get_ipython() is shell2,
    endpoints=endpoints(host),
    works=shell2.run_cell("6 * 7").result,
    frames=shown(shell2, sub, "second"),
)
host.close()
reclosed = released(host)
reclosed["main_restored"] = sys.modules["__main__"] is main_module
sub.close()
ctx.term()
report(port=port, opened=opened, again=again, still=still, closed=closed, reopened=reopened,
       reclosed=reclosed)
'''


def test_open_publish_close_and_reopen():
    proc = run_python(LIFECYCLE)
    seen = observed(proc)
    port = seen["port"]

    opened = seen["opened"]
    assert opened["shell_type"] == "ZMQInteractiveShell"
    assert opened["shell_is_kernels"] and opened["shell_is_running"]
    ends = opened["endpoints"]
    # The PUB connects to the subscriber's port; it never binds one itself.
    assert ends["_pub"] == f"tcp://127.0.0.1:{port}"
    for router in ("_shell_socket", "_stdin_socket", "_control_socket"):
        assert ends[router].startswith("tcp://127.0.0.1:")
    assert ends["_debugsh_socket"] == ends["_shell_socket"]
    assert ends["_debugpy_socket"] == ""
    assert opened["lingers"] == [1000] * 6
    # History kept in memory: no writer thread, no database file.
    assert opened["threads"] == ["Control", "IOPub"]
    assert opened["backend"] == "module://matplotlib_inline.backend_inline"
    topic, *_, content = opened["frames"]
    assert topic == "display_data"
    assert "<IDS|MSG>" in opened["frames"]
    # Signed with the key the subscriber's side wrote for its port.
    assert opened["signed"] is True
    assert json.loads(content) == {
        "data": {"text/plain": "first"}, "metadata": {"flag": True}, "transient": {},
    }

    assert seen["again"] == ["RuntimeError", []]
    assert seen["still"] == dict(same_kernel=True, same_shell=True, same_pub_endpoint=True, works=42)

    released = dict(
        ipykernel=None,
        properties=[["ValueError", []], ["ValueError", []]],
        get_ipython_none=True,
        singleton=False,
        sockets_closed=True,
        context_closed=True,
        threads=[],
    )
    closed = seen["closed"]
    assert closed.pop("main_restored") is True
    assert closed.pop("second_close") is None
    assert closed.pop("after_second_close") == released
    assert closed == released

    reopened = seen["reopened"]
    assert reopened["first_objects_alive"] == [False, False, False]
    assert reopened["new_shell"] and reopened["shell_is_kernels"] and reopened["shell_is_running"]
    assert reopened["works"] == 42
    assert reopened["endpoints"]["_pub"] == f"tcp://127.0.0.1:{port}"
    routers = ("_shell_socket", "_stdin_socket", "_control_socket")
    assert [reopened["endpoints"][r] for r in routers] != [ends[r] for r in routers]
    assert json.loads(reopened["frames"][-1])["data"] == {"text/plain": "second"}

    reclosed = seen["reclosed"]
    assert reclosed.pop("main_restored") is True
    assert reclosed == released
    assert_clean_teardown(proc)


UNCONNECTED = PRELUDE + r'''
from IPython.core.error import UsageError

def gui_outcome(shell, *args):
    try:
        shell.enable_gui(*args)
    except Exception as error:
        cause = error.__cause__
        return dict(raised=type(error).__name__, text=str(error),
                    cause=[type(cause).__name__, str(cause)] if cause else None,
                    active=shell.active_eventloop)
    return dict(raised=None, active=shell.active_eventloop)

# A port with no key file: whatever listens there is not a subscriber of
# this user, so nothing is sent there.
probe = zmq.Context.instance().socket(zmq.SUB)
keyless_port = probe.bind_to_random_port("tcp://127.0.0.1")

host = TarvelIPythonKernel()
runs = []
for call in (lambda: host.open(), lambda: host.open(None), lambda: host.open(keyless_port)):
    call()
    shell = host.ipython_shell
    switch = shell.enable_gui
    runs.append(dict(
        pub=endpoints(host)["_pub"],
        display_ok=shell.run_cell(
            "from IPython.display import display; display({'text/plain': 'lost'}, raw=True)").success,
        switch=[switch.func.__name__, switch.args == (shell,), switch.keywords == {"kernel": host.ipykernel}],
        backend=shell.run_cell("import matplotlib; matplotlib.rcParams['backend']").result,
        gui=[gui_outcome(shell, *args) for args in GUI_CALLS],
        eventloop_set=host.ipykernel.eventloop is not None,
    ))
    host.close()
probe.close()
report(runs=runs)
'''

# (arguments of the shell's enable_gui, what becomes of them); in this order,
# since the event-loop switch keeps the loop chosen first.
GUI_CASES = [
    (("inline",), dict(raised=None, active="inline")),
    (("no such gui",), dict(raised="UsageError", cause="ValueError", active="inline")),
    (("tk",), dict(raised=None, active="tk")),
    # ipykernel refuses a second real loop with RuntimeError, which passes unchanged.
    (("gtk3",), dict(raised="RuntimeError", cause=None, active="tk")),
    ((), dict(raised="TypeError", cause=None, active="tk")),
]


def test_open_without_port_gives_a_working_unconnected_shell():
    script = UNCONNECTED.replace("GUI_CALLS", repr([args for args, _ in GUI_CASES]))
    proc = run_python(script)
    runs = observed(proc)["runs"]
    assert len(runs) == 3
    for run in runs:
        assert run["pub"] == ""
        assert run["display_ok"] is True
        assert run["switch"] == ["_enable_gui", True, True]
        assert run["backend"] == "module://matplotlib_inline.backend_inline"
        assert run["eventloop_set"] is True
        for (args, expected), outcome in zip(GUI_CASES, run["gui"]):
            assert outcome["raised"] == expected["raised"], (args, outcome)
            assert outcome["active"] == expected["active"], (args, outcome)
            if "cause" in expected:
                cause = outcome["cause"]
                assert (cause[0] if cause else None) == expected["cause"], (args, outcome)
            if expected["raised"] == "UsageError":
                # The usage error carries the switch's own words.
                assert outcome["text"] == outcome["cause"][1]
                assert "no such gui" in outcome["text"]
    assert_clean_teardown(proc)


FAILED_OPEN = r'''
import json, threading
from IPython import get_ipython
from tarvel_core.executors.ipython_kernel import TarvelIPythonKernel
SOCKETS = ["_shell_socket", "_stdin_socket", "_control_socket", "_debugpy_socket",
           "_debugsh_socket", "_pub"]
host = TarvelIPythonKernel()
try:
    host.open()
    error = None
except Exception as caught:
    error = type(caught).__name__
state = lambda: dict(
    ipykernel=host.__dict__["_ipykernel"],
    control_alive=host.__dict__["_control_thread"].is_alive(),
    iopub_alive=host.__dict__["_iopub_thread"].thread.is_alive(),
    sockets_closed=[host.__dict__[f].closed for f in SOCKETS],
    context_closed=host.__dict__["_zmq_ctx"].closed,
)
failed = state()
host.close()
print("RESULT " + json.dumps(dict(
    error=error, failed=failed, closed=state(),
    threads=sorted(t.name for t in threading.enumerate() if t is not threading.main_thread()),
    shell_untouched=get_ipython() is shell,
)))
'''


def test_failed_open_leaves_threads_running_until_close():
    # A terminal shell is already the process's shell, so the kernel cannot
    # make its own: open fails after both threads were started.
    proc = run_ipython(FAILED_OPEN)
    seen = observed(proc)
    assert seen["error"] == "MultipleInstanceError"
    assert seen["failed"] == dict(
        ipykernel=None, control_alive=True, iopub_alive=True,
        sockets_closed=[False] * 6, context_closed=False,
    )
    assert seen["closed"] == dict(
        ipykernel=None, control_alive=False, iopub_alive=False,
        sockets_closed=[True] * 6, context_closed=True,
    )
    assert "Control" not in seen["threads"] and "IOPub" not in seen["threads"]
    assert seen["shell_untouched"] is True


WORKER_POOL = r'''
import json, multiprocessing, os, sys, threading, time

# Forked before anything else starts a thread; the events reach the worker.
seen = [multiprocessing.Event(), multiprocessing.Event()]

def component_run(index, port):
    """What an executor does in a pool worker: a host for one run, then close."""
    from IPython import get_ipython
    from tarvel_core.executors.ipython_kernel import TarvelIPythonKernel
    had_shell = get_ipython() is not None
    host = TarvelIPythonKernel()
    host.open(bind_display_sub_port=port)
    shell = host.ipython_shell
    cell = ("from IPython.display import display; "
            f"display({{'application/vnd.jupyter.stdout': 'run {index}\\n'}}, raw=True)")
    # Repeat until the subscriber has it: the first displays after a connect
    # may precede the subscription.
    for _ in range(200):
        assert shell.run_cell(cell).success
        if seen[index].wait(0.05):
            break
    result = shell.run_cell(f"{index} + 40").result
    fresh = shell.kernel is host.ipykernel
    host.close()
    return dict(pid=os.getpid(), had_shell=had_shell, fresh=fresh, result=result,
                relayed=seen[index].is_set(), shell_after=get_ipython() is not None,
                main_is_script=hasattr(sys.modules["__main__"], "component_run"))

if __name__ == "__main__":
    if POOL_FIRST:
        pool = multiprocessing.get_context("fork").Pool(1)

    from tarvel_core.misc.relaytap import TarvelZMQDisplaySubscriber

    class Lines:
        """Stands in for sys.stdout; marks each run's relayed line."""
        def __init__(self):
            self.text = ""
        def write(self, text):
            self.text += text
            for index in (0, 1):
                if f"run {index}\n" in text:
                    seen[index].set()
        def flush(self):
            pass

    real_stdout, sys.stdout = sys.stdout, Lines()
    subscriber = TarvelZMQDisplaySubscriber()
    subscriber.start()
    if not POOL_FIRST:
        pool = multiprocessing.get_context("fork").Pool(1)
    try:
        runs = [pool.apply_async(component_run, (i, subscriber.port)).get(timeout=30) for i in (0, 1)]
    finally:
        subscriber.stop()
        subscriber.join(10)
        # A task that a worker could not even unpickle never answers; do not
        # wait for such a worker.
        pool.terminate()
        relayed, sys.stdout = sys.stdout.text, real_stdout
    print("RESULT " + json.dumps(dict(runs=runs, relayed=relayed, alive=subscriber.is_alive())))
'''


@pytest.mark.parametrize("pool_first", [True, False], ids=["pool first", "subscriber first"])
def test_pool_worker_opens_a_fresh_host_for_each_run(pool_first):
    # A worker serving two components in a row: the second run must find no
    # shell left over, get a working one of its own, and its display must
    # still reach the subscriber; the function it runs is found in __main__,
    # so the first host must have given __main__ back.
    # The worker finds the subscriber's key whichever was made first.
    proc = run_python(WORKER_POOL.replace("POOL_FIRST", repr(pool_first)))
    seen = observed(proc)
    first, second = seen["runs"]
    assert first["pid"] == second["pid"]
    for index, run in enumerate((first, second)):
        assert run == dict(pid=first["pid"], had_shell=False, fresh=True, result=index + 40,
                           relayed=True, shell_after=False, main_is_script=True)
    assert "run 0\n" in seen["relayed"] and "run 1\n" in seen["relayed"]
    assert seen["alive"] is False


# ------------------------------------------------------------ a failed open


@pytest.mark.parametrize("port", [-1, 65536, 2**64, -(2**70)], ids=repr)
def test_open_refuses_a_port_outside_the_port_range(port):
    threads_before = threading.active_count()
    host = TarvelIPythonKernel()
    with pytest.raises(ValueError, match="bind_display_sub_port") as raised:
        host.open(bind_display_sub_port=port)
    assert repr(port) in str(raised.value)
    # Refused before anything was made.
    assert all(value is None for value in vars(host).values())
    assert threading.active_count() == threads_before


FAILING_OPEN = PRELUDE + r'''
import gc
from ipykernel.ipkernel import IPythonKernel
from tarvel_core.executors.ipython_kernel import kernel as kernel_module

class TimeLimit(Exception):
    """Raised into a running task as a worker's soft time limit raises it."""

def fail_on_call(name, error, on_call=1):
    """Make the module's `name` raise `error` at its `on_call`-th call."""
    real, calls = getattr(kernel_module, name), [0]
    def failing(*args, **kwargs):
        calls[0] += 1
        if calls[0] == on_call:
            raise error
        return real(*args, **kwargs)
    setattr(kernel_module, name, failing)
    return lambda: setattr(kernel_module, name, real)

def socket_lost_in_flight():
    # The third socket is made, then the step is interrupted before the host
    # ever holds it.
    real_zmq = kernel_module.zmq
    class Context(real_zmq.Context):
        made = 0
        def socket(self, *args, **kwargs):
            socket = super().socket(*args, **kwargs)
            Context.made += 1
            if Context.made == 3:
                raise TimeLimit()
            return socket
    class Zmq:
        def __getattr__(self, name):
            return Context if name == "Context" else getattr(real_zmq, name)
    kernel_module.zmq = Zmq()
    return lambda: setattr(kernel_module, "zmq", real_zmq)

def kernel_fails_after_its_shell():
    class Failing(IPythonKernel):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            raise TimeLimit()
    kernel_module.IPythonKernel = Failing
    return lambda: setattr(kernel_module, "IPythonKernel", IPythonKernel)

def plotting_cell_interrupted():
    class Interrupted(IPythonKernel):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            def run_cell(*args, **kwargs):
                raise KeyboardInterrupt()
            self.shell.run_cell = run_cell
    kernel_module.IPythonKernel = Interrupted
    return lambda: setattr(kernel_module, "IPythonKernel", IPythonKernel)

INJECTIONS = {
    "control stream": lambda: fail_on_call("ZMQStream", TimeLimit(), on_call=2),
    "iopub thread": lambda: fail_on_call("IOPubThread", RuntimeError("no thread")),
    "socket lost in flight": socket_lost_in_flight,
    "kernel after its shell": kernel_fails_after_its_shell,
    "plotting cell": plotting_cell_interrupted,
}

main_module = sys.modules["__main__"]
ctx = zmq.Context()
sub, port, key = listen(ctx)
host = TarvelIPythonKernel()
undo = INJECTIONS[FAILING_STEP]()
try:
    host.open(port)
    error = None
except BaseException as caught:
    error = type(caught).__name__
undo()
failed = dict(
    ipykernel=host.__dict__["_ipykernel"],
    singleton=InteractiveShell.initialized(),
    get_ipython_none=get_ipython() is None,
    main_restored=sys.modules["__main__"] is main_module,
)
host.close()
made = [f for f in SOCKETS if host.__dict__[f] is not None]
closed = dict(
    threads=host_threads(),
    sockets_closed=all(host.__dict__[f].closed for f in made),
    context_closed=host.__dict__["_zmq_ctx"].closed,
)
# The host is as good as new.
host.open(port)
works = host.ipython_shell.run_cell("6 * 7").result
host.close()
sub.close()
ctx.term()
report(error=error, failed=failed, closed=closed, works=works)
'''

FAILURES = [
    ("control stream", "TimeLimit"),
    ("iopub thread", "RuntimeError"),
    ("socket lost in flight", "TimeLimit"),
    ("kernel after its shell", "TimeLimit"),
    ("plotting cell", "KeyboardInterrupt"),
]


@pytest.mark.parametrize("case, error", FAILURES, ids=[case for case, _ in FAILURES])
def test_a_failed_open_leaves_no_shell_and_close_returns(case, error):
    # Once, close() waited for ever on the context of a half-built host, and
    # a kernel that failed after making its shell left the singleton (and
    # its __main__) behind for every later run of the process.
    proc = run_python(FAILING_OPEN.replace("FAILING_STEP", repr(case)), timeout=60)
    seen = observed(proc)
    assert seen["error"] == error
    assert seen["failed"] == dict(ipykernel=None, singleton=False, get_ipython_none=True,
                                  main_restored=True)
    assert seen["closed"] == dict(threads=[], sockets_closed=True, context_closed=True)
    assert seen["works"] == 42


# ------------------------------------------------- what a closed host keeps

SCRIPT_MAGICS = PRELUDE + r'''
import gc, resource, weakref
# The descriptors a closed host kept would run out within a few dozen runs.
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (128, hard))

def descriptors():
    return len(os.listdir("/proc/self/fd"))

host = TarvelIPythonKernel()
shells = []

def one_run():
    host.open()
    shell = host.ipython_shell
    shells.append(weakref.ref(shell))
    outcome = shell.run_cell("%%bash\necho from bash")
    del shell
    host.close()
    return outcome.success

first = one_run()
gc.collect()
fds_before, threads_before = descriptors(), host_threads()
runs = [one_run() for _ in range(40)]
gc.collect()
report(first=first, runs=runs, fd_growth=descriptors() - fds_before,
       threads=host_threads(), threads_before=threads_before,
       shells_alive=sum(ref() is not None for ref in shells))
'''


def test_script_magics_leave_nothing_behind_a_closed_host():
    proc = run_python(SCRIPT_MAGICS, timeout=100)
    seen = observed(proc)
    assert seen["first"] is True and seen["runs"] == [True] * 40
    assert seen["fd_growth"] == 0
    assert seen["threads"] == seen["threads_before"] == []
    assert seen["shells_alive"] == 0
    assert proc.stdout.count("from bash") == 41


HISTORY = PRELUDE + r'''
import sqlite3
host = TarvelIPythonKernel()
remembered = []
for index in range(3):
    host.open()
    shell = host.ipython_shell
    shell.run_cell(f"x = {index}", store_history=True)
    remembered.append(shell.history_manager.input_hist_raw[-1])
    del shell
    host.close()
database = os.path.join(os.environ["IPYTHONDIR"], "profile_default", "history.sqlite")
sessions = 0
if os.path.exists(database):
    with sqlite3.connect(database) as connection:
        sessions = connection.execute("select count(*) from sessions").fetchone()[0]
report(remembered=remembered, sessions=sessions)
'''


def test_a_private_host_keeps_its_history_in_memory(tmp_path):
    # Each host once added a session row to the user's own history database.
    ipython_dir = tmp_path / "ipython"
    proc = run_python(HISTORY, env={"IPYTHONDIR": str(ipython_dir)})
    seen = observed(proc)
    assert seen["remembered"] == ["x = 0", "x = 1", "x = 2"]
    assert seen["sessions"] == 0


QUIET_WORKER = r'''
import os
from tarvel_core.executors.ipython_kernel import TarvelIPythonKernel
host = TarvelIPythonKernel()
host.open()
host.ipython_shell.run_cell("print('from the component')")
host.close()
print("variable after:", os.environ.get("PYDEVD_DISABLE_FILE_VALIDATION"))
'''


def test_a_host_in_a_fresh_worker_prints_nothing_of_its_own(monkeypatch):
    # The worker's standard error belongs to the components it runs; the
    # kernel's debugger once warned there about frozen modules.
    monkeypatch.delenv("PYDEVD_DISABLE_FILE_VALIDATION", raising=False)
    proc = run_python(QUIET_WORKER)
    assert proc.stderr == ""
    assert proc.stdout.splitlines() == ["from the component", "variable after: None"]
