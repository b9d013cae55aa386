"""Fixtures for output capture: fresh interpreters with and without a shell.

The capture manager patches process-wide objects and IPython's shell is a
process-wide singleton, so every case runs in an interpreter of its own.  The
code run there asserts what it can see directly and prints a JSON line (after
the marker below) for what the test compares on its side.
"""
import json
import os
import textwrap

import pytest

from tests.conftest import run_ipython, run_python

RESULT_MARKER = "@@result@@"

# Shared by every snippet: what the cases use, and `report` for results.
PRELUDE = f"""
import io, json, logging, os, sys, threading
from tarvel_core.capture import TarvelCapturedIO, TarvelCaptureManager
from tarvel_core.capture.capture import tarvel_capture_output
from tarvel_core.misc.models import TarvelCapturedModel
from IPython import get_ipython

def report(value):
    sys.__stdout__.write({RESULT_MARKER!r} + json.dumps(value) + "\\n")
    sys.__stdout__.flush()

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
    """What a snippet left behind: its reported value and its raw streams."""

    def __init__(self, proc):
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        # The marker may follow text the snippet wrote without a newline.
        self.result = None
        self.shown = ""
        for line in proc.stdout.splitlines(keepends=True):
            before, marker, after = line.partition(RESULT_MARKER)
            self.shown += before if marker else line
            if marker:
                self.result = json.loads(after)


@pytest.fixture(autouse=True)
def absolute_pythonpath(monkeypatch):
    """Child interpreters run in the test's folder: a relative PYTHONPATH
    (such as src of an in-place build) must not lose its meaning there."""
    entries = [e for e in os.environ.get("PYTHONPATH", "").split(os.pathsep) if e]
    if entries:
        monkeypatch.setenv("PYTHONPATH", os.pathsep.join(os.path.abspath(e) for e in entries))


SHELLS = {
    "no shell": run_python,
    "terminal shell": run_ipython,
}


@pytest.fixture(params=sorted(SHELLS))
def run_snippet(request, tmp_path):
    """Run a snippet with no shell and again in a terminal IPython shell.

    The working directory is the test's own folder: the manager's logger
    opens its log file under it.
    """
    runner = SHELLS[request.param]

    def run(code):
        return Outcome(runner(PRELUDE + textwrap.dedent(code), cwd=str(tmp_path)))

    run.shell = request.param
    return run


@pytest.fixture
def run_plain(tmp_path):
    """Run a snippet in a fresh interpreter without any shell."""

    def run(code):
        return Outcome(run_python(PRELUDE + textwrap.dedent(code), cwd=str(tmp_path)))

    return run


@pytest.fixture
def printed():
    """The records a capture makes of print(text): the text, then the
    newline, each a write of its own."""

    def records(text, name="stdout"):
        return [
            {"type": "stream", "name": name, "text": text},
            {"type": "stream", "name": name, "text": "\n"},
        ]

    return records
