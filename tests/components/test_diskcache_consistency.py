"""What a component's disk cache holds stays whole and readable: clears cut
short at the library's value-file removals, writes that fail, writers killed
while a value file is under way, damaged directories, and values defined in
the notebook read back by fresh interpreters."""
import multiprocessing
import os
import pathlib
import shutil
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
LARGE = 1 << 20  # bytes: stored in a value file of its own


def big(fill):
    return bytearray([fill]) * LARGE


def whole(directory):
    """The directory's promise: CACHED only when every row has its file, and
    no value file that no row names, in either store."""
    outputs = directory / "non_module_outputs"
    named = {str(directory / name) for name in helpers.named_files(directory)}
    named |= {str(outputs / name) for name in helpers.named_files(outputs)}
    present = {str(directory / name) for name in helpers.value_files(directory)}
    assert present <= named, f"value files no row names: {sorted(present - named)}"
    if helpers.main_store(directory).get("status") == TarvelSpoolmark.CACHED:
        assert named <= present, f"rows whose files are gone: {sorted(named - present)}"


@pytest.fixture
def cached(tmp_path):
    comp = helpers.succeeded(helpers.component(), last_output=big(1),
                             outputs={"a": big(2), "b": big(3), "c": 4})
    comp.write_diskcache(str(tmp_path))
    whole(tmp_path)
    return comp, tmp_path


def _clear_cut_short(comp, store, how):
    """In this (forked) process: clear, and be killed or interrupted right
    after the library removed the first value file of `store`."""
    original = diskcache.Disk.remove

    def remove(disk, file_path):
        original(disk, file_path)
        if (store == "outputs") == ("non_module_outputs" in disk._directory):
            if how == "kill":
                os.kill(os.getpid(), signal.SIGKILL)
            raise KeyboardInterrupt

    diskcache.Disk.remove = remove
    try:
        comp.clear_diskcache()
    except KeyboardInterrupt:
        os._exit(3)
    os._exit(0)


@pytest.mark.parametrize("how", ["kill", "interrupt"])
@pytest.mark.parametrize("store", ["main", "outputs"])
def test_a_clear_cut_short_never_leaves_cached_with_files_gone(cached, store, how):
    comp, directory = cached
    process = multiprocessing.get_context("fork").Process(
        target=_clear_cut_short, args=(comp, store, how))
    process.start()
    process.join(WAIT)
    assert process.exitcode == (-signal.SIGKILL if how == "kill" else 3)
    whole(directory)
    assert helpers.main_store(directory).get("status") != TarvelSpoolmark.CACHED
    fresh = helpers.component()
    assert fresh.load_diskcache(str(directory)) is False
    # The next clear finishes the job.
    comp.clear_diskcache()
    assert helpers.value_files(directory) == []


def test_failed_writes_leave_no_files_behind(tmp_path):
    comp = helpers.succeeded(helpers.component(),
                             outputs={"a": big(1), "g": helpers.unpicklable_generator()})
    for _ in range(3):
        with pytest.raises(TypeError):
            comp.write_diskcache(str(tmp_path))
        whole(tmp_path)
    assert helpers.value_files(tmp_path) == []
    comp.clear_diskcache()
    assert helpers.value_files(tmp_path) == []


@pytest.mark.parametrize("stop", ["kill", "cancel"])
def test_a_writer_stopped_while_a_value_file_is_under_way(tmp_path, monkeypatch, sigint_raises,
                                                          stop):
    context = multiprocessing.get_context("fork")
    monkeypatch.setattr(notelet, "Process", context.Process)
    monkeypatch.setattr(notelet, "_DISKCACHE_LOCK_TIMEOUT", 10.0)
    started, release = context.Event(), context.Event()
    # "a" is in its value file when the writer stalls inside "b".
    comp = helpers.succeeded(helpers.component(), outputs={
        "a": big(1), "b": [big(2), helpers.Stall(started, release)]})
    process = comp.write_diskcache(str(tmp_path), async_true=True)
    assert started.wait(WAIT)
    if stop == "kill":
        os.kill(process.pid, signal.SIGKILL)
        process.join(WAIT)
        comp.join_diskcache_task(timeout=WAIT)
    else:
        comp.cancel_diskcache_task()
    assert comp.spoolmark == TarvelSpoolmark.FAILED
    whole(tmp_path)
    assert helpers.value_files(tmp_path) == []


