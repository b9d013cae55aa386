"""The display subscriber: what it relays, what it drops, and how it ends.

Messages are framed by a real jupyter_client Session on a real PUB socket
connected to the subscriber's port, as a kernel host sends them.  A PUB that
has just connected reaches nobody until the SUB's subscription has come
back, so each running subscriber is first synchronised: a marker is sent
until one copy is relayed, then one more marker orders everything before it.
"""
import contextlib
import json
import sys
import threading

import pytest
import zmq
from jupyter_client.session import Session

from tarvel_core.misc.relaytap import TarvelZMQDisplaySubscriber
from tests.conftest import run_ipython

WAIT = 10  # seconds: the bound of every wait below
STDOUT = "application/vnd.jupyter.stdout"
STDERR = "application/vnd.jupyter.stderr"


class Streams:
    """Stands in for sys.stdout and sys.stderr; one log, in order, for both."""

    def __init__(self):
        self.log = []
        self.changed = threading.Condition()
        self.on_write = None

    def stream(self, name):
        streams = self

        class Stream:
            def write(self, text):
                with streams.changed:
                    streams.log.append((name, "write", text))
                    streams.changed.notify_all()
                if streams.on_write:
                    streams.on_write(text)
                return len(text)

            def flush(self):
                with streams.changed:
                    streams.log.append((name, "flush"))
                    streams.changed.notify_all()

        return Stream()

    def _relayed(self, text):
        """Where the relay of `text` (its write and its flush) ends in the log, or None."""
        written = ("stdout", "write", text)
        for index, entry in enumerate(self.log[:-1]):
            if entry == written and self.log[index + 1] == ("stdout", "flush"):
                return index
        return None

    def wait_for(self, text, timeout=WAIT):
        with self.changed:
            return self.changed.wait_for(lambda: self._relayed(text) is not None, timeout)

    def take_until(self, text):
        """What was written before `text` (which must have arrived), forgetting it all."""
        assert self.wait_for(text), f"{text!r} was never relayed"
        with self.changed:
            index = self._relayed(text)
            before, self.log[:] = self.log[:index], self.log[index + 2:]
        return before


class Publisher:
    """A kernel host's side of the channel: a PUB socket and a Session."""

    def __init__(self, port):
        self.context = zmq.Context()
        self.socket = self.context.socket(zmq.PUB)
        self.socket.linger = 0
        self.socket.connect(f"tcp://127.0.0.1:{port}")
        self.session = Session()

    def display(self, data, metadata=None, transient=None):
        content = {"data": data, "metadata": metadata or {}, "transient": transient or {}}
        self.session.send(self.socket, "display_data", content, ident=b"display_data")

    def text(self, text):
        self.display({STDOUT: text})

    def raw(self, *frames):
        self.socket.send_multipart(list(frames))

    def sync(self, streams):
        """Return once the subscriber relays this publisher's messages."""
        for _ in range(int(WAIT / 0.05)):
            self.text("ready\n")
            if streams.wait_for("ready\n", timeout=0.05):
                break
        else:
            pytest.fail("the subscriber never relayed a message")
        # Copies of "ready" still in flight arrive before this one.
        self.text("synced\n")
        streams.take_until("synced\n")

    def close(self):
        self.socket.close()
        self.context.term()


def release(subscriber):
    """The subscriber never closes its socket; a test that is done with it does."""
    socket = subscriber.__dict__["_display_sub_socket"]
    stuck = False
    if subscriber.ident is not None:
        subscriber.join(WAIT)
        stuck = subscriber.is_alive()
        if stuck:
            # A thread that ignored its stop request would keep the test run
            # from ever exiting; terminating its context ends any receive.
            terminating = threading.Thread(target=socket.context.term)
            terminating.start()
            subscriber.join(WAIT)
            socket.close()
            terminating.join(WAIT)
    if not socket.closed:
        socket.close()
    if not socket.context.closed:
        socket.context.term()
    assert not stuck, "the subscriber did not end when asked to"


