"""A component never answers a result of another run or another component
from its disk cache: real writer processes that die early, lock records of
live holders, two ids on one directory, rewrites after an adoption, and
directories removed or emptied behind the component's back."""
import multiprocessing
import os
import pathlib
import signal
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import diskcache_helpers as helpers  # noqa: E402

from tarvel_core.components import notelet  # noqa: E402
from tarvel_core.contrib import diskcache  # noqa: E402
from tarvel_core.misc import TarvelSpoolmark, TarvelStepmark  # noqa: E402

WAIT = helpers.WAIT


@pytest.fixture
def earlier(tmp_path):
    """A component whose directory holds the cache of an earlier run ("old"),
    now holding a newer result ("new") in memory: its new run's clear did not
    happen, as when it timed out."""
    comp = helpers.succeeded(helpers.component(), last_output="old", outputs={"v": "old"})
    comp.write_diskcache(str(tmp_path))
    assert comp.spoolmark == TarvelSpoolmark.CACHED
    helpers.succeeded(comp, last_output="new", outputs={"v": "new"})
    return comp, tmp_path


def _cannot_rebuild(comp, directory, monkeypatch):
    monkeypatch.setattr(notelet, "Process", multiprocessing.get_context("spawn").Process)
    helpers.succeeded(comp, last_output=comp._last_output,
                      outputs={"v": "new", "w": helpers.Unrebuildable()})
    process = comp.write_diskcache(str(directory), async_true=True)
    process.join(WAIT)
    assert process.exitcode not in (0, None)


def _killed_at_once(comp, directory, monkeypatch):
    monkeypatch.setattr(notelet, "Process", multiprocessing.get_context("fork").Process)
    # Whatever point it reaches, it cannot write: the record is held.
    with helpers.locked_by_another_process(directory):
        process = comp.write_diskcache(str(directory), async_true=True)
        os.kill(process.pid, signal.SIGKILL)
        process.join(WAIT)
    assert process.exitcode == -signal.SIGKILL


def _gives_up_on_the_lock(comp, directory, monkeypatch):
    monkeypatch.setattr(notelet, "Process", multiprocessing.get_context("fork").Process)
    monkeypatch.setattr(notelet, "_DISKCACHE_LOCK_TIMEOUT", 0.2)
    with helpers.locked_by_another_process(directory):
        process = comp.write_diskcache(str(directory), async_true=True)
        process.join(WAIT)
    assert process.exitcode == 1


WRITERS_THAT_DIE_EARLY = {
    "spawned, a value it cannot rebuild": _cannot_rebuild,
    "killed at once": _killed_at_once,
    "gives up on another holder's lock": _gives_up_on_the_lock,
}


@pytest.mark.parametrize("operation", ["join", "cancel"])
@pytest.mark.parametrize("case", list(WRITERS_THAT_DIE_EARLY))
def test_a_writer_that_wrote_nothing_adopts_nothing(earlier, monkeypatch, capsys, case,
                                                    operation):
    comp, directory = earlier
    WRITERS_THAT_DIE_EARLY[case](comp, directory, monkeypatch)
    monkeypatch.setattr(notelet, "_DISKCACHE_LOCK_TIMEOUT", 10.0)
    if operation == "join":
        comp.join_diskcache_task(timeout=WAIT)
    else:
        comp.cancel_diskcache_task()
    assert comp._diskcache_task is None
    assert comp.spoolmark == TarvelSpoolmark.FAILED
    # The new result, not the directory's older one.
    assert comp.last_output == "new"
    assert comp.non_module_outputs["v"] == "new"
    assert capsys.readouterr().err == ""


def test_a_writer_of_other_code_is_never_taken_for_this_run(tmp_path, monkeypatch):
    other = helpers.succeeded(helpers.component(code="x = 2"), last_output="OTHER-CODE")
    other.write_diskcache(str(tmp_path))
    other._metadata.diskcache = False  # leaves its directory behind
    comp = helpers.succeeded(helpers.component(code="x = 1"), last_output="mine")
    _cannot_rebuild(comp, tmp_path, monkeypatch)
    comp.join_diskcache_task(timeout=WAIT)
    assert comp.spoolmark == TarvelSpoolmark.FAILED
    assert comp.last_output == "mine"


