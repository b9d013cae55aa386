"""Writing a component's disk cache: in line and in real writer processes.

Writer processes run with the fork and the spawn start methods; a writer in
the middle of a write is held by a value that waits (bounded) while it is
stored, so cancelling, killing and concurrent writers act on a real write.
"""
import copy
import multiprocessing
import multiprocessing.resource_tracker
import multiprocessing.spawn
import os
import pickle
import pathlib
import signal
import sqlite3
import sys
import threading
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import diskcache_helpers as helpers  # noqa: E402

from tarvel_core.components import notelet  # noqa: E402
from tarvel_core.misc import TarvelSpoolmark, TarvelStepmark  # noqa: E402

# Writers are stopped by an interrupt first: it must reach them however the
# suite was started.
pytestmark = pytest.mark.usefixtures("sigint_raises")

WAIT = helpers.WAIT
START_METHODS = ["fork", "spawn"]
# The results, and what a reader in another interpreter checks first.
RESULT_KEYS = {"status", "identifier", "code", "module_statements", "last_output", "captured",
               "outputs_summary", "written_by"}


@pytest.fixture(params=START_METHODS)
def start_method(request, monkeypatch):
    """Writer processes of the component start with this method."""
    context = multiprocessing.get_context(request.param)
    monkeypatch.setattr(notelet, "Process", context.Process)
    return context


@pytest.fixture
def bounded(monkeypatch):
    """Short bounds, so a wait that should not happen fails the test quickly."""
    monkeypatch.setattr(notelet, "_DISKCACHE_LOCK_TIMEOUT", 10.0)
    monkeypatch.setattr(notelet, "_DISKCACHE_STOP_TIMEOUT", 10.0)


def shown(capsys):
    """What the component showed (outside a kernel: on standard error)."""
    return capsys.readouterr().err


def join(comp):
    comp.join_diskcache_task(timeout=WAIT)


def stalled_writer(comp, context, directory, payload=7):
    """Start a background write of ``comp`` that stalls inside the store."""
    started, release = context.Event(), context.Event()
    comp._last_output = helpers.Stall(started, release, payload)
    process = comp.write_diskcache(str(directory), async_true=True)
    assert process is not None
    assert started.wait(WAIT), "the writer never reached the stalling value"
    return process, release


# ---------------------------------------------------------------- success


def test_in_line_write_stores_every_key_and_variable(tmp_path):
    comp = helpers.succeeded(helpers.component())
    assert comp.write_diskcache(str(tmp_path)) is None
    assert comp.spoolmark == TarvelSpoolmark.CACHED
    assert comp.diskcache_dir == str(tmp_path)
    stored = helpers.main_store(tmp_path)
    assert set(stored) == RESULT_KEYS  # no lock record is left behind
    assert stored["status"] == TarvelSpoolmark.CACHED
    assert (stored["identifier"], stored["code"]) == ("c1", "x = 1")
    assert stored["module_statements"] == {"json": "import json"}
    assert stored["last_output"] == 42
    assert [item.text for item in stored["captured"]] == ["hello\n"]
    assert helpers.outputs_store(tmp_path) == {"a": 1, "b": [1, 2, 3]}
    # While CACHED the results come from the directory.
    comp.clear_memory_cache()
    assert comp.last_output == 42
    assert comp.non_module_outputs == {"a": 1, "b": [1, 2, 3]}


def test_background_write(tmp_path, start_method):
    comp = helpers.succeeded(helpers.component())
    process = comp.write_diskcache(str(tmp_path), async_true=True)
    assert process.name == "TarvelComponentNotelet-c1-diskcache"
    assert comp.spoolmark == TarvelSpoolmark.UPDATING
    join(comp)
    assert comp._diskcache_task is None
    assert comp.spoolmark == TarvelSpoolmark.CACHED
    assert helpers.main_store(tmp_path)["status"] == TarvelSpoolmark.CACHED
    assert helpers.outputs_store(tmp_path) == {"a": 1, "b": [1, 2, 3]}
    # The writer's own copy of the component, dropped in the writer, left
    # the directory alone.
    assert (tmp_path / "cache.db").exists()


