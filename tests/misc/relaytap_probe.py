"""Display subscribers in a test interpreter of their own, reported as plain data.

Imported only by the fresh interpreters that test_relaytap.py starts: what
is tried here needs a terminal shell, or a process that ends or forks.
"""
import os
import sys
import threading

import zmq
from jupyter_client.session import Session

from tarvel_core.misc.relaytap import TarvelZMQDisplaySubscriber
from tests.harness import Recording
from tests.misc import channel_peer

STDOUT = "application/vnd.jupyter.stdout"
STDERR = "application/vnd.jupyter.stderr"

# Subscribers this process keeps until it exits.
KEPT = []


def key_file(subscriber):
    return subscriber.__dict__["_display_key_file"]


def terminal_shell_writes(shell):
    """What a subscriber given a terminal `shell` writes of a stream message:
    [whether the end marker arrived, what was written before it, whether the
    subscriber still runs after its stop]."""
    arrived = threading.Event()
    recording = Recording(on_write=lambda text: arrived.set() if text == "end\n" else None)
    real_stdout, sys.stdout = sys.stdout, recording.stream("stdout")
    try:
        subscriber = TarvelZMQDisplaySubscriber(shell)  # a terminal shell: no display publisher
        subscriber.start()
        context = zmq.Context()
        keys = channel_peer.read_keys(key_file(subscriber))
        socket = channel_peer.encrypted_publisher(context, subscriber.port, keys["server_key"])
        session = Session(key=keys["key"], signature_scheme="hmac-sha256")

        def send(data):
            session.send(socket, "display_data", {"data": data, "metadata": {}, "transient": {}},
                         ident=b"display_data")

        for _ in range(200):
            send({STDOUT: "end\n"})
            if arrived.wait(0.05):
                break
        arrived.clear()
        with recording.changed:
            del recording.log[:]
        send({STDOUT: "out\n", STDERR: "err\n"})
        send({STDOUT: "end\n"})
        got = arrived.wait(10)
        subscriber.stop()
        subscriber.join(10)
        socket.close()
        context.term()
    finally:
        sys.stdout = real_stdout
    log = list(recording.log)
    end = ("stdout", "write", "end\n")
    return [got, log[:log.index(end)] if end in log else log, subscriber.is_alive()]


def never_stopped():
    """A running subscriber and an idle one, kept until the process exits; their key files."""
    running = TarvelZMQDisplaySubscriber()
    running.start()
    idle = TarvelZMQDisplaySubscriber()
    KEPT.extend([running, idle])
    return [key_file(running), key_file(idle)]


def forked_child():
    """[a forked child's exit status, the parent's key file after the child
    exited, the key file after the parent's subscriber stopped]."""
    subscriber = TarvelZMQDisplaySubscriber()
    subscriber.start()
    path = key_file(subscriber)
    child = os.fork()
    if child == 0:
        sys.exit(0)  # an ordinary exit, with the interpreter's exit hooks
    _, status = os.waitpid(child, 0)
    after_child = os.path.exists(path)
    subscriber.stop()
    subscriber.join(10)
    return [os.waitstatus_to_exitcode(status), after_child, os.path.exists(path)]
