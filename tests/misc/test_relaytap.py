"""The display subscriber: what it relays, what it drops, and how it ends.

Messages are framed and signed by a real jupyter_client Session on a real PUB
socket connected to the subscriber's port, as a kernel host sends them, with
the key the subscriber wrote for its port.  A PUB that has just connected
reaches nobody until the SUB's subscription has come back, so each running
subscriber is first synchronised: a marker is sent until one copy is
relayed, then one more marker orders everything before it.
"""
import contextlib
import functools
import gc
import json
import os
import re
import stat
import sys
import threading

import pytest
import zmq
from jupyter_client.session import Session

from tarvel_core.misc.relaytap import TarvelZMQDisplaySubscriber
from tests.harness import Recording
from tests.misc import channel_peer

WAIT = 10  # seconds: the bound of every wait below
STDOUT = "application/vnd.jupyter.stdout"
STDERR = "application/vnd.jupyter.stderr"
LOGGER = "tarvel.TarvelZMQDisplaySubscriber"
# What the tests that need an interpreter of their own import there.
PROBE = "from tests.misc import relaytap_probe as probe\n"


@pytest.fixture(autouse=True)
def runtime_dir(tmp_path, monkeypatch):
    """Key files go to a runtime folder of the test's own, as do its children's."""
    folder = tmp_path / "runtime"
    monkeypatch.setenv("JUPYTER_RUNTIME_DIR", str(folder))
    return folder


def key_file(subscriber):
    return subscriber.__dict__["_display_key_file"]


def key_of(subscriber):
    return channel_peer.read_keys(key_file(subscriber))["key"]


class Streams(Recording):
    """Stands in for sys.stdout and sys.stderr; one log, in order, for both."""

    def _relayed(self, text):
        """Where the relay of `text` (its write and its flush) ends in the log, or None."""
        written = ("stdout", "write", text)
        for index, entry in enumerate(self.log[:-1]):
            if entry == written and self.log[index + 1] == ("stdout", "flush"):
                return index
        return None

    def relayed(self, text, timeout=WAIT):
        """Whether `text` was relayed within `timeout` seconds."""
        return self.wait_for(lambda: self._relayed(text) is not None, timeout)

    def take_until(self, text):
        """What was written before `text` (which must have arrived), forgetting it all."""
        assert self.relayed(text), f"{text!r} was never relayed"
        with self.changed:
            index = self._relayed(text)
            before, self.log[:] = self.log[:index], self.log[index + 2:]
        return before


class Publisher:
    """A kernel host's side of the channel: a PUB socket and a Session signing
    with the subscriber's key (or with `key`, for a stranger's messages)."""

    def __init__(self, subscriber, key=None):
        self.context = zmq.Context()
        keys = channel_peer.read_keys(key_file(subscriber))
        self.socket = channel_peer.encrypted_publisher(self.context, subscriber.port,
                                                       keys["server_key"])
        self.session = Session(key=keys["key"] if key is None else key,
                               signature_scheme="hmac-sha256")

    def display(self, data, metadata=None, transient=None):
        content = {"data": data, "metadata": metadata or {}, "transient": transient or {}}
        self.session.send(self.socket, "display_data", content, ident=b"display_data")

    def text(self, text):
        self.display({STDOUT: text})

    def raw(self, *frames):
        self.socket.send_multipart(list(frames))

    def signed(self, content_frame, topic=b"display_data"):
        """A display message whose content frame is `content_frame` as given, signed."""
        parts = [self.session.pack(self.session.msg_header("display_data")), b"{}", b"{}",
                 content_frame]
        self.raw(topic, b"<IDS|MSG>", self.session.sign(parts), *parts)

    def sync(self, streams):
        """Return once the subscriber relays this publisher's messages."""
        for _ in range(int(WAIT / 0.05)):
            self.text("ready\n")
            if streams.relayed("ready\n", timeout=0.05):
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
    """A subscriber closes its socket when its loop ends; one that never ran
    is released here."""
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
        publisher = Publisher(subscriber)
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