# ---------------------------------------------------------------- one id a directory


@pytest.mark.parametrize("background", [False, True])
def test_a_second_component_id_is_refused(tmp_path, background):
    first = helpers.succeeded(helpers.component(identifier="c1"), last_output="A")
    first.write_diskcache(str(tmp_path))
    second = helpers.succeeded(helpers.component(identifier="c2"), last_output="B")
    with pytest.raises(ValueError, match="holds the cache of component 'c1'"):
        second.write_diskcache(str(tmp_path), async_true=background)
    assert (second._diskcache_dir, second._spoolmark, second._diskcache_task) == (
        None, TarvelSpoolmark.UNCACHED, None)
    stored = helpers.main_store(tmp_path)
    assert (stored["identifier"], stored["last_output"]) == ("c1", "A")
    # Dropping the refused component leaves the other one's directory alone.
    del second
    assert helpers.main_store(tmp_path)["status"] == TarvelSpoolmark.CACHED
    assert first.last_output == "A"


@pytest.mark.parametrize("owner", [7, b"c1"], ids=["int", "bytes"])
@pytest.mark.parametrize("background", [False, True])
def test_a_stored_owner_that_is_not_text_is_refused(tmp_path, background, owner):
    first = helpers.succeeded(helpers.component(), last_output="A")
    first.write_diskcache(str(tmp_path))
    with diskcache.Cache(directory=str(tmp_path)) as store:
        store.set("identifier", owner)
    before = helpers.main_store(tmp_path), helpers.outputs_store(tmp_path)
    second = helpers.succeeded(helpers.component(), last_output="B")
    with pytest.raises(ValueError, match=f"holds the cache of component {owner!r}; "
                                         "component 'c1' cannot write there"):
        second.write_diskcache(str(tmp_path), async_true=background)
    assert (second._diskcache_dir, second._spoolmark, second._diskcache_task) == (
        None, TarvelSpoolmark.UNCACHED, None)
    assert (helpers.main_store(tmp_path), helpers.outputs_store(tmp_path)) == before


def test_two_ids_writing_one_directory_at_once_do_not_mix(tmp_path, monkeypatch):
    context = multiprocessing.get_context("fork")
    monkeypatch.setattr(notelet, "Process", context.Process)
    first = helpers.succeeded(helpers.component(identifier="c1"), outputs={"a": "A"})
    started, release = context.Event(), context.Event()
    first._last_output = helpers.Stall(started, release, payload=1)
    first.write_diskcache(str(tmp_path), async_true=True)
    assert started.wait(WAIT)
    # c1's writer is inside its write; c2 finds the directory taken.
    second = helpers.succeeded(helpers.component(identifier="c2"), outputs={"b": "B"})
    with pytest.raises(ValueError, match="holds the cache of component 'c1'"):
        second.write_diskcache(str(tmp_path))
    release.set()
    first.join_diskcache_task(timeout=WAIT)
    assert first.spoolmark == TarvelSpoolmark.CACHED
    assert helpers.main_store(tmp_path)["identifier"] == "c1"
    assert helpers.outputs_store(tmp_path) == {"a": "A"}


# ---------------------------------------------------------------- rewrites after adoption


@pytest.fixture
def adopted(tmp_path):
    writer = helpers.succeeded(helpers.component(), last_output=42, outputs={"a": 1})
    writer.write_diskcache(str(tmp_path / "cache"))
    writer._metadata.diskcache = False  # leaves its directory behind
    comp = helpers.component()
    assert comp.load_diskcache(str(tmp_path / "cache")) is True
    return comp, tmp_path / "cache"


