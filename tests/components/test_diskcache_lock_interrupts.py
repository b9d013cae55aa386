"""Interrupts at the moments a lock record is taken, held and left.

Each case delivers real SIGINTs to this process at named points of the
library's calls on component c1's stores: right after the record was added,
right before it is deleted, while the store is emptied under it, and between
the library's end of a transaction and its rollback.  Whatever the
interrupts, the caller sees one, none is reported as unraisable instead, no
transaction is begun again without end, and the record does not outlive the
operation: the next operation of the process goes ahead.
"""
import pathlib
import signal
import sqlite3
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import diskcache_helpers as helpers  # noqa: E402

from tarvel_core.components import notelet  # noqa: E402
from tarvel_core.contrib import diskcache  # noqa: E402
from tarvel_core.misc import TarvelSpoolmark  # noqa: E402

# More attempts than a bounded wait of the test's bounds makes: a loop
# that gets here retries without end.
RUNAWAY = 5000


class _Trap(sqlite3.Connection):
    """The stores' connections: interrupt before an armed statement, and
    stop a transaction that is begun again and again."""

    armed = set()
    begins = 0

    def execute(self, statement, *args):
        if statement in _Trap.armed:
            _Trap.armed.discard(statement)
            signal.raise_signal(signal.SIGINT)
        if statement == "BEGIN IMMEDIATE":
            _Trap.begins += 1
            if _Trap.begins > RUNAWAY:
                raise RuntimeError("a transaction was begun again without end")
        return super().execute(statement, *args)


@pytest.fixture
def traps(monkeypatch):
    """Arms SIGINTs before or after a call of the stores on the record of c1 (or on
    any key for `clear`), each once, and before a statement."""
    connect = sqlite3.connect

    def trapped_connect(database, *args, **kwargs):
        kwargs.setdefault("factory", _Trap)
        return connect(database, *args, **kwargs)

    monkeypatch.setattr(sqlite3, "connect", trapped_connect)
    monkeypatch.setattr(_Trap, "armed", set())
    monkeypatch.setattr(_Trap, "begins", 0)

    def arm(method, when, then_statement=None):
        original = getattr(diskcache.Cache, method)
        state = {"fired": False}

        def wrapper(self, *args, **kwargs):
            ours = method == "clear" or (args and args[0] == helpers.lock_key("c1"))
            fire = ours and not state["fired"]
            if fire:
                state["fired"] = True
                if then_statement:
                    _Trap.armed.add(then_statement)
                if when == "before":
                    signal.raise_signal(signal.SIGINT)
            result = original(self, *args, **kwargs)
            if fire and when == "after":
                signal.raise_signal(signal.SIGINT)
            return result

        monkeypatch.setattr(diskcache.Cache, method, wrapper)

    return arm


@pytest.fixture
def unraisable(monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reported.append(report))
    return reported


def interrupted(operation):
    """Run `operation`; the number of KeyboardInterrupts that reached us,
    an interrupt still pending included (a call lets it in)."""
    count = 0
    step = operation
    while True:
        try:
            step()
            return count
        except KeyboardInterrupt:
            count += 1
            step = _a_call


def _a_call():
    pass


# name: [(method, before/after, statement armed when it fires)]
POINTS = {
    "right after the record was added": [("add", "after", None)],
    "right before the record is deleted": [("delete", "before", None)],
    "while the store is emptied, and again before the deletion": [
        ("clear", "before", None), ("delete", "before", None)],
    "between the end of a transaction and its rollback": [("clear", "before", "ROLLBACK")],
}


@pytest.mark.parametrize("point", list(POINTS))
def test_no_record_outlives_an_interrupted_clear(tmp_path, traps, unraisable, monkeypatch, point):
    comp = helpers.succeeded(helpers.component())
    directory = tmp_path / "cache"
    comp.write_diskcache(str(directory))
    monkeypatch.setattr(notelet, "_DISKCACHE_LOCK_TIMEOUT", 2.0)
    for method, when, statement in POINTS[point]:
        traps(method, when, statement)

    assert interrupted(comp.clear_diskcache) >= 1
    assert not [r for r in unraisable if isinstance(r.exc_value, KeyboardInterrupt)]
    assert _Trap.begins < RUNAWAY

    # The traps have fired; the next operations of this process go ahead.
    comp.clear_diskcache()
    assert comp._spoolmark == TarvelSpoolmark.UNCACHED
    assert helpers.main_store(directory) == {}
    assert helpers.outputs_store(directory) == {}
    comp.write_diskcache(str(directory))
    assert comp.spoolmark == TarvelSpoolmark.CACHED
    assert helpers.lock_key("c1") not in helpers.main_store(directory)
