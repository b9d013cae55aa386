"""Opens kernel hosts inside a test interpreter and reports, as plain data,
what they made and what they left behind.

Opening a host makes a ZMQInteractiveShell, a process-wide singleton, so it
is imported only by the fresh interpreters that test_kernel.py starts; what
runs in a forked pool worker is in pool_probe.py.
"""
import gc
import hashlib
import hmac
import json
import os
import resource
import sqlite3
import sys
import threading
import weakref

import zmq
from IPython import get_ipython
from IPython.core.interactiveshell import InteractiveShell
from ipykernel.ipkernel import IPythonKernel

from tarvel_core.executors.ipython_kernel import TarvelIPythonKernel
from tests.misc import channel_peer
from tarvel_core.executors.ipython_kernel import kernel as kernel_module

SOCKETS = ["_shell_socket", "_stdin_socket", "_control_socket", "_debugpy_socket",
           "_debugsh_socket", "_pub"]

# The process's own __main__, which every host must give back.
MAIN = sys.modules["__main__"]


def listen(ctx):
    """A SUB socket on a random port with a key file for it, as a subscriber makes them."""
    return channel_peer.listen(ctx)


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


def lifecycle():
    """Open, publish, close, open again and close again one host."""
    ctx = zmq.Context()
    sub, port, key = listen(ctx)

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
    first_objects = [weakref.ref(o) for o in (kernel, shell, host.__dict__["_iopub_thread"])]
    del kernel, shell
    host.close()
    closed = released(host)
    closed["main_restored"] = sys.modules["__main__"] is MAIN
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
    reclosed["main_restored"] = sys.modules["__main__"] is MAIN
    sub.close()
    ctx.term()
    return dict(port=port, opened=opened, again=again, still=still, closed=closed,
                reopened=reopened, reclosed=reclosed)


def gui_outcome(shell, *args):
    try:
        shell.enable_gui(*args)
    except Exception as error:
        cause = error.__cause__
        return dict(raised=type(error).__name__, text=str(error),
                    cause=[type(cause).__name__, str(cause)] if cause else None,
                    active=shell.active_eventloop)
    return dict(raised=None, active=shell.active_eventloop)


def unconnected(gui_calls):
    """Hosts opened with no subscriber to reach, each tried with `gui_calls`."""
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
                "from IPython.display import display; display({'text/plain': 'lost'}, raw=True)"
            ).success,
            switch=[switch.func.__name__, switch.args == (shell,),
                    switch.keywords == {"kernel": host.ipykernel}],
            backend=shell.run_cell("import matplotlib; matplotlib.rcParams['backend']").result,
            gui=[gui_outcome(shell, *args) for args in gui_calls],
            eventloop_set=host.ipykernel.eventloop is not None,
        ))
        host.close()
    probe.close()
    return runs


def failed_open_beside(shell):
    """Open a host in a process whose shell is already `shell`."""
    host = TarvelIPythonKernel()
    try:
        host.open()
        error = None
    except Exception as caught:
        error = type(caught).__name__

    def state():
        return dict(
            ipykernel=host.__dict__["_ipykernel"],
            control_alive=host.__dict__["_control_thread"].is_alive(),
            iopub_alive=host.__dict__["_iopub_thread"].thread.is_alive(),
            sockets_closed=[host.__dict__[f].closed for f in SOCKETS],
            context_closed=host.__dict__["_zmq_ctx"].closed,
        )

    failed = state()
    host.close()
    return dict(error=error, failed=failed, closed=state(), threads=host_threads(),
                shell_untouched=get_ipython() is shell)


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


def failing_open(step):
    """Open a host whose opening fails at `step`, close it, then use it again."""
    ctx = zmq.Context()
    sub, port, key = listen(ctx)
    host = TarvelIPythonKernel()
    undo = INJECTIONS[step]()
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
        main_restored=sys.modules["__main__"] is MAIN,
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
    return dict(error=error, failed=failed, closed=closed, works=works)


def descriptors():
    return len(os.listdir("/proc/self/fd"))


def script_magics(repeats):
    """A first host run of a script magic, then `repeats` more; what they left."""
    # The descriptors a closed host kept would run out within a few dozen runs.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (128, hard))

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
    runs = [one_run() for _ in range(repeats)]
    gc.collect()
    return dict(first=first, runs=runs, fd_growth=descriptors() - fds_before,
                threads=host_threads(), threads_before=threads_before,
                shells_alive=sum(ref() is not None for ref in shells))


def history(runs):
    """What `runs` hosts in a row remember of their cells, and what reached the user's database."""
    host = TarvelIPythonKernel()
    remembered = []
    for index in range(runs):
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
    return dict(remembered=remembered, sessions=sessions)


def quiet_worker():
    """One cell in a host, as a fresh worker runs it; the debugger's variable after."""
    host = TarvelIPythonKernel()
    host.open()
    host.ipython_shell.run_cell("print('from the component')")
    host.close()
    return os.environ.get("PYDEVD_DISABLE_FILE_VALIDATION")


def shows_on_the_channel():
    """Whether an opened host's display reaches a listener, signed with its key."""
    ctx = zmq.Context()
    sub, port, key = listen(ctx)
    host = TarvelIPythonKernel()
    host.open(port)
    try:
        return signed_with(shown(host.ipython_shell, sub, "shown"), key)
    finally:
        host.close()
        sub.close()
        ctx.term()