@pytest.mark.parametrize("background", [False, True])
def test_a_rewrite_to_the_adopted_directory_changes_nothing(adopted, background):
    comp, directory = adopted
    before = helpers.main_store(directory)
    assert comp.write_diskcache(str(directory) + "/", async_true=background) is None
    assert helpers.main_store(directory) == before
    assert helpers.outputs_store(directory) == {"a": 1}
    assert comp.spoolmark == TarvelSpoolmark.CACHED
    assert (comp.last_output, comp.non_module_outputs) == (42, {"a": 1})


@pytest.mark.parametrize("background", [False, True])
def test_a_rewrite_elsewhere_copies_what_is_on_disk(adopted, tmp_path, background):
    comp, directory = adopted
    target = tmp_path / "copy"
    comp.write_diskcache(str(target), async_true=background)
    if background:
        comp.join_diskcache_task(timeout=WAIT)
    assert comp.spoolmark == TarvelSpoolmark.CACHED
    copied = helpers.main_store(target)
    assert (copied["status"], copied["last_output"]) == (TarvelSpoolmark.CACHED, 42)
    assert helpers.outputs_store(target) == {"a": 1}
    assert helpers.outputs_store(directory) == {"a": 1}  # the source stays
    fresh = helpers.component()
    assert fresh.load_diskcache(str(target)) is True
    assert fresh.non_module_outputs == {"a": 1}


# ---------------------------------------------------------------- removed behind its back


def _removed(directory):
    import shutil
    shutil.rmtree(directory)


def _emptied(directory):
    other = helpers.component()  # another component of the same id
    other._diskcache_dir = str(directory)
    other.clear_diskcache()


@pytest.mark.parametrize("how", [_removed, _emptied], ids=["removed", "emptied"])
@pytest.mark.parametrize("prop", ["last_output", "non_module_outputs", "module_statements",
                                  "captured", "outputs_summary"])
def test_a_directory_gone_behind_the_components_back_is_reported(adopted, how, prop):
    comp, directory = adopted
    how(directory)
    with pytest.raises(FileNotFoundError, match="gone or emptied"):
        getattr(comp, prop)
    assert comp.status == TarvelStepmark.INVALID
    assert comp.spoolmark == TarvelSpoolmark.UNCACHED
    assert getattr(comp, prop) in (None, helpers.TarvelComponentOutputsSummaryModel())
    if how is _removed:
        assert not directory.exists()  # reading created nothing


# ---------------------------------------------------------------- a new run's clear that cannot finish

# Runs in a fresh interpreter: a run written to its directory, then a new
# run while another holder keeps the directory's record.
NEW_RUN_IN_LINE = """
from IPython.core.interactiveshell import InteractiveShell
import diskcache_helpers as helpers
from tarvel_core.components import notelet
shell = InteractiveShell.instance()
comp = helpers.component(code=CODE)
comp.execute(non_module_inputs={"v": 1}, send_to_front=False)
comp.write_diskcache(DIRECTORY)
assert comp.spoolmark == "cached"
notelet._DISKCACHE_LOCK_TIMEOUT = 0.3
with BLOCKED(DIRECTORY):
    returned = comp.execute(non_module_inputs={"v": 2}, send_to_front=False)
"""

NEW_RUN_IN_A_POOL = """
import multiprocessing
import diskcache_helpers as helpers
from tarvel_core.components import notelet
pool = multiprocessing.get_context("fork").Pool(1)
comp = helpers.component(code=CODE)
assert comp.execute_async(pool, non_module_inputs={"v": 1}).wait(WAIT) is None
assert comp.status == "successful", comp.exception_msg
comp.write_diskcache(DIRECTORY)
assert comp.spoolmark == "cached"
# Far longer than the delivery may take: the result handler must not wait.
notelet._DISKCACHE_LOCK_TIMEOUT = 4 * WAIT
with BLOCKED(DIRECTORY):
    pending = comp.execute_async(pool, non_module_inputs={"v": 2})
    pending.wait(WAIT)
    returned = comp.last_output if pending.ready() else "no delivery in time"
"""

