"""Fixtures for output capture: fresh interpreters with and without a shell.

The capture manager patches process-wide objects and IPython's shell is a
process-wide singleton, so every case runs in an interpreter of its own.  The
code run there asserts what it can see directly and hands what the test
compares on its side to `report`; the test gets it once the interpreter has
ended, with everything the interpreter wrote.
"""
import textwrap

import pytest

# Shared by every snippet: what the cases use, and `report` for results.
PRELUDE = """
import io, json, logging, os, sys, threading
from tarvel_core.capture import TarvelCapturedIO, TarvelCaptureManager
from tarvel_core.capture.capture import tarvel_capture_output
from tarvel_core.misc.models import TarvelCapturedModel
from IPython import get_ipython

_reported = None

def report(value):
    global _reported
    _reported = value

def records(items):
    return [item.model_dump(exclude_defaults=True) for item in items]

# The text of the TypeError that action() raises; None when it raises none.
def refusal(action):
    try:
        action()
    except TypeError as exc:
        return str(exc)
    return None
"""


class Outcome:
    """What a snippet left behind: its reported value and what the
    interpreter wrote (`shown` on standard output, `stderr`), read once it
    has ended."""

    def __init__(self, interpreter):
        self.result = interpreter.run("result = _reported")
        status = interpreter.close()
        if status != 0:
            pytest.fail(f"interpreter exited {status}\n--- stderr\n{interpreter.errors()}")
        self.shown = interpreter.output()
        self.stderr = interpreter.errors()


SHELLS = {
    "no shell": False,
    "terminal shell": True,
}


@pytest.fixture(params=sorted(SHELLS))
def run_snippet(request, tmp_path, fresh_interpreter):
    """Run a snippet with no shell and again in a terminal IPython shell.

    The working directory is the test's own folder: the manager's logger
    opens its log file under it.
    """
    terminal = SHELLS[request.param]

    def run(code):
        interpreter = fresh_interpreter(PRELUDE, terminal=terminal, cwd=tmp_path)
        interpreter.run(textwrap.dedent(code))
        return Outcome(interpreter)

    run.shell = request.param
    return run


@pytest.fixture
def run_plain(tmp_path, fresh_interpreter):
    """Run a snippet in a fresh interpreter without any shell."""

    def run(code):
        interpreter = fresh_interpreter(PRELUDE, cwd=tmp_path)
        interpreter.run(textwrap.dedent(code))
        return Outcome(interpreter)

    return run


@pytest.fixture
def printed():
    """The records a capture makes of print(text): the text and the newline
    written after it, two writes held in one record."""

    def records(text, name="stdout"):
        return [{"type": "stream", "name": name, "text": text + "\n"}]

    return records
