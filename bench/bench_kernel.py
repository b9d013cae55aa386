"""Kernel host and display relay: what they cost next to the bare operations.

- one open + close of a TarvelIPythonKernel, against constructing a bare
  IPython InteractiveShell;
- one display message from a host's shell to a TarvelZMQDisplaySubscriber
  (publish in the shell, relayed to the subscriber's stream), against one
  message through a bare ZeroMQ PUB/SUB pair on the loopback interface.

A host makes the process's shell singleton and a bare shell changes
process-wide state too, so each side is measured in a fresh interpreter of
its own (this file, run with --measure); every figure is a best of N.
"""
import json
import os
import subprocess
import sys
import threading
import time

OPEN_CLOSE_ROUNDS = 15
SHELL_ROUNDS = 15
MESSAGE_ROUNDS = 300
WAIT = 10


def best(rounds, operation):
    """The shortest of `rounds` timings of `operation()` (seconds)."""
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        operation()
        times.append(time.perf_counter() - start)
    return min(times)


def measure_bare_shell():
    from IPython.core.interactiveshell import InteractiveShell

    return {"bare_shell": best(SHELL_ROUNDS, InteractiveShell)}


def measure_bare_pubsub():
    import zmq

    ctx = zmq.Context()
    sub = ctx.socket(zmq.SUB)
    port = sub.bind_to_random_port("tcp://127.0.0.1")
    sub.setsockopt_string(zmq.SUBSCRIBE, "")
    pub = ctx.socket(zmq.PUB)
    pub.connect(f"tcp://127.0.0.1:{port}")
    frames = [b"display_data", b"<IDS|MSG>", b"0" * 64, b"{}", b"{}", b"{}",
              json.dumps({"data": {"application/vnd.jupyter.stdout": "x\n"},
                          "metadata": {}, "transient": {}}).encode()]
    # Until the subscription has reached the PUB, messages go nowhere.
    for _ in range(WAIT * 20):
        pub.send_multipart(frames)
        if sub.poll(50):
            break
    while sub.poll(50):
        sub.recv_multipart()

    def one():
        pub.send_multipart(frames)
        sub.recv_multipart()

    seconds = best(MESSAGE_ROUNDS, one)
    pub.close()
    sub.close()
    ctx.term()
    return {"bare_pubsub": seconds}


def measure_host():
    from tarvel_core.executors.ipython_kernel import TarvelIPythonKernel
    from tarvel_core.misc.relaytap import TarvelZMQDisplaySubscriber

    host = TarvelIPythonKernel()

    def open_close():
        host.open()
        host.close()

    open_close_seconds = best(OPEN_CLOSE_ROUNDS, open_close)

    arrived = threading.Event()

    class Arrivals:
        def write(self, text):
            arrived.set()

        def flush(self):
            pass

    real_stdout, sys.stdout = sys.stdout, Arrivals()
    subscriber = TarvelZMQDisplaySubscriber()
    subscriber.start()
    try:
        host.open(bind_display_sub_port=subscriber.port)
        publish = host.ipython_shell.display_pub.publish
        data = {"application/vnd.jupyter.stdout": "x\n"}
        for _ in range(WAIT * 20):
            publish(data)
            if arrived.wait(0.05):
                break
        while arrived.wait(0.1):  # copies of the first messages still on their way
            arrived.clear()

        def one():
            publish(data)
            if not arrived.wait(WAIT):
                raise RuntimeError("the display never arrived")
            arrived.clear()

        display_seconds = best(MESSAGE_ROUNDS, one)
        host.close()
    finally:
        subscriber.stop()
        subscriber.join(WAIT)
        sys.stdout = real_stdout
    return {"open_close": open_close_seconds, "display": display_seconds}


MEASURES = {"bare_shell": measure_bare_shell, "bare_pubsub": measure_bare_pubsub,
            "host": measure_host}


def measured(name):
    """Run one measure in a fresh interpreter; its timings."""
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--measure", name],
                          capture_output=True, text=True, timeout=300, check=False)
    if proc.returncode != 0:
        raise RuntimeError(f"measure {name} failed:\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def run():
    timings = {}
    for name in MEASURES:
        timings.update(measured(name))
    return [
        ("kernel host open + close / bare InteractiveShell()",
         timings["open_close"] / timings["bare_shell"]),
        ("display publish -> subscriber relay / bare PUB->SUB message",
         timings["display"] / timings["bare_pubsub"]),
    ]


if __name__ == "__main__":
    if sys.argv[1:2] == ["--measure"]:
        print(json.dumps(MEASURES[sys.argv[2]]()))
    else:
        from _timing import print_rows
        print_rows(run())