def test_a_written_directory_is_its_databases_and_value_files(tmp_path, start_method):
    directory, copied = tmp_path / "cache", tmp_path / "copied"
    comp = helpers.succeeded(helpers.component())
    for run in range(10):
        helpers.succeeded(comp, outputs={"a": run, "blob": os.urandom(3000)}, last_output=run)
        comp.write_diskcache(str(directory), async_true=bool(run % 2))
        join(comp)
        if run == 4:
            comp.clear_diskcache()
    assert comp.spoolmark == TarvelSpoolmark.CACHED
    files = [p for p in directory.rglob("*") if p.is_file()]
    assert sorted(str(p.relative_to(directory)) for p in files if p.suffix != ".val") == [
        "cache.db", os.path.join("non_module_outputs", "cache.db")]
    # The size follows the content (a few kB), not the number of writes.
    assert sum(p.stat().st_size for p in files) < 200_000
    # The databases alone hold every entry.
    for db in ["cache.db", os.path.join("non_module_outputs", "cache.db")]:
        (copied / db).parent.mkdir(parents=True, exist_ok=True)
        (copied / db).write_bytes((directory / db).read_bytes())
    assert helpers.main_store(copied)["last_output"] == 9
    assert set(helpers.outputs_store(copied)) == {"a", "blob"}


@pytest.mark.parametrize(
    "switch, status",
    [(False, TarvelStepmark.SUCCESSFUL), (True, TarvelStepmark.FAILED),
     (True, TarvelStepmark.INVALID)],
)
def test_write_is_refused_without_switch_or_success(tmp_path, component_log, switch, status):
    comp = helpers.succeeded(helpers.component(diskcache_on=switch))
    comp._status = status
    target = tmp_path / "cache"
    assert comp.write_diskcache(str(target), async_true=True) is None
    assert (comp._diskcache_dir, comp._spoolmark, comp._diskcache_task) == (
        None, TarvelSpoolmark.UNCACHED, None)
    assert not target.exists()
    reason = "its disk cache is switched off" if not switch else "it holds no successful run"
    assert component_log == [
        f"Component 'prep' (c1) did not write its disk cache to '{target}': {reason}."]


@pytest.mark.parametrize("switch", [True, False])
def test_cache_dir_must_be_text(tmp_path, switch):
    comp = helpers.succeeded(helpers.component(diskcache_on=switch))
    with pytest.raises(TypeError, match="cache_dir"):
        comp.write_diskcache(tmp_path)
    with pytest.raises(TypeError, match="cache_dir"):
        comp._write_diskcache(cache_dir=None)


def test_outputs_of_an_earlier_run_are_not_offered(tmp_path):
    comp = helpers.succeeded(helpers.component(), outputs={"old": 1, "kept": 2})
    comp.write_diskcache(str(tmp_path))
    helpers.succeeded(comp, outputs={"kept": 3})
    comp.write_diskcache(str(tmp_path))
    assert helpers.outputs_store(tmp_path) == {"kept": 3}


def test_component_without_outputs_is_written_completely(tmp_path):
    comp = helpers.succeeded(helpers.component())
    comp._non_module_outputs = None
    comp._in_and_out.outputs = []
    comp.write_diskcache(str(tmp_path))
    assert helpers.main_store(tmp_path)["status"] == TarvelSpoolmark.CACHED
    assert helpers.outputs_store(tmp_path) == {}


# ---------------------------------------------------------------- failures

# (what the component holds, how a write of it ends)
UNSTORABLE = {
    "last output, pickle error": (dict(last_output=helpers.UNPICKLABLE), "cached"),
    "last output, TypeError": (dict(last_output=helpers.unpicklable_generator()), "failed"),
    "variable, pickle error": (
        dict(outputs={"a": 1, "f": helpers.UNPICKLABLE, "z": 2}), "failed"),
    "variable, TypeError": (dict(outputs={"a": 1, "g": helpers.unpicklable_generator()}), "failed"),
    # A name with a lone surrogate: the database holds no such text.
    "variable, name not storable": (
        dict(outputs={"a": 1, "\udc80": b"x" * 100_000, "z": 2}), "failed"),
}


