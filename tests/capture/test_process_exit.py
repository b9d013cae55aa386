"""A process that exits while another thread prints under capture.

CPython ends its daemon threads at exit by unwinding them from inside the
call that waits for the interpreter, a capturing write included; the process
must still end cleanly.
"""
import sys

import pytest

from tests.harness import run_checked

DAEMON_PRINTS_AT_EXIT = """
import sys, threading
from tarvel_core.capture import TarvelCaptureManager
m = TarvelCaptureManager({{"component_id": "c1"}})
m.wrap_methods([], send_to_front={send_to_front}, verbose={verbose})
printing = threading.Event()
def spam():
    while True:
        print("from a daemon thread")
        printing.set()
threading.Thread(target=spam, daemon=True).start()
assert printing.wait(30), "the daemon thread never printed"
"""


@pytest.mark.parametrize(
    "send_to_front, verbose", [(True, False), (False, True), (False, False)], ids=["shown", "logged", "held back"]
)
def test_exit_with_a_daemon_thread_printing_under_capture(tmp_path, send_to_front, verbose):
    code = DAEMON_PRINTS_AT_EXIT.format(send_to_front=send_to_front, verbose=verbose)
    # The end of a daemon thread lands at a random point of its loop: a few
    # exits in a row meet it inside the capturing write.
    for _ in range(3):
        proc = run_checked([sys.executable, "-c", code], cwd=tmp_path, timeout=60)
        assert proc.returncode == 0, proc.stderr[-4000:]
        assert "FATAL" not in proc.stderr