def shut_down(subscriber, publisher):
    """Stop and release the subscriber; the publisher is closed even when the release fails."""
    subscriber.stop()
    try:
        release(subscriber)
    finally:
        publisher.close()


@contextlib.contextmanager
def standard_streams():
    """sys.stdout and sys.stderr replaced by a recording pair, for the block.

    Set inside the test itself: pytest puts its own capturing streams back
    at the start of every test phase, over whatever a fixture had set.
    """
    recorded = Streams()
    saved = sys.stdout, sys.stderr
    sys.stdout, sys.stderr = recorded.stream("stdout"), recorded.stream("stderr")
    try:
        yield recorded
    finally:
        sys.stdout, sys.stderr = saved


class ThreadErrors:
    """Errors that ended a thread, as the interpreter's thread hook saw them."""

    def __init__(self):
        self.types = []
        self.reported = threading.Event()

    def hook(self, args):
        self.types.append(args.exc_type)
        self.reported.set()


@pytest.fixture
def thread_errors(monkeypatch):
    errors = ThreadErrors()
    monkeypatch.setattr(threading, "excepthook", errors.hook)
    return errors


@contextlib.contextmanager
def relaying():
    """A started subscriber without a shell, a synchronised publisher, the streams."""
    with standard_streams() as streams:
        subscriber = TarvelZMQDisplaySubscriber()
        subscriber.start()
        publisher = Publisher(subscriber.port)
        try:
            publisher.sync(streams)
            yield subscriber, publisher, streams
        finally:
            shut_down(subscriber, publisher)


# ------------------------------------------------------------------- shape


def test_bound_before_start_with_a_stable_port():
    marker = object()
    first = TarvelZMQDisplaySubscriber()
    second = TarvelZMQDisplaySubscriber(ipython_shell=None)
    third = TarvelZMQDisplaySubscriber(marker)
    try:
        assert isinstance(first, threading.Thread)
        assert TarvelZMQDisplaySubscriber.__bases__ == (threading.Thread,)
        assert TarvelZMQDisplaySubscriber.__module__ == "tarvel_core.misc.relaytap"
        assert first.daemon is False and not first.is_alive()
        assert type(first.port) is int and first.port == first.port
        assert first.port != second.port
        socket = first.__dict__["_display_sub_socket"]
        assert socket.type == zmq.SUB
        assert socket.getsockopt(zmq.LAST_ENDPOINT).decode() == f"tcp://127.0.0.1:{first.port}"
        assert first.stopped() is False
        assert first.stop() is None
        assert first.stopped() is True
        assert third.__dict__["_ipython_shell"] is marker
        assert second.__dict__["_ipython_shell"] is None
    finally:
        for subscriber in (first, second, third):
            release(subscriber)


# ------------------------------------------------------------ what it relays

# JSON's own words in the metadata: a Python-literal parser would fail here.
METADATA = {"component_id": "c-1", "isolated": True, "note": None}

STREAM_CASES = [
    ({STDOUT: "out\n"}, [("stdout", "write", "out\n"), ("stdout", "flush")]),
    ({STDERR: "err\n"}, [("stderr", "write", "err\n"), ("stderr", "flush")]),
    ({STDERR: "err\n", STDOUT: "out\n"}, [("stdout", "write", "out\n"), ("stdout", "flush")]),
    ({"text/plain": "x", "text/html": "<b>x</b>"}, []),
]


@pytest.mark.parametrize("data, effects", STREAM_CASES, ids=["stdout", "stderr", "both", "other"])
def test_without_shell_writes_stream_text(data, effects):
    with relaying() as (_, publisher, streams):
        publisher.display(data, metadata=METADATA)
        publisher.text("end\n")
        assert streams.take_until("end\n") == effects


def drop_stream_message(publisher):
    # A stream message carries no "data": parsing it would end the thread.
    publisher.session.send(publisher.socket, "stream", {"name": "stdout", "text": "x"},
                           ident=b"stream")