def test_each_subscriber_writes_a_private_key_file_for_its_port(runtime_dir):
    subscribers = [TarvelZMQDisplaySubscriber() for _ in range(2)]
    try:
        paths = [key_file(s) for s in subscribers]
        assert paths == [str(runtime_dir / f"tarvel-display-{s.port}.key") for s in subscribers]
        for path in paths:
            assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
            assert os.stat(path).st_uid == os.geteuid()
        keys = [channel_peer.read_keys(path) for path in paths]
        assert all(sorted(k) == ["key", "server_key"] for k in keys)
        assert all(len(k["key"]) == 64 and int(k["key"], 16) >= 0 for k in keys)
        # A CURVE public key, in ZeroMQ's Z85 text.
        assert all(len(k["server_key"]) == 40 for k in keys)
        assert keys[0]["key"] != keys[1]["key"]
        assert keys[0]["server_key"] != keys[1]["server_key"]
        # A folder the subscriber had to make is the user's alone.
        assert stat.S_IMODE(os.stat(runtime_dir).st_mode) == 0o700
    finally:
        for subscriber in subscribers:
            release(subscriber)
    # One that never ran takes its key file away when it goes.
    del subscribers, subscriber
    gc.collect()
    assert [p for p in paths if os.path.exists(p)] == []


def test_a_stopped_subscriber_releases_its_socket_key_and_thread():
    subscriber = TarvelZMQDisplaySubscriber()
    path, socket = key_file(subscriber), subscriber.__dict__["_display_sub_socket"]
    threads_before = set(threading.enumerate())
    subscriber.start()
    try:
        assert os.path.exists(path)
        subscriber.stop()
        subscriber.join(WAIT)
        assert not subscriber.is_alive()
        assert set(threading.enumerate()) == threads_before
        assert socket.closed and socket.context.closed
        assert not os.path.exists(path)
    finally:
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


def test_with_a_terminal_shell_writes_stream_text(fresh_interpreter):
    terminal = fresh_interpreter(PROBE, terminal=True)
    got, written, alive = terminal.run("result = probe.terminal_shell_writes(shell)")
    assert [got, written, alive] == [True, [["stdout", "write", "out\n"], ["stdout", "flush"]], False]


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