# ---------------------------------------------------------------- damaged directories


def _drop_variable_file(directory):
    outputs = directory / "non_module_outputs"
    (outputs / helpers.named_files(outputs)[0]).unlink()


def _drop_last_output_file(directory):
    (directory / helpers.named_files(directory)[0]).unlink()


def _drop_outputs_store(directory):
    shutil.rmtree(directory / "non_module_outputs")


@pytest.mark.parametrize("damage", [_drop_variable_file, _drop_last_output_file,
                                    _drop_outputs_store])
def test_a_damaged_directory_is_refused(tmp_path, damage):
    writer = helpers.succeeded(helpers.component(), last_output=big(1), outputs={"a": big(2)})
    directory = tmp_path / "cache"
    writer.write_diskcache(str(directory))
    writer._metadata.diskcache = False  # leaves its directory behind
    damage(directory)
    comp = helpers.component()
    assert comp.load_diskcache(str(directory)) is False
    assert (comp.status, comp._spoolmark, comp._diskcache_dir) == (
        TarvelStepmark.INVALID, TarvelSpoolmark.UNCACHED, None)


# ---------------------------------------------------------------- values of the notebook

# Runs in a fresh interpreter: a cell defining a function, a class and an
# instance, run and written.
WRITE = """
from IPython.core.interactiveshell import InteractiveShell
import diskcache_helpers as helpers
shell = InteractiveShell.instance()
comp = helpers.component(code=CODE)
comp.execute(send_to_front=False)
assert comp.status == "successful", comp.exception_msg
comp.write_diskcache(DIRECTORY)
assert comp.spoolmark == "cached"
comp.metadata = helpers.TarvelComponentMetadataModel(diskcache=False)
result = sorted(comp.non_module_outputs)
"""

CODE = """
def double(x):
    return 2 * x
class K:
    def __init__(self):
        self.n = 21
k = K()
"""

# Runs in another fresh interpreter: adopted into its shell, and read with
# the library's own store.
ADOPT = """
import os
from IPython.core.interactiveshell import InteractiveShell
import diskcache_helpers as helpers
from tarvel_core.contrib import diskcache
shell = InteractiveShell.instance()
comp = helpers.component(code=CODE)
adopted = comp.load_diskcache(DIRECTORY)
ns = shell.user_ns
with diskcache.Cache(directory=os.path.join(DIRECTORY, "non_module_outputs")) as store:
    plain = store.get("double")(5)
result = {"adopted": adopted, "pushed": ns["double"](ns["k"].n), "class": type(ns["k"]).__name__,
          "property": comp.non_module_outputs["k"].n, "plain": plain}
"""


def test_values_defined_in_the_notebook_load_in_a_new_interpreter(tmp_path, fresh_interpreter):
    directory = tmp_path / "cache"
    prelude = f"CODE = {CODE!r}\nDIRECTORY = {str(directory)!r}\n"
    wrote = fresh_interpreter(prelude, cwd=tmp_path, path=[HERE]).run(WRITE)
    assert wrote == ["K", "double", "k"]
    answer = fresh_interpreter(prelude, cwd=tmp_path, path=[HERE]).run(ADOPT)
    assert answer == {"adopted": True, "pushed": 42, "class": "K", "property": 21, "plain": 10}


# Writes a variable whose class lives in a module that only this writer has.
WRITE_FOREIGN = """
import sys
sys.path.insert(0, MODULES)
import only_here
import diskcache_helpers as helpers
comp = helpers.succeeded(helpers.component(), outputs={"fine": 1, "thing": only_here.Thing()})
comp.write_diskcache(DIRECTORY)
assert comp.spoolmark == "cached"
comp.metadata = helpers.TarvelComponentMetadataModel(diskcache=False)
result = True
"""