def drop_execute_result(publisher):
    content = {"data": {STDOUT: "leaked\n"}, "metadata": {}, "execution_count": 1}
    publisher.session.send(publisher.socket, "execute_result", content,
                           ident=b"kernel.abc.execute_result")


def drop_unreadable_status(publisher):
    publisher.raw(b"status", b"\xff\xfe not text")


def drop_update(publisher):
    publisher.session.send(publisher.socket, "update_display_data",
                           {"data": {STDOUT: "leaked\n"}, "metadata": {}, "transient": {}},
                           ident=b"update_display_data")


@pytest.mark.parametrize("send", [drop_stream_message, drop_execute_result,
                                  drop_unreadable_status, drop_update])
def test_drops_what_is_not_display_data(send):
    with relaying() as (subscriber, publisher, streams):
        send(publisher)
        publisher.text("end\n")
        assert streams.take_until("end\n") == []
        assert subscriber.is_alive()


SHELL_SCRIPT = r'''
import sys, threading, zmq
from jupyter_client.session import Session
from tarvel_core.misc.relaytap import TarvelZMQDisplaySubscriber

lines, arrived = [], threading.Event()
class Out:
    def write(self, text):
        lines.append(text)
        if text == "end\n":
            arrived.set()
    def flush(self):
        lines.append("<flush>")
real_stdout, sys.stdout = sys.stdout, Out()

subscriber = TarvelZMQDisplaySubscriber(shell)   # a terminal shell: no display publisher
subscriber.start()
socket = zmq.Context().socket(zmq.PUB)
socket.connect(f"tcp://127.0.0.1:{subscriber.port}")
session = Session()
send = lambda data: session.send(socket, "display_data",
                                 {"data": data, "metadata": {}, "transient": {}},
                                 ident=b"display_data")
for _ in range(200):
    send({"application/vnd.jupyter.stdout": "end\n"})
    if arrived.wait(0.05):
        break
arrived.clear()
del lines[:]
send({"application/vnd.jupyter.stdout": "out\n", "application/vnd.jupyter.stderr": "err\n"})
send({"application/vnd.jupyter.stdout": "end\n"})
got = arrived.wait(10)
subscriber.stop()
subscriber.join(10)
sys.stdout = real_stdout
print("RESULT", got, lines[:lines.index("end\n")] if got else lines, subscriber.is_alive())
'''


def test_with_a_terminal_shell_writes_stream_text():
    proc = run_ipython(SHELL_SCRIPT)
    assert "RESULT True ['out\\n', '<flush>'] False" in proc.stdout


KERNEL_CELL = r'''
import subprocess, sys, threading
from tarvel_core.misc.relaytap import TarvelZMQDisplaySubscriber

subscriber = TarvelZMQDisplaySubscriber(get_ipython())
subscriber.start()
# Installed after the start: the subscriber must look `publish` up per message,
# as it does when output capture has replaced it.
publisher = get_ipython().display_pub
relayed_calls, relayed = [], threading.Event()
def recording_publish(*args, **kwargs):
    relayed_calls.append([len(args), sorted(kwargs)])
    type(publisher).publish(publisher, *args, **kwargs)
    relayed.set()
publisher.publish = recording_publish

worker = subprocess.Popen([sys.executable, "-c", WORKER.replace("PORT", str(subscriber.port))],
                          stdin=subprocess.PIPE, text=True)
try:
    arrived = relayed.wait(60)
finally:
    worker.stdin.close()
    worker_exit = worker.wait(60)
    subscriber.stop()
    subscriber.join(10)
    del publisher.publish
'''

# A worker process without a shell: a kernel host publishing to the
# subscriber's port until the notebook kernel closes the worker's stdin.
WORKER = r'''
import select, sys
from tarvel_core.executors.ipython_kernel import TarvelIPythonKernel
host = TarvelIPythonKernel()
host.open(bind_display_sub_port=PORT)
shell = host.ipython_shell
cell = ("from IPython.display import display; display({'text/plain': 'from a worker'}, "
        "raw=True, metadata={'component_id': 'c-7', 'isolated': True})")
for _ in range(1200):
    shell.run_cell("'an execute_result, not a display'")
    shell.run_cell(cell)
    if select.select([sys.stdin], [], [], 0.05)[0]:
        break
host.close()
'''


