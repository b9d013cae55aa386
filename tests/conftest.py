"""Fixtures shared by the whole suite: real kernels and fresh interpreters."""
import json
# multiprocessing registers its Connection reducer when this module loads; the
# forking pickler copies the registry at its own load, and the pickler tests
# compare with the registry a pool-using process has, whichever test runs first.
import multiprocessing.connection  # noqa: F401
import signal
import sys

import pytest

from tests.harness import TERMINAL_PRELUDE, Interpreter, child_env

KERNEL_READY_TIMEOUT = 60
CELL_TIMEOUT = 60


class KernelSession:
    """A real Jupyter kernel, started through jupyter_client, and its client."""

    def __init__(self, manager, client):
        self.manager = manager
        self.client = client

    def execute(self, code, timeout=CELL_TIMEOUT):
        """Run ``code``; return (shell reply content, IOPub messages of this request).

        Waits for the kernel's idle status of this request, so every message the
        cell caused on IOPub has arrived when this returns.
        """
        msg_id = self.client.execute(code)
        reply = self.client.get_shell_msg(timeout=timeout)
        while reply["parent_header"].get("msg_id") != msg_id:
            reply = self.client.get_shell_msg(timeout=timeout)
        messages = []
        while True:
            msg = self.client.get_iopub_msg(timeout=timeout)
            if msg["parent_header"].get("msg_id") != msg_id:
                continue
            if msg["msg_type"] == "status" and msg["content"]["execution_state"] == "idle":
                return reply["content"], messages
            messages.append(msg)

    def run_ok(self, code, timeout=CELL_TIMEOUT):
        """Run ``code`` and fail the test with the kernel's traceback if it raised."""
        reply, messages = self.execute(code, timeout)
        if reply["status"] != "ok":
            pytest.fail("kernel cell failed:\n" + "\n".join(reply.get("traceback", [])))
        return messages

    def value(self, expression, timeout=CELL_TIMEOUT):
        """Evaluate ``expression`` in the kernel and return it, passed through JSON."""
        messages = self.run_ok(
            "import json as _tarvel_json; print(_tarvel_json.dumps(" + expression + "))", timeout
        )
        text = "".join(
            m["content"]["text"]
            for m in messages
            if m["msg_type"] == "stream" and m["content"]["name"] == "stdout"
        )
        return json.loads(text)


@pytest.fixture
def sigint_raises():
    """SIGINT raises KeyboardInterrupt for the test, as in an interactive
    session: a suite started in the background by a script (``… &``)
    inherits SIGINT ignored, and Python then installs no handler for it."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


@pytest.fixture
def jupyter_kernel(tmp_path):
    """A real IPython kernel in its own process, as the notebook runs it."""
    from jupyter_client import KernelManager
    from jupyter_client.kernelspec import KernelSpecManager

    spec_dir = tmp_path / "kernels" / "tarvel-test"
    spec_dir.mkdir(parents=True)
    (spec_dir / "kernel.json").write_text(
        json.dumps(
            {
                "argv": [sys.executable, "-m", "ipykernel_launcher", "-f", "{connection_file}"],
                "display_name": "tarvel test",
                "language": "python",
            }
        )
    )
    workdir = tmp_path / "kernel-cwd"
    workdir.mkdir()
    ksm = KernelSpecManager(kernel_dirs=[str(tmp_path / "kernels")])
    manager = KernelManager(kernel_spec_manager=ksm, kernel_name="tarvel-test")
    # The kernel runs in another folder: a relative PYTHONPATH would lose the package.
    manager.start_kernel(cwd=str(workdir), env=child_env())
    client = manager.client()
    client.start_channels()
    try:
        client.wait_for_ready(timeout=KERNEL_READY_TIMEOUT)
        yield KernelSession(manager, client)
    finally:
        client.stop_channels()
        manager.shutdown_kernel(now=True)


@pytest.fixture
def fresh_interpreter(tmp_path):
    """Starts fresh interpreters for this test alone; each is closed at its end.

    ``fresh_interpreter(prelude="", terminal=False, **options)`` takes the
    options of `Interpreter`; ``terminal`` starts a terminal IPython shell
    (as ``shell``) first.
    """
    started = []

    def start(prelude="", *, terminal=False, **options):
        folder = tmp_path / f"interpreter-{len(started)}"
        interpreter = Interpreter(folder, (TERMINAL_PRELUDE if terminal else "") + prelude,
                                  **options)
        started.append(interpreter)
        return interpreter

    try:
        yield start
    finally:
        for interpreter in started:
            interpreter.close()
