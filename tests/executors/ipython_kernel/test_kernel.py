"""The in-process kernel host: its life cycle, its sockets, its display channel.

Opening a host makes a ZMQInteractiveShell, a process-wide singleton, so every
test that opens one runs in a fresh interpreter (run_python / run_ipython);
what such a process observed comes back as one JSON line.
"""
import functools
import json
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

# What a subprocess reports, and how it helps: shared by the scripts below.
PRELUDE = r'''
import json, sys, threading, warnings
warnings.simplefilter("always", ResourceWarning)
import zmq
from IPython import get_ipython
from IPython.core.interactiveshell import InteractiveShell
from tarvel_core.executors.ipython_kernel import TarvelIPythonKernel

SOCKETS = ["_shell_socket", "_stdin_socket", "_control_socket", "_debugpy_socket",
           "_debugsh_socket", "_pub"]

def report(**observed):
    print("RESULT " + json.dumps(observed))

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
sub = ctx.socket(zmq.SUB)
port = sub.bind_to_random_port("tcp://127.0.0.1")
sub.setsockopt_string(zmq.SUBSCRIBE, "")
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
    assert opened["threads"] == ["Control", "IOPub", "IPythonHistorySavingThread"]
    assert opened["backend"] == "module://matplotlib_inline.backend_inline"
    topic, *_, content = opened["frames"]
    assert topic == "display_data"
    assert "<IDS|MSG>" in opened["frames"]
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

host = TarvelIPythonKernel()
runs = []
for call in (lambda: host.open(), lambda: host.open(None)):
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
    assert len(runs) == 2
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


def test_pool_worker_opens_a_fresh_host_for_each_run():
    # A worker serving two components in a row: the second run must find no
    # shell left over, get a working one of its own, and its display must
    # still reach the subscriber; the function it runs is found in __main__,
    # so the first host must have given __main__ back.
    proc = run_python(WORKER_POOL)
    seen = observed(proc)
    first, second = seen["runs"]
    assert first["pid"] == second["pid"]
    for index, run in enumerate((first, second)):
        assert run == dict(pid=first["pid"], had_shell=False, fresh=True, result=index + 40,
                           relayed=True, shell_after=False, main_is_script=True)
    assert "run 0\n" in seen["relayed"] and "run 1\n" in seen["relayed"]
    assert seen["alive"] is False