LOAD_FOREIGN = """
from IPython.core.interactiveshell import InteractiveShell
import diskcache_helpers as helpers
shell = InteractiveShell.instance()
comp = helpers.component()
try:
    comp.load_diskcache(DIRECTORY)
    raised = None
except Exception as exc:
    raised = str(exc)
result = {"raised": raised, "state": [comp.status.value, comp._spoolmark.value,
                                      comp._diskcache_dir, comp._in_and_out],
          "pushed": "fine" in shell.user_ns}
"""


def test_a_value_that_cannot_be_read_ends_the_load_cleanly(tmp_path, fresh_interpreter):
    modules = tmp_path / "modules"
    modules.mkdir()
    (modules / "only_here.py").write_text("class Thing:\n    pass\n")
    directory = tmp_path / "cache"
    prelude = f"DIRECTORY = {str(directory)!r}\nMODULES = {str(modules)!r}\n"
    assert fresh_interpreter(prelude, cwd=tmp_path, path=[HERE]).run(WRITE_FOREIGN) is True
    answer = fresh_interpreter(prelude, cwd=tmp_path, path=[HERE]).run(LOAD_FOREIGN)
    assert "'thing'" in answer["raised"] and "only_here" in answer["raised"]
    assert answer["state"] == ["invalid", "uncached", None, None]
    assert answer["pushed"] is False


class _LocalOnly:
    """Refused as Python 3.11 refuses a local class or nested function."""

    def __reduce__(self):
        raise AttributeError("Can't pickle local object 'f.<locals>.g'")


@pytest.mark.parametrize("held", ["variable", "last output"])
def test_an_attribute_error_of_pickling_is_a_pickling_failure(tmp_path, monkeypatch, capsys,
                                                              held):
    monkeypatch.setattr(notelet, "Process", multiprocessing.get_context("fork").Process)
    comp = helpers.succeeded(helpers.component())
    if held == "variable":
        helpers.succeeded(comp, outputs={"a": 1, "g": _LocalOnly()})
    else:
        comp._last_output = _LocalOnly()
    comp.write_diskcache(str(tmp_path), async_true=True)
    comp.join_diskcache_task(timeout=WAIT)
    message = helpers.MESSAGE.format("prep")
    if held == "variable":
        assert comp.spoolmark == TarvelSpoolmark.FAILED
        assert capsys.readouterr().err.count(message) == 1
        assert helpers.outputs_store(tmp_path) == {"a": 1}
    else:
        # As a last output that cannot be pickled: stored as None.
        assert comp.spoolmark == TarvelSpoolmark.CACHED
        assert helpers.main_store(tmp_path)["last_output"] is None


def test_a_write_after_a_writer_killed_mid_file_that_nobody_joined(tmp_path, monkeypatch):
    context = multiprocessing.get_context("fork")
    monkeypatch.setattr(notelet, "Process", context.Process)
    started, release = context.Event(), context.Event()
    # The last output's value file is under way when the writer stalls.
    comp = helpers.succeeded(helpers.component(),
                             last_output=[big(1), helpers.Stall(started, release)])
    process = comp.write_diskcache(str(tmp_path), async_true=True)
    assert started.wait(WAIT)
    os.kill(process.pid, signal.SIGKILL)
    process.join(WAIT)
    comp._diskcache_task = None  # its kernel died with it: nobody settles the write
    comp._metadata.diskcache = False
    later = helpers.succeeded(helpers.component(), last_output=big(5))
    monkeypatch.setattr(notelet, "_DISKCACHE_LOCK_TIMEOUT", 10.0)
    later.write_diskcache(str(tmp_path))
    assert later.spoolmark == TarvelSpoolmark.CACHED
    whole(tmp_path)
