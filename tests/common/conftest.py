"""Fixtures that keep the process-wide logging registry as each test found it."""
import logging

import pytest

from tarvel_core.common import mixins


def _app_loggers():
    """The application logger and every class logger below it, by name."""
    root = mixins.ROOT_LOGGER_NAME
    names = [n for n in logging.Logger.manager.loggerDict
             if n == root or n.startswith(root + ".")]
    return {n: logging.getLogger(n) for n in names}


@pytest.fixture
def logs_dir(tmp_path, monkeypatch):
    """Point the module's logs folder at a fresh path (not yet created)."""
    folder = tmp_path / ".tarvel-logs"
    monkeypatch.setattr(mixins, "FILE_LOGS_DIR", str(folder))
    monkeypatch.setattr(mixins, "_process_file_handler", None)
    return folder


@pytest.fixture(autouse=True)
def restore_app_loggers():
    """Undo what a test did to the application and class loggers.

    Loggers live for the whole process; handlers a test added are closed and
    removed, and level and propagation come back, so the next test starts
    from the state this one found.
    """
    before = {
        name: (list(lg.handlers), lg.level, lg.propagate) for name, lg in _app_loggers().items()
    }
    try:
        yield
    finally:
        for name, lg in _app_loggers().items():
            handlers, level, propagate = before.get(name, ([], logging.NOTSET, True))
            for handler in list(lg.handlers):
                if handler not in handlers:
                    lg.removeHandler(handler)
                    handler.close()
            for handler in handlers:
                if handler not in lg.handlers:
                    lg.addHandler(handler)
            lg.setLevel(level)
            lg.propagate = propagate
