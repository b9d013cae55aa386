"""A process whose component run is still going on a daemon thread when the
interpreter exits (the pipeline layer runs components on a thread of its
own) ends cleanly."""
import pathlib
import sys
import textwrap

import pytest

from tests.harness import run_checked

HERE = pathlib.Path(__file__).resolve().parent
EXIT_TIMEOUT = 60

# The cell tells the main thread that it runs, then never ends.
CHILD = """
import sys, threading
sys.path.insert(0, {here!r})
{shell}
import probe
started = threading.Event()

def run():
    probe.run({cell!r}, non_module_inputs={{"started": started}})

threading.Thread(target=run, daemon=True).start()
if not started.wait(timeout=30):
    sys.exit("the component never started")
"""

SHELLS = {
    "terminal-shell": "from IPython.terminal.interactiveshell import TerminalInteractiveShell\n"
    "TerminalInteractiveShell.instance()",
    "no-shell": "",
}

CELLS = {
    "busy": "started.set()\nwhile True:\n    pass",
    "sleeping": "import time\nstarted.set()\nwhile True:\n    time.sleep(0.001)",
}


@pytest.mark.parametrize("cell", list(CELLS))
@pytest.mark.parametrize("shell", list(SHELLS))
def test_exit_while_a_run_goes_on_in_a_daemon_thread(tmp_path, shell, cell):
    code = CHILD.format(here=str(HERE), shell=SHELLS[shell], cell=CELLS[cell])
    proc = run_checked([sys.executable, "-c", textwrap.dedent(code)], cwd=tmp_path,
                       timeout=EXIT_TIMEOUT)
    assert proc.returncode == 0, proc.stderr[-4000:]