@pytest.mark.parametrize("case", list(UNSTORABLE))
def test_unstorable_values_in_line(tmp_path, capsys, case):
    held, outcome = UNSTORABLE[case]
    comp = helpers.succeeded(helpers.component(), **held)
    message = helpers.MESSAGE.format("prep")
    if outcome == "cached":
        comp.write_diskcache(str(tmp_path))
        assert comp.spoolmark == TarvelSpoolmark.CACHED
        assert helpers.main_store(tmp_path)["last_output"] is None
        return
    with pytest.raises(TypeError) as raised:
        comp.write_diskcache(str(tmp_path))
    assert comp._spoolmark == TarvelSpoolmark.FAILED
    assert helpers.main_store(tmp_path) == {"status": TarvelSpoolmark.FAILED, "_error_msg": message}
    if case in ("variable, pickle error", "variable, name not storable"):
        # The error carries the message, and every storable variable is kept.
        assert str(raised.value) == message
        assert helpers.outputs_store(tmp_path) == {"a": 1, "z": 2}
        # No value file is left for the variable that was not stored.
        assert helpers.value_files(tmp_path / "non_module_outputs") == []
    if case == "variable, name not storable":
        assert "the name of the variable '\\udc80' cannot be stored" in str(raised.value.__cause__)
    assert shown(capsys) == ""


@pytest.mark.parametrize("case", ["variable, pickle error", "variable, name not storable"])
def test_unstorable_variable_in_background(tmp_path, capsys, start_method, case):
    held, _ = UNSTORABLE[case]
    comp = helpers.succeeded(helpers.component(), **held)
    comp.write_diskcache(str(tmp_path), async_true=True)
    join(comp)
    message = helpers.MESSAGE.format("prep")
    assert comp.spoolmark == TarvelSpoolmark.FAILED
    assert helpers.main_store(tmp_path) == {"status": TarvelSpoolmark.FAILED, "_error_msg": message}
    assert shown(capsys).count(message) == 1


def test_writer_that_cannot_start(tmp_path, capsys, monkeypatch):
    # A spawning start serialises the component; a lock cannot be.
    monkeypatch.setattr(notelet, "Process", multiprocessing.get_context("spawn").Process)
    comp = helpers.succeeded(helpers.component(), outputs={"lock": threading.Lock()})
    assert comp.write_diskcache(str(tmp_path), async_true=True) is None
    message = helpers.MESSAGE.format("prep")
    assert comp._diskcache_task is None
    assert comp.spoolmark == TarvelSpoolmark.FAILED
    assert helpers.main_store(tmp_path) == {"status": TarvelSpoolmark.FAILED, "_error_msg": message}
    assert shown(capsys).count(message) == 1


@pytest.fixture
def spawned_by(monkeypatch):
    """Writer processes spawned by the given program in place of the
    interpreter (the start method's executable is put back after)."""
    context = multiprocessing.get_context("spawn")
    monkeypatch.setattr(notelet, "Process", context.Process)
    before = multiprocessing.spawn.get_executable()
    # The resource tracker the start needs runs the interpreter itself.
    multiprocessing.resource_tracker.ensure_running()
    try:
        yield context.set_executable
    finally:
        context.set_executable(before)


@pytest.mark.parametrize("writer", ["dies at once", "never reads"])
def test_a_writer_that_never_takes_its_start_data_fails_the_start_within_the_bound(
        tmp_path, capsys, monkeypatch, spawned_by, writer):
    program = "/bin/false"
    if writer == "never reads":
        program = tmp_path / "stalls"
        program.write_text("#!/bin/sh\nexec sleep 60\n")
        program.chmod(0o755)
        monkeypatch.setattr(notelet, "_DISKCACHE_LOCK_TIMEOUT", 0.5)
    spawned_by(str(program))
    # Far more start data than a pipe holds.
    comp = helpers.succeeded(helpers.component(), outputs={"big": os.urandom(8 << 20)})
    directory = tmp_path / "cache"
    started = time.monotonic()
    assert comp.write_diskcache(str(directory), async_true=True) is None
    assert time.monotonic() - started < WAIT / 2
    assert comp._diskcache_task is None
    assert comp.spoolmark == TarvelSpoolmark.FAILED
    stored = helpers.main_store(directory)
    assert stored["status"] == TarvelSpoolmark.FAILED
    assert "the disk-cache writer of the component 'prep' ended before it started" in (
        stored["_error_msg"])
    assert shown(capsys).count(stored["_error_msg"]) == 1