def dropped(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


# Signed display messages whose content cannot be shown.
BAD_CONTENT = [
    (b"[1, 2]", "TypeError"),
    (b'{"metadata": {}}', "KeyError"),
    (b"{'data': {}, 'metadata': {}}", "JSONDecodeError"),  # a literal, not JSON
    (b"\xff", "UnicodeDecodeError"),
]


@pytest.mark.parametrize("content, error", BAD_CONTENT,
                         ids=["list", "no data", "python literal", "not utf-8"])
def test_unreadable_display_is_logged_and_skipped(caplog, content, error):
    with relaying() as (subscriber, publisher, streams):
        publisher.signed(content)
        publisher.text("after\n")
        # Messages are handled in order: the bad one was met before this one.
        assert streams.take_until("after\n") == []
        assert subscriber.is_alive()
        [line] = dropped(caplog)
        assert line.startswith("dropped a display message that could not be shown: " + error)


def from_a_stranger(publisher, key, data):
    """What another local process on the same port sends, with its own key or none."""
    Session(key=key, signature_scheme="hmac-sha256").send(
        publisher.socket, "display_data", {"data": data, "metadata": {}, "transient": {}},
        ident=b"display_data")


def unsigned(publisher, data):
    from_a_stranger(publisher, b"", data)


def wrong_key(publisher, data):
    from_a_stranger(publisher, b"not the subscriber's key", data)


def tampered(publisher, data):
    session = publisher.session
    content = session.pack({"data": {STDOUT: "genuine\n"}, "metadata": {}, "transient": {}})
    parts = [session.pack(session.msg_header("display_data")), b"{}", b"{}", content]
    signature = session.sign(parts)
    parts[-1] = session.pack({"data": data, "metadata": {}, "transient": {}})
    publisher.raw(b"display_data", b"<IDS|MSG>", signature, *parts)


def no_delimiter(publisher, data):
    publisher.raw(b"display_data", json.dumps({"data": data, "metadata": {}}).encode())


FORGED = [
    (unsigned, "dropped an unsigned display message"),
    (wrong_key, "dropped a display message with a wrong signature"),
    (tampered, "dropped a display message with a wrong signature"),
    (no_delimiter, "dropped an unsigned display message"),
]


@pytest.mark.parametrize("send, told", FORGED, ids=[f.__name__ for f, _ in FORGED])
def test_a_message_not_signed_with_the_key_is_dropped_and_logged(caplog, send, told):
    with relaying() as (subscriber, publisher, streams):
        send(publisher, {STDOUT: "<b>forged</b>\n"})
        publisher.text("after\n")
        assert streams.take_until("after\n") == []
        assert dropped(caplog) == [told]
        assert subscriber.is_alive()


def test_stop_ends_a_waiting_thread():
    with relaying() as (subscriber, _, _):
        subscriber.stop()
        subscriber.join(WAIT)
        assert not subscriber.is_alive()
        assert subscriber.stopped() is True


def test_stop_before_start_has_no_effect():
    subscriber = TarvelZMQDisplaySubscriber()
    publisher = Publisher(subscriber)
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
        # The thread ended without taking the second message; its socket
        # went with it.
        assert subscriber.__dict__["_display_sub_socket"].closed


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


def test_a_failing_socket_ends_the_loop_with_a_log_line(caplog):
    # A socket that fails for good (here: closed under the loop) once made
    # the thread retry without end, a full core busy until stopped.
    subscriber = TarvelZMQDisplaySubscriber()
    subscriber.__dict__["_display_sub_socket"].close()
    subscriber.start()
    try:
        subscriber.join(WAIT)
        ended = not subscriber.is_alive()
    finally:
        subscriber.stop()
        release(subscriber)
    assert ended, "the loop went on after its socket failed"
    [line] = dropped(caplog)
    assert line.startswith("display channel failed, relaying ends: ")
    assert not os.path.exists(key_file(subscriber))


def test_the_process_exits_with_a_subscriber_never_stopped(runtime_dir, fresh_interpreter):
    # The subscriber is an ordinary thread, which the interpreter joins at
    # exit: left running, it kept the process alive for ever.
    interpreter = fresh_interpreter(PROBE)
    paths = interpreter.run("result = probe.never_stopped()")
    assert interpreter.close(timeout=30) == 0, interpreter.errors()
    assert len(paths) == 2 and all(p.startswith(str(runtime_dir)) for p in paths)
    assert [p for p in paths if os.path.exists(p)] == []
    assert interpreter.errors() == ""


def test_a_forked_child_leaves_its_parents_channel_alone(fresh_interpreter):
    interpreter = fresh_interpreter(PROBE)
    assert interpreter.run("result = probe.forked_child()", timeout=30) == [0, True, False]


# ------------------------------------------------- only the notebook reads it

# A worker's kernel host that goes on publishing after its subscriber has
# stopped: it runs beside the test until its stdin closes.
HOST = r'''
import sys, threading
from tarvel_core.executors.ipython_kernel import TarvelIPythonKernel
host = TarvelIPythonKernel()
host.open(bind_display_sub_port=PORT)
publish = host.ipython_shell.display_pub.publish
ended = threading.Event()
def lines():
    for i in range(6000):
        if ended.wait(0.01):
            break
        publish({"application/vnd.jupyter.stdout": f"confidential line {i}\n"})
publisher = threading.Thread(target=lines, daemon=True)
publisher.start()
sys.stdin.read()
ended.set()
publisher.join(30)
host.close()
'''

# Another local user binds the port the subscriber gave up and listens.  It
# reports what it received, and whether a handshake with the host failed.
THIEF = r'''
import json, sys, time, zmq
from zmq.utils.monitor import parse_monitor_message
port = int(sys.argv[1])
ctx = zmq.Context()
sub = ctx.socket(zmq.SUB)
failed = [zmq.EVENT_HANDSHAKE_FAILED_NO_DETAIL, zmq.EVENT_HANDSHAKE_FAILED_PROTOCOL,
          zmq.EVENT_HANDSHAKE_FAILED_AUTH]
monitor = sub.get_monitor_socket()
deadline = time.monotonic() + 30
while True:
    try:
        sub.bind(f"tcp://127.0.0.1:{port}")
        break
    except zmq.ZMQError:
        if time.monotonic() > deadline:
            raise
        time.sleep(0.05)
sub.setsockopt_string(zmq.SUBSCRIBE, "")
poller = zmq.Poller()
poller.register(sub, zmq.POLLIN)
poller.register(monitor, zmq.POLLIN)
received, refused = [], False
# Until the host's first connection was refused, or something arrived.
while not refused and not received and time.monotonic() < deadline:
    for socket, _ in poller.poll(100):
        if socket is sub:
            received.append(repr(sub.recv_multipart()))
        else:
            refused = refused or parse_monitor_message(monitor.recv_multipart())["event"] in failed
print(json.dumps({"received": received, "refused": refused, "uid": __import__("os").geteuid()}))
'''


@functools.lru_cache(maxsize=None)
def as_another_user():
    """Run a child as uid `nobody` where the machine allows it (this process
    may switch users and `nobody` may run this interpreter with its
    packages): it then cannot read this user's files at all.  Else as this
    user: a process that was never given the key either way."""
    if os.geteuid() != 0:
        return {}
    import pwd
    import subprocess
    from tests.harness import child_env
    nobody = pwd.getpwnam("nobody")
    options = {"user": nobody.pw_uid, "group": nobody.pw_gid, "extra_groups": [], "cwd": "/"}
    try:
        usable = subprocess.run([sys.executable, "-c", "import zmq"], env=child_env(),
                                capture_output=True, timeout=60, **options).returncode == 0
    except PermissionError:  # the interpreter lies in a folder nobody may enter
        usable = False
    return options if usable else {}


def test_another_user_on_the_freed_port_reads_nothing():
    import subprocess
    from tests.harness import child_env
    with standard_streams() as streams:
        subscriber = TarvelZMQDisplaySubscriber()
        subscriber.start()
        port = subscriber.port
        host = subprocess.Popen([sys.executable, "-c", HOST.replace("PORT", str(port))],
                                stdin=subprocess.PIPE, env=child_env(), text=True)
        try:
            # The channel works while the subscriber lives.
            assert streams.wait_for(lambda: "confidential line" in streams.written("stdout"), WAIT)
            subscriber.stop()
            release(subscriber)
            thief = subprocess.run(
                [sys.executable, "-c", THIEF, str(port)],
                capture_output=True, text=True, timeout=60, env=child_env(), **as_another_user())
        finally:
            host.stdin.close()
            try:
                host.wait(60)
            except subprocess.TimeoutExpired:
                host.kill()
                host.wait(60)
    assert thief.returncode == 0, thief.stderr
    seen = json.loads(thief.stdout)
    assert seen["uid"] == as_another_user().get("user", os.geteuid())
    assert seen["received"] == [] and seen["refused"] is True
    assert host.returncode == 0


def other_user_owns(folder):
    os.chown(folder, 65534, 65534)


FOLDERS = [
    (0o777, None), (0o1777, None), (0o770, None), (0o720, None),
    pytest.param(0o700, other_user_owns, marks=pytest.mark.skipif(
        os.geteuid() != 0, reason="only root can give a folder to another user")),
]


@pytest.mark.parametrize("mode, change", FOLDERS,
                         ids=["0777", "1777", "0770", "0720", "another user's"])
def test_a_runtime_folder_others_can_write_is_refused(runtime_dir, mode, change):
    runtime_dir.mkdir()
    os.chmod(runtime_dir, mode)
    if change:
        change(runtime_dir)
    try:
        subscriber = TarvelZMQDisplaySubscriber()
    except PermissionError as error:
        message = str(error)
    else:
        # Released here: a dropped socket's context would hang the collector.
        release(subscriber)
        pytest.fail("a runtime folder other users can write was used")
    assert "can be written by other users" in message
    assert str(runtime_dir) in message and "JUPYTER_RUNTIME_DIR" in message
    assert os.listdir(runtime_dir) == []


@pytest.mark.skipif(os.geteuid() != 0, reason="only root can give a link to another user")
@pytest.mark.parametrize("link_owner", ["another user", "this user"])
def test_a_runtime_folder_behind_a_link_is_judged_with_the_link(tmp_path, monkeypatch,
                                                                link_owner):
    """A link in a sticky world-writable folder (as in /tmp) to a private
    folder: its owner can repoint it at any time, so only a link of the
    user's own is taken."""
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chmod(shared, 0o1777)
    private = tmp_path / "private"
    private.mkdir(mode=0o700)
    link = shared / "runtime"
    link.symlink_to(private)
    if link_owner == "another user":
        os.lchown(link, 65534, 65534)
    monkeypatch.setenv("JUPYTER_RUNTIME_DIR", str(link))
    if link_owner == "this user":
        subscriber = TarvelZMQDisplaySubscriber()
        release(subscriber)
        return
    with pytest.raises(PermissionError, match="is a symbolic link of another user") as info:
        release(TarvelZMQDisplaySubscriber())
    assert str(link) in str(info.value) and "JUPYTER_RUNTIME_DIR" in str(info.value)
    assert os.listdir(private) == []


def test_a_runtime_folder_whose_name_is_not_utf8(tmp_path, monkeypatch):
    # A byte of another encoding (a user or locale name), which Python reads
    # as a lone surrogate.
    folder = os.fsdecode(os.fsencode(tmp_path) + b"/runtime-\xe9")
    monkeypatch.setenv("JUPYTER_RUNTIME_DIR", folder)
    with relaying() as (subscriber, publisher, streams):
        path = key_file(subscriber)
        assert path == os.path.join(folder, f"tarvel-display-{subscriber.port}.key")
        publisher.text("through\n")
        assert streams.relayed("through\n")
    assert not os.path.exists(path)
    os.chmod(folder, 0o777)
    with pytest.raises(PermissionError) as raised:
        release(TarvelZMQDisplaySubscriber())
    assert f"the Jupyter runtime folder {folder} can be written" in str(raised.value)


def test_key_files_of_killed_subscribers_are_cleared(runtime_dir, fresh_interpreter):
    killed = fresh_interpreter(PROBE)
    stale = killed.run("result = probe.never_stopped()")
    killed.proc.kill()
    killed.close()
    assert all(os.path.exists(path) for path in stale)
    living = TarvelZMQDisplaySubscriber()
    try:
        # A file for a port that something still holds is left alone.
        held_path = key_file(living)
        newer = TarvelZMQDisplaySubscriber()
        try:
            assert [p for p in stale if os.path.exists(p)] == []
            assert os.path.exists(held_path) and os.path.exists(key_file(newer))
        finally:
            release(newer)
    finally:
        release(living)


# ------------------------------------------------ what it takes in, and how loud


def test_a_message_over_the_size_bound_is_dropped(caplog):
    with relaying() as (subscriber, publisher, streams):
        # One frame just over the bound, sent without copying it.
        huge = bytearray(256 * 1024 * 1024 + 1)
        publisher.raw(b"display_data", memoryview(huge))
        del huge
        # ZeroMQ drops the connection that carried it; the publisher connects again.
        publisher.sync(streams)
        assert subscriber.is_alive() and dropped(caplog) == []


def test_a_flood_of_bad_messages_is_told_once_per_cause_with_a_count(caplog):
    with relaying() as (subscriber, publisher, streams):
        for _ in range(300):
            wrong_key(publisher, {STDOUT: "forged\n"})
            unsigned(publisher, {STDOUT: "forged\n"})
        publisher.text("after\n")
        assert streams.take_until("after\n") == []
        assert dropped(caplog) == ["dropped a display message with a wrong signature",
                                   "dropped an unsigned display message"]
        subscriber.stop()
        subscriber.join(WAIT)
    # What the interval held back is told when relaying ends.
    told = [re.sub(r"in the last \d+ s$", "in the last N s", line) for line in dropped(caplog)[2:]]
    assert sorted(told) == [
        "dropped 299 more display messages with a wrong signature in the last N s",
        "dropped 299 more unsigned display messages in the last N s",
    ]


def test_a_signed_message_sent_again_is_shown_once(caplog):
    with relaying() as (subscriber, publisher, streams):
        session = publisher.session
        parts = [session.pack(session.msg_header("display_data")), b"{}", b"{}",
                 session.pack({"data": {STDOUT: "once\n"}, "metadata": {}, "transient": {}})]
        frames = [b"display_data", b"<IDS|MSG>", session.sign(parts), *parts]
        publisher.raw(*frames)
        publisher.raw(*frames)
        publisher.text("after\n")
        assert streams.take_until("after\n") == [("stdout", "write", "once\n"), ("stdout", "flush")]
        assert dropped(caplog) == ["dropped a display message sent again"]
