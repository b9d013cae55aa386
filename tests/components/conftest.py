"""Fixtures of the component tests: components, fresh interpreters, a kernel.

Executing a component touches the process's one shell, so every run that
needs a particular setting (a terminal shell, no shell, a notebook kernel)
happens in an interpreter of its own, which imports `notelet_probe` from
this folder.
"""
import contextlib
import os
import pathlib

import pytest

from tarvel_core.components import TarvelComponentNotelet
from tarvel_core.misc.models import TarvelComponentModel
from tests.harness import TERMINAL_PRELUDE, kept_for_the_module

# The debugger that a kernel host loads warns on standard error at start.
os.environ.setdefault("PYDEVD_DISABLE_FILE_VALIDATION", "1")

HERE = pathlib.Path(__file__).resolve().parent
PROBE = f"import sys\nsys.path.insert(0, {str(HERE)!r})\nimport notelet_probe\n"


@pytest.fixture
def make_component():
    """Components built from records, as the graph builds them."""

    def make(code="x = 1", identifier="c1", name="comp", metadata=None):
        record = TarvelComponentModel(id=identifier, name=name, code=code, metadata=metadata)
        return TarvelComponentNotelet(component=record)

    return make


@contextlib.contextmanager
def _component_logger_feeds(emit):
    """Hands each record the component class logs to `emit` until closed."""
    import logging

    from tarvel_core.common.info import APP_NAME

    handler = logging.Handler()
    handler.emit = emit
    logger = logging.getLogger(f"{APP_NAME}.TarvelComponentNotelet")
    logger.addHandler(handler)
    try:
        yield
    finally:
        logger.removeHandler(handler)


@pytest.fixture
def component_log():
    """The lines the component class logs while the test runs."""
    lines = []
    with _component_logger_feeds(lambda record: lines.append(record.getMessage())):
        yield lines


@pytest.fixture
def component_records():
    """The records the component class logs while the test runs."""
    records = []
    with _component_logger_feeds(records.append):
        yield records


@pytest.fixture(scope="module")
def terminal(tmp_path_factory):
    """An interpreter running a terminal IPython shell, kept for the module."""
    yield from kept_for_the_module(tmp_path_factory, "terminal", PROBE + TERMINAL_PRELUDE)


@pytest.fixture(scope="module")
def no_shell(tmp_path_factory):
    """An interpreter with no IPython shell, kept for the module."""
    yield from kept_for_the_module(tmp_path_factory, "no-shell", PROBE)


@pytest.fixture
def notebook(jupyter_kernel):
    """A real Jupyter kernel that can import the probe."""
    jupyter_kernel.run_ok(PROBE + "from notelet_probe import *\n")
    return jupyter_kernel