def test_store_that_cannot_be_opened(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("not a directory")
    comp = helpers.succeeded(helpers.component())
    with pytest.raises(OSError):
        comp.write_diskcache(str(blocker / "cache"))
    assert comp._spoolmark == TarvelSpoolmark.FAILED
    assert blocker.read_text() == "not a directory"


@pytest.mark.parametrize("background", [False, True], ids=["in line", "background"])
def test_a_store_whose_database_has_no_table_yet_is_written(tmp_path, background):
    # As another process leaves it the moment it has made the database file.
    directory = tmp_path / "cache"
    directory.mkdir()
    sqlite3.connect(directory / "cache.db").close()
    comp = helpers.succeeded(helpers.component())
    comp.write_diskcache(str(directory), async_true=background)
    join(comp)
    assert comp.spoolmark == TarvelSpoolmark.CACHED
    assert helpers.main_store(directory)["status"] == TarvelSpoolmark.CACHED


# ---------------------------------------------------------------- supervision


@pytest.mark.parametrize("operation", ["join", "cancel"])
def test_no_writer_to_wait_for(tmp_path, operation):
    comp = helpers.succeeded(helpers.component())
    comp.write_diskcache(str(tmp_path))
    assert getattr(comp, f"{operation}_diskcache_task")() is None
    assert comp.spoolmark == TarvelSpoolmark.CACHED


def test_cancel_interrupts_a_writer_in_the_middle_of_a_write(tmp_path, capsys, start_method, bounded):
    comp = helpers.succeeded(helpers.component())
    process, _ = stalled_writer(comp, start_method, tmp_path)
    pid = process.pid
    comp.cancel_diskcache_task()
    assert comp._diskcache_task is None
    assert not os.path.exists(f"/proc/{pid}")  # ended and reaped
    assert comp.spoolmark == TarvelSpoolmark.FAILED
    assert helpers.main_store(tmp_path) == {"status": TarvelSpoolmark.FAILED}
    assert shown(capsys) == ""


def test_cancel_after_the_writer_finished(tmp_path, start_method):
    comp = helpers.succeeded(helpers.component())
    process = comp.write_diskcache(str(tmp_path), async_true=True)
    process.join(WAIT)
    assert process.exitcode == 0
    comp.cancel_diskcache_task()
    assert comp.spoolmark == TarvelSpoolmark.CACHED


def test_join_that_runs_out_says_so_and_can_be_repeated(tmp_path):
    context = multiprocessing.get_context("fork")
    comp = helpers.succeeded(helpers.component())
    process, release = stalled_writer(comp, context, tmp_path, payload=5)
    with pytest.raises(TimeoutError, match="still running after"):
        comp.join_diskcache_task(timeout=0.2)
    assert comp._diskcache_task is process
    assert comp.spoolmark == TarvelSpoolmark.UPDATING
    release.set()
    join(comp)
    assert comp.spoolmark == TarvelSpoolmark.CACHED
    assert helpers.main_store(tmp_path)["last_output"] == 5


@pytest.mark.parametrize(
    "take", [copy.copy, copy.deepcopy, lambda comp: pickle.loads(pickle.dumps(comp))],
    ids=["copy", "deepcopy", "pickle"])
def test_a_copy_taken_while_a_writer_runs_is_usable_whatever_the_writer_does(
        tmp_path, monkeypatch, take):
    monkeypatch.setattr(notelet, "Process", multiprocessing.get_context("fork").Process)
    comp = helpers.succeeded(helpers.component())
    # The writer waits for the record another process holds.
    with helpers.locked_by_another_process(tmp_path):
        process = comp.write_diskcache(str(tmp_path), async_true=True)
        twin = take(comp)
        assert comp._diskcache_task is process and twin._diskcache_task is None
    join(comp)
    assert comp.spoolmark == TarvelSpoolmark.CACHED
    twin.join_diskcache_task(timeout=WAIT)
    twin.cancel_diskcache_task()
    twin.clear_diskcache()
    assert helpers.main_store(tmp_path) == {}
    helpers.succeeded(twin, last_output=9)
    assert twin.write_diskcache(str(tmp_path), async_true=True) is not None
    join(twin)
    assert twin.spoolmark == TarvelSpoolmark.CACHED
    assert helpers.main_store(tmp_path)["last_output"] == 9


@pytest.mark.parametrize(
    "timeout, error",
    [(True, TypeError), ("1", TypeError), (1j, TypeError), (float("nan"), ValueError),
     (-1, ValueError), (-0.5, ValueError), (-(2**1100), ValueError)],
    ids=["bool", "text", "complex", "nan", "negative int", "negative float", "huge negative"])
def test_join_time_out_must_be_a_non_negative_number(tmp_path, timeout, error):
    context = multiprocessing.get_context("fork")
    comp = helpers.succeeded(helpers.component())
    process, release = stalled_writer(comp, context, tmp_path)
    with pytest.raises(error, match="timeout must be None or a non-negative number"):
        comp.join_diskcache_task(timeout=timeout)
    assert comp._diskcache_task is process
    release.set()
    join(comp)
    assert comp.spoolmark == TarvelSpoolmark.CACHED


@pytest.mark.parametrize("timeout", [float("inf"), 2**1100, 10**6, 1e300],
                         ids=["inf", "huge int", "large int", "huge float"])
def test_join_with_a_time_out_beyond_any_wait_waits_without_limit(tmp_path, timeout):
    context = multiprocessing.get_context("fork")
    comp = helpers.succeeded(helpers.component())
    process, release = stalled_writer(comp, context, tmp_path, payload=5)
    # Let go while the join waits (the join's outcome does not hang on when).
    threading.Timer(0.2, release.set).start()
    comp.join_diskcache_task(timeout=timeout)
    assert comp.spoolmark == TarvelSpoolmark.CACHED
    assert helpers.main_store(tmp_path)["last_output"] == 5


@pytest.mark.parametrize("then", ["join, write, clear", "write", "clear"])
def test_killed_writer_blocks_nothing(tmp_path, start_method, bounded, then):
    comp = helpers.succeeded(helpers.component())
    process, _ = stalled_writer(comp, start_method, tmp_path)
    os.kill(process.pid, signal.SIGKILL)
    process.join(WAIT)
    assert process.exitcode == -signal.SIGKILL
    # The killed writer still holds the main store's record.
    assert helpers.lock_key("c1") in helpers.main_store(tmp_path)
    steps = then.split(", ")
    if "join" in steps:
        comp.join_diskcache_task(timeout=WAIT)
        # Nobody is writing any more: the interrupted write counts as failed.
        assert comp.spoolmark == TarvelSpoolmark.FAILED
        assert helpers.main_store(tmp_path) == {"status": TarvelSpoolmark.FAILED}
    if "write" in steps:
        comp._last_output = 1
        comp.write_diskcache(str(tmp_path))
        assert comp.spoolmark == TarvelSpoolmark.CACHED
        assert set(helpers.main_store(tmp_path)) == RESULT_KEYS
    if "clear" in steps:
        comp.clear_diskcache()
        assert comp.spoolmark == TarvelSpoolmark.UNCACHED
        assert helpers.main_store(tmp_path) == {}
        assert helpers.outputs_store(tmp_path) == {}
    assert comp._diskcache_task is None


@pytest.mark.parametrize("new", ["write", "clear"])
def test_new_write_or_clear_stops_the_running_writer(tmp_path, bounded, new):
    context = multiprocessing.get_context("fork")
    comp = helpers.succeeded(helpers.component())
    process, _ = stalled_writer(comp, context, tmp_path)
    if new == "write":
        comp._last_output = "newer"
        comp.write_diskcache(str(tmp_path))
        assert helpers.main_store(tmp_path)["last_output"] == "newer"
        assert comp.spoolmark == TarvelSpoolmark.CACHED
    else:
        comp.clear_diskcache()
        assert helpers.main_store(tmp_path) == {}
    assert comp._diskcache_task is None
    with pytest.raises(ValueError):
        process.is_alive()  # closed: it was stopped and reaped


class _Unkillable(multiprocessing.get_context("fork").Process):
    """A writer that neither an interrupt nor SIGKILL ends within the stop
    bound, as one held in uninterruptible I/O on a hung file system: it
    ignores SIGINT, and the kill never lands."""

    def run(self):
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        super().run()

    def kill(self):
        pass


@pytest.mark.parametrize("stop", ["cancel", "write", "clear"])
def test_a_writer_that_outlives_its_kill_is_reported_and_kept(tmp_path, monkeypatch, stop):
    monkeypatch.setattr(notelet, "Process", _Unkillable)
    monkeypatch.setattr(notelet, "_DISKCACHE_STOP_TIMEOUT", 0.2)
    comp = helpers.succeeded(helpers.component())
    process, release = stalled_writer(comp, multiprocessing.get_context("fork"), tmp_path)
    try:
        with pytest.raises(TimeoutError) as raised:
            getattr(comp, {"cancel": "cancel_diskcache_task", "write": "write_diskcache",
                           "clear": "clear_diskcache"}[stop])(
                *([str(tmp_path)] if stop == "write" else []))
        assert str(raised.value) == (
            f"the disk-cache writer '{process.name}' (process {process.pid}) did not end "
            "within 0.2 seconds of being killed")
        # Nothing was given up: the writer is still the component's, and its
        # write goes on under its record.
        assert comp._diskcache_task is process and process.is_alive()
        assert helpers.main_store(tmp_path)["status"] == TarvelSpoolmark.UPDATING
    finally:
        release.set()
    join(comp)
    assert comp._diskcache_task is None
    assert comp.spoolmark == TarvelSpoolmark.CACHED
    assert helpers.main_store(tmp_path)["last_output"] == 7


class _ReapedElsewhere(multiprocessing.get_context("fork").Process):
    """A writer that another thread of the process reaps while the component
    waits for it, as multiprocessing's exit handler does with every child it
    finds running, and whose exit status that thread never records."""

    def join(self, timeout=None):
        try:
            os.waitpid(self.pid, 0)
        except ChildProcessError:
            pass  # reaped on an earlier wait
        super().join(timeout)


@pytest.mark.parametrize("stop", ["cancel", "write", "clear", "join"])
def test_a_writer_reaped_by_another_thread_counts_as_ended(tmp_path, monkeypatch, stop):
    monkeypatch.setattr(notelet, "Process", _ReapedElsewhere)
    monkeypatch.setattr(notelet, "_DISKCACHE_STOP_TIMEOUT", 0.2)
    comp = helpers.succeeded(helpers.component())
    process, release = stalled_writer(comp, multiprocessing.get_context("fork"), tmp_path)
    if stop == "join":
        release.set()
        join(comp)
    else:
        comp._last_output = "newer"  # what a new write stores in line
        getattr(comp, {"cancel": "cancel_diskcache_task", "write": "write_diskcache",
                       "clear": "clear_diskcache"}[stop])(
            *([str(tmp_path)] if stop == "write" else []))
    assert comp._diskcache_task is None
    assert not os.path.exists(f"/proc/{process.pid}")
    # Its exit status unknown, its write is not taken for a finished one.
    expected = {"cancel": TarvelSpoolmark.FAILED, "write": TarvelSpoolmark.CACHED,
                "clear": TarvelSpoolmark.UNCACHED, "join": TarvelSpoolmark.FAILED}[stop]
    assert comp.spoolmark == expected


def test_live_holder_is_waited_for_within_the_bound(tmp_path, monkeypatch):
    context = multiprocessing.get_context("fork")
    writer = helpers.succeeded(helpers.component())
    process, release = stalled_writer(writer, context, tmp_path)
    # Another component of the same id (as in another session) meets the
    # record of the running writer.
    other = helpers.succeeded(helpers.component())
    monkeypatch.setattr(notelet, "_DISKCACHE_LOCK_TIMEOUT", 0.3)
    with pytest.raises(TimeoutError, match=f"locked by process {process.pid}"):
        other.write_diskcache(str(tmp_path))
    release.set()
    join(writer)
    assert writer.spoolmark == TarvelSpoolmark.CACHED


def test_two_components_write_two_directories_at_once(tmp_path, start_method, bounded):
    comps = []
    for identifier in ("first", "second"):
        comp = helpers.succeeded(helpers.component(identifier=identifier),
                                 outputs={f"{identifier}_value": identifier})
        stalled_writer(comp, start_method, tmp_path / identifier)
        comps.append(comp)
    # Both writers are inside a write at this point.
    assert all(comp._diskcache_task.is_alive() for comp in comps)
    for comp in comps:
        comp._last_output.release.set()
    for identifier, comp in zip(("first", "second"), comps):
        join(comp)
        assert comp.spoolmark == TarvelSpoolmark.CACHED
        stored = helpers.main_store(tmp_path / identifier)
        assert stored["identifier"] == identifier
        assert helpers.outputs_store(tmp_path / identifier) == {f"{identifier}_value": identifier}


