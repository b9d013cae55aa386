"""Interpreters for the executor tests.

The shell singleton leaks across a process, so every setting the executor
meets (a terminal IPython shell, no shell at all) runs in an interpreter of
its own.  Starting one costs about a second, so a terminal-shell interpreter
is kept for a whole test module and fed one snippet per test.
"""
import json
import os
import pathlib
import select
import subprocess
import sys
import textwrap
import time

import pytest

HERE = pathlib.Path(__file__).resolve().parent
ANSWER_TIMEOUT = 60

# Runs in the child: executes each snippet it reads on stdin in one lasting
# global namespace and writes a JSON answer (the snippet's `result`, or the
# traceback) on its own pipe, apart from what the shell prints.
DRIVER = r"""
import json, os, sys, traceback
answers = os.fdopen(int(sys.argv[1]), "w")
sys.path.insert(0, sys.argv[2])
scope = {"__name__": "__probe__"}
for line in sys.stdin:
    scope.pop("result", None)
    try:
        exec(compile(json.loads(line), "<snippet>", "exec"), scope)
        answer = {"value": scope.get("result")}
    except BaseException:
        answer = {"error": traceback.format_exc()}
    answers.write(json.dumps(answer, default=repr) + "\n")
    answers.flush()
"""


class Interpreter:
    """A fresh interpreter that runs snippets of test code on request."""

    def __init__(self, workdir, prelude=""):
        workdir.mkdir(parents=True, exist_ok=True)
        self._output_path = workdir / "interpreter-output.txt"
        self._output = open(self._output_path, "w")
        read_end, write_end = os.pipe()
        # The child starts elsewhere: relative entries of PYTHONPATH (src in a
        # development tree) must point where they pointed here.
        env = dict(os.environ)
        if env.get("PYTHONPATH"):
            env["PYTHONPATH"] = os.pathsep.join(
                os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep)
            )
        self.proc = subprocess.Popen(
            [sys.executable, "-c", DRIVER, str(write_end), str(HERE)],
            stdin=subprocess.PIPE,
            stdout=self._output,
            stderr=subprocess.STDOUT,
            pass_fds=(write_end,),
            cwd=workdir,
            env=env,
            text=True,
        )
        os.close(write_end)
        self._answers = read_end
        self._pending = b""
        try:
            self.run("import probe\n" + textwrap.dedent(prelude))
        except BaseException:
            self.close()
            raise

    def output(self):
        """Everything the interpreter printed so far."""
        self._output.flush()
        return self._output_path.read_text()

    def _read_answer(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self._pending:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self._answers], [], [], max(left, 0))
            if not ready:
                pytest.fail(f"no answer within {timeout} s\n--- output\n{self.output()}")
            chunk = os.read(self._answers, 65536)
            if not chunk:
                pytest.fail(f"interpreter exited {self.proc.wait(5)}\n--- output\n{self.output()}")
            self._pending += chunk
        line, self._pending = self._pending.split(b"\n", 1)
        return json.loads(line)

    def run(self, code, timeout=ANSWER_TIMEOUT):
        """Run ``code``; return the value it left in ``result``.

        A snippet that raises fails the test with its traceback.
        """
        self.proc.stdin.write(json.dumps(textwrap.dedent(code)) + "\n")
        self.proc.stdin.flush()
        answer = self._read_answer(timeout)
        if "error" in answer:
            pytest.fail(answer["error"] + "\n--- output\n" + self.output()[-4000:])
        return answer["value"]

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=30)
        os.close(self._answers)
        self._output.close()


def kept_for_the_module(tmp_path_factory, name, prelude=""):
    """An interpreter for the whole test module, closed after its last test."""
    interpreter = Interpreter(tmp_path_factory.mktemp(name), prelude)
    try:
        yield interpreter
    finally:
        interpreter.close()


TERMINAL_PRELUDE = """
from IPython.terminal.interactiveshell import TerminalInteractiveShell
shell = TerminalInteractiveShell.instance()
"""


@pytest.fixture(scope="module")
def terminal(tmp_path_factory):
    """An interpreter running a terminal IPython shell, kept for the module."""
    yield from kept_for_the_module(tmp_path_factory, "terminal", TERMINAL_PRELUDE)


@pytest.fixture(scope="module")
def no_shell(tmp_path_factory):
    """An interpreter with no IPython shell, kept for the module.

    A private kernel host takes its shell away again when it closes, so the
    interpreter is back without a shell after every run.
    """
    yield from kept_for_the_module(tmp_path_factory, "no-shell")


OWNER_PRELUDE = """
from traitlets.config import Config
from IPython.terminal.interactiveshell import TerminalInteractiveShell
config = Config()
# The owner's cells are stored as a notebook stores them, in a history of
# this process alone.
config.HistoryManager.hist_file = ":memory:"
shell = TerminalInteractiveShell.instance(config=config)
"""


@pytest.fixture(scope="module")
def owner(tmp_path_factory):
    """A terminal shell whose owner stores its cells in history, kept for the module."""
    yield from kept_for_the_module(tmp_path_factory, "owner", OWNER_PRELUDE)