def test_relays_a_workers_display_to_the_notebook(jupyter_kernel):
    messages = jupyter_kernel.run_ok(f"WORKER = {WORKER!r}\n" + KERNEL_CELL)
    assert jupyter_kernel.value("[arrived, worker_exit, subscriber.is_alive()]") == [True, 0, False]
    calls = jupyter_kernel.value("relayed_calls")
    assert calls and all(call == [0, ["data", "metadata", "transient"]] for call in calls)

    shown = [m for m in messages if m["msg_type"] == "display_data"]
    assert len(shown) == len(calls)
    for message in shown:
        assert message["content"]["data"] == {"text/plain": "from a worker"}
        assert message["content"]["metadata"] == {"component_id": "c-7", "isolated": True}
    # The worker's execute results travel on the same channel and are dropped.
    assert not [m for m in messages if m["msg_type"] == "execute_result"]


# ----------------------------------------------------------- how it ends

BAD_CONTENT = [
    ([b"display_data", b"[1, 2]"], TypeError),
    ([b"display_data", b'{"metadata": {}}'], KeyError),
    ([b"display_data", b"{'data': {}, 'metadata': {}}"], ValueError),  # a literal, not JSON
    ([b"display_data", b"\xff"], UnicodeDecodeError),
    ([b"\xff", b"{}"], UnicodeDecodeError),
]


@pytest.mark.parametrize("frames, error", BAD_CONTENT,
                         ids=["list", "no data", "python literal", "last frame", "topic"])
def test_unreadable_display_ends_the_thread(thread_errors, frames, error):
    with relaying() as (subscriber, publisher, _):
        publisher.raw(*frames)
        assert thread_errors.reported.wait(WAIT)
        subscriber.join(WAIT)
        assert not subscriber.is_alive()
        assert len(thread_errors.types) == 1 and issubclass(thread_errors.types[0], error)
        assert not subscriber.__dict__["_display_sub_socket"].closed
        assert subscriber.stopped() is False


def test_stop_ends_a_waiting_thread():
    with relaying() as (subscriber, _, _):
        subscriber.stop()
        subscriber.join(WAIT)
        assert not subscriber.is_alive()
        assert subscriber.stopped() is True


def test_stop_before_start_has_no_effect():
    subscriber = TarvelZMQDisplaySubscriber()
    publisher = Publisher(subscriber.port)
    try:
        subscriber.stop()
        subscriber.start()
        with standard_streams() as streams:
            publisher.sync(streams)  # relaying, so the early request was cleared
        assert subscriber.stopped() is False
    finally:
        shut_down(subscriber, publisher)


def test_stop_while_relaying_finishes_that_message_only():
    with relaying() as (subscriber, publisher, streams):
        streams.on_write = lambda text: subscriber.stop() if text == "first\n" else None
        publisher.text("first\n")
        publisher.text("second\n")
        subscriber.join(WAIT)
        assert not subscriber.is_alive()
        assert streams.log == [("stdout", "write", "first\n"), ("stdout", "flush")]
        # The second message was never taken off the socket.
        socket = subscriber.__dict__["_display_sub_socket"]
        assert socket.poll(WAIT * 1000)
        assert json.loads(socket.recv_multipart()[-1])["data"] == {STDOUT: "second\n"}


def test_context_termination_ends_a_waiting_thread():
    with relaying() as (subscriber, _, _):
        socket = subscriber.__dict__["_display_sub_socket"]
        # term() returns only once the socket is closed, which the ended
        # thread leaves to its owner; so it runs beside the test.
        terminating = threading.Thread(target=socket.context.term)
        terminating.start()
        try:
            subscriber.join(WAIT)
            assert not subscriber.is_alive()
            assert subscriber.stopped() is False
        finally:
            socket.close()
            terminating.join(WAIT)
        assert not terminating.is_alive()
