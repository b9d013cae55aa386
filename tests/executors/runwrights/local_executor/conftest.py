"""Interpreters for the executor tests.

The shell singleton leaks across a process, so every setting the executor
meets (a terminal IPython shell, no shell at all) runs in an interpreter of
its own.  Starting one costs about a second, so a terminal-shell interpreter
is kept for a whole test module and fed one snippet per test.
"""
import pathlib

import pytest

from tests.harness import TERMINAL_PRELUDE, kept_for_the_module

HERE = pathlib.Path(__file__).resolve().parent


def kept_with_the_probe(tmp_path_factory, name, prelude=""):
    """An interpreter for the whole test module that has imported `probe`."""
    yield from kept_for_the_module(tmp_path_factory, name, "import probe\n" + prelude,
                                   path=[HERE])


@pytest.fixture(scope="module")
def terminal(tmp_path_factory):
    """An interpreter running a terminal IPython shell, kept for the module."""
    yield from kept_with_the_probe(tmp_path_factory, "terminal", TERMINAL_PRELUDE)


@pytest.fixture(scope="module")
def no_shell(tmp_path_factory):
    """An interpreter with no IPython shell, kept for the module.

    A private kernel host takes its shell away again when it closes, so the
    interpreter is back without a shell after every run.
    """
    yield from kept_with_the_probe(tmp_path_factory, "no-shell")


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
    yield from kept_with_the_probe(tmp_path_factory, "owner", OWNER_PRELUDE)