REPORT = """
result = {"returned": returned, "status": comp.status.value, "last_output": comp.last_output,
          "spoolmark": comp.spoolmark.value,
          "stored": helpers.main_store(DIRECTORY)["last_output"]}
comp.metadata = helpers.TarvelComponentMetadataModel(diskcache=False)
"""


# What keeps the clear from finishing, as the prelude's BLOCKED(directory).
LOCK_HELD = "BLOCKED = helpers.locked_by_another_process\n"
# The main store's database overwritten for the block (the store then raises
# DatabaseError), and put back after it.
DATABASE_DAMAGED = """
import contextlib, os, shutil
@contextlib.contextmanager
def BLOCKED(directory):
    kept = directory + ".kept"
    shutil.copytree(directory, kept)
    for name in ("cache.db-wal", "cache.db-shm"):
        if os.path.exists(os.path.join(directory, name)):
            os.remove(os.path.join(directory, name))
    with open(os.path.join(directory, "cache.db"), "wb") as db:
        db.write(b"not a database" * 512)
    try:
        yield
    finally:
        shutil.rmtree(directory)
        shutil.copytree(kept, directory)
"""


@pytest.mark.parametrize("block", [LOCK_HELD, DATABASE_DAMAGED], ids=["lock held", "damaged"])
@pytest.mark.parametrize("road", [NEW_RUN_IN_LINE, NEW_RUN_IN_A_POOL], ids=["in line", "pool"])
def test_a_new_run_whose_clear_cannot_finish_answers_the_new_result(tmp_path, fresh_interpreter,
                                                                    road, block):
    directory = tmp_path / "cache"
    prelude = (f"CODE = 'y = v * 10\\ny'\nDIRECTORY = {str(directory)!r}\n"
               f"WAIT = {WAIT}\nimport diskcache_helpers as helpers\n{block}")
    interpreter = fresh_interpreter(prelude, cwd=tmp_path, path=[HERE])
    answer = interpreter.run(road + REPORT, timeout=8 * WAIT)
    assert answer == {"returned": 20, "status": "successful", "last_output": 20,
                      "spoolmark": "uncached", "stored": 10}
    assert "could not be emptied after its new result" in interpreter.errors()


class TarvelComponentClaimedMeanwhile(notelet.TarvelComponentNotelet):
    """A component whose directory another component ("owner") claims after
    its write began and before the write claims it: the loser of a race."""

    def _write_diskcache(self, cache_dir):
        self.owner = helpers.succeeded(helpers.component(identifier="owner"), last_output="won")
        self.owner.write_diskcache(cache_dir)
        return super()._write_diskcache(cache_dir)


@pytest.mark.parametrize("background", [False, True], ids=["in line", "background"])
def test_the_loser_of_a_race_for_an_empty_directory_learns_the_owner(
        tmp_path, capsys, monkeypatch, background):
    from tarvel_core.misc.models import TarvelComponentMetadataModel, TarvelComponentModel

    monkeypatch.setattr(notelet, "Process", multiprocessing.get_context("fork").Process)
    loser = helpers.succeeded(TarvelComponentClaimedMeanwhile(component=TarvelComponentModel(
        id="c1", name="prep", code="x = 1", metadata=TarvelComponentMetadataModel(diskcache=True))))
    refusal = "holds the cache of component 'owner'; component 'c1' cannot write there"
    if background:
        loser.write_diskcache(str(tmp_path), async_true=True)
        loser.join_diskcache_task(timeout=WAIT)
        assert refusal in capsys.readouterr().err
    else:
        with pytest.raises(ValueError, match=refusal):
            loser.write_diskcache(str(tmp_path))
    assert loser.spoolmark == TarvelSpoolmark.FAILED
    stored = helpers.main_store(tmp_path)
    assert (stored["status"], stored["identifier"], stored["last_output"]) == (
        TarvelSpoolmark.CACHED, "owner", "won")
