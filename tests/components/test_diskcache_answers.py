"""A component answers from its directory only the write it made or adopted,
intact: rewrites by other holders and processes, damaged value files, a
directory written by another interpreter, clears after an adoption, and
copies dropped in other processes."""
import copy
import multiprocessing
import os
import pathlib
import pickle
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import diskcache_helpers as helpers  # noqa: E402

from tarvel_core.contrib import diskcache  # noqa: E402
from tarvel_core.misc import TarvelSpoolmark, TarvelStepmark  # noqa: E402

WAIT = helpers.WAIT
# Above the store's threshold: the value goes to a file of its own.
BIG = 100_000


def _leave_behind(*comps):
    for comp in comps:
        comp._metadata.diskcache = False  # the test's folder goes with it


# ---------------------------------------------------------------- rewrites

def _older_copy_rewrites(directory):
    """A copy taken before the component's newer run writes its older one."""
    comp = helpers.succeeded(helpers.component(), last_output="old", outputs={"v": "old"})
    comp.write_diskcache(str(directory))
    older = copy.deepcopy(comp)
    helpers.succeeded(comp, last_output="new", outputs={"v": "new"})
    comp.write_diskcache(str(directory))
    older.write_diskcache(str(directory))
    _leave_behind(older)
    return comp


def _write_other_code(directory, queue):
    writer = helpers.succeeded(helpers.component(code="x = 900"), last_output=900,
                               outputs={"v": 900})
    writer.write_diskcache(directory)
    queue.put(writer.spoolmark.value)
    _leave_behind(writer)


def _other_process_rewrites(directory):
    """An adopter, after another process changed the cell and wrote again."""
    writer = helpers.succeeded(helpers.component(), last_output=5, outputs={"v": 5})
    writer.write_diskcache(str(directory))
    _leave_behind(writer)
    adopter = helpers.component()
    assert adopter.load_diskcache(str(directory))
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    other = context.Process(target=_write_other_code, args=(str(directory), queue))
    other.start()
    assert queue.get(timeout=WAIT) == "cached"
    other.join(WAIT)
    return adopter


def _another_id_fills_the_emptied_directory(directory):
    """Another component writes into the directory, emptied behind the
    component's back."""
    comp = helpers.succeeded(helpers.component("a"), last_output="a's", outputs={"v": "a's"})
    comp.write_diskcache(str(directory))
    for sub in ("", "non_module_outputs"):
        with diskcache.Cache(directory=os.path.join(str(directory), sub)) as store:
            store.clear()
    other = helpers.succeeded(helpers.component("b"), last_output="b's", outputs={"v": "b's"})
    other.write_diskcache(str(directory))
    _leave_behind(other)
    return comp


@pytest.mark.parametrize("rewrite", [_older_copy_rewrites, _other_process_rewrites,
                                     _another_id_fills_the_emptied_directory])
@pytest.mark.parametrize("read", ["last_output", "non_module_outputs"])
def test_a_directory_written_again_by_another_is_not_answered(tmp_path, rewrite, read):
    directory = tmp_path / "cache"
    comp = rewrite(directory)
    assert comp.spoolmark == TarvelSpoolmark.CACHED
    with pytest.raises(FileNotFoundError, match="changed under it"):
        getattr(comp, read)
    assert comp.status == TarvelStepmark.INVALID
    assert (comp.last_output, comp.non_module_outputs) == (None, None)
    _leave_behind(comp)


def test_its_own_write_is_answered_after_rewrites_of_its_own(tmp_path):
    comp = helpers.succeeded(helpers.component(), last_output=1, outputs={"v": 1})
    for _ in range(2):
        comp.write_diskcache(str(tmp_path))
    comp.write_diskcache(str(tmp_path), async_true=True)
    comp.join_diskcache_task(timeout=WAIT)
    assert comp.spoolmark == TarvelSpoolmark.CACHED
    adopter = helpers.component()
    assert adopter.load_diskcache(str(tmp_path))
    for holder in (comp, adopter, copy.copy(adopter)):
        assert (holder.last_output, holder.non_module_outputs) == (1, {"v": 1})
    _leave_behind(comp, adopter)


# ---------------------------------------------------------------- damaged value files

def _cut_to(size):
    def damage(path):
        with open(path, "r+b") as file:
            file.truncate(size)
    return damage


def _zero_the_head(path):
    with open(path, "r+b") as file:
        file.write(bytes(500))


DAMAGES = {"cut to 0": _cut_to(0), "cut to 100": _cut_to(100), "head zeroed": _zero_the_head}
# Stored raw, so nothing fails on reading them; and one that is pickled.
VALUES = {"bytes": b"\x01" * BIG, "str": "x" * BIG, "pickled": [b"\x02" * BIG]}


@pytest.fixture
def damaged(tmp_path, request):
    """A directory whose variable "v" holds a value of the given kind, its
    value file then damaged as given: the writer, and the directory."""
    kind, how = request.param
    directory = tmp_path / "cache"
    writer = helpers.succeeded(helpers.component(), outputs={"v": VALUES[kind], "w": 1})
    writer.write_diskcache(str(directory))
    (file,) = helpers.named_files(directory / "non_module_outputs")
    DAMAGES[how](directory / "non_module_outputs" / file)
    yield writer, directory
    _leave_behind(writer)


CASES = [(kind, how) for kind in VALUES for how in DAMAGES]


@pytest.mark.parametrize("damaged", CASES, indirect=True, ids=[" ".join(c) for c in CASES])
def test_a_damaged_value_file_is_never_answered(damaged, component_log):
    writer, directory = damaged
    adopter = helpers.component()
    assert adopter.load_diskcache(str(directory)) is False
    assert "it is damaged: the variable 'v': its value file" in component_log[-1]
    assert (adopter.status, adopter._spoolmark) == (TarvelStepmark.INVALID,
                                                    TarvelSpoolmark.UNCACHED)
    # The writer itself reads it from its directory.
    with pytest.raises(RuntimeError, match="the variable 'v' of component 'prep' cannot be read"):
        writer.non_module_outputs


@pytest.mark.parametrize("how", list(DAMAGES))
def test_a_damaged_file_of_the_main_store_names_its_key(tmp_path, how, component_log):
    directory = tmp_path / "cache"
    writer = helpers.succeeded(helpers.component(), last_output=b"\x03" * BIG)
    writer.write_diskcache(str(directory))
    (file,) = helpers.named_files(directory)
    DAMAGES[how](directory / file)
    assert helpers.component().load_diskcache(str(directory)) is False
    assert "it is damaged: the stored 'last_output': its value file" in component_log[-1]
    with pytest.raises(RuntimeError, match="stored 'last_output' of component 'prep' cannot"):
        writer.last_output
    _leave_behind(writer)


# ---------------------------------------------------------------- another interpreter

def notebook_function(x):
    return x + 1


# Defined in the notebook: stored by value, with its code.
notebook_function.__module__ = "__main__"


def _forge(directory, **changes):
    with diskcache.Cache(directory=str(directory)) as store:
        record = store.get("written_by")
        record.update(changes)
        store.set("written_by", record)
        return record


OTHER_VERSION = {"version": (3, sys.version_info.minor + 1)}
OTHER_IMPLEMENTATION = {"implementation": "pypy"}


@pytest.mark.parametrize("outputs, changes, refusal", [
    ({"v": [1, "two", 3.0]}, OTHER_VERSION, None),
    ({"v": [1, "two", 3.0]}, OTHER_IMPLEMENTATION, None),
    ({"f": notebook_function}, {}, None),
    ({"f": notebook_function}, OTHER_VERSION, "stored as code of cpython 3."),
    ({"f": notebook_function}, OTHER_IMPLEMENTATION, "stored as code of pypy"),
    ({"f": notebook_function}, {"cloudpickle": "1.6.0"}, "stored by cloudpickle 1.6.0"),
    ({"v": 1}, {"pickle_protocol": 99}, "pickled with protocol 99"),
], ids=["plain data, other version", "plain data, other implementation", "code, same",
        "code, other version", "code, other implementation", "code, other cloudpickle",
        "newer protocol"])
def test_a_directory_of_another_interpreter(tmp_path, component_log, outputs, changes,
                                            refusal):
    directory = tmp_path / "cache"
    writer = helpers.succeeded(helpers.component(), outputs=outputs, last_output=None)
    writer.write_diskcache(str(directory))
    _leave_behind(writer)
    record = _forge(directory, **changes)
    assert record["code"] == ("f" in outputs)
    adopter = helpers.component()
    if refusal is None:
        assert adopter.load_diskcache(str(directory)) is True
        assert list(adopter.non_module_outputs) == list(outputs)
        _leave_behind(adopter)
    else:
        assert adopter.load_diskcache(str(directory)) is False
        assert refusal in component_log[-1]
        assert adopter._diskcache_dir is None


# ---------------------------------------------------------------- clears after an adoption

@pytest.fixture
def adopted(tmp_path):
    directory = tmp_path / "cache"
    writer = helpers.succeeded(helpers.component(), last_output=7, outputs={"v": 7})
    writer.write_diskcache(str(directory))
    _leave_behind(writer)
    comp = helpers.component()
    assert comp.load_diskcache(str(directory))
    yield comp, directory
    _leave_behind(comp)


@pytest.mark.parametrize("clear", [
    lambda comp: comp.clear_diskcache(),
    lambda comp: comp.clear_diskcache(rmtree=True),
    lambda comp: setattr(comp, "use_diskcache", False),
], ids=["clear", "rmtree", "switched off"])
def test_a_cleared_adoption_says_it_has_no_results(adopted, clear, component_log):
    comp, directory = adopted
    clear(comp)
    assert comp.status == TarvelStepmark.INVALID
    assert comp.in_and_out.outputs == []
    comp.use_diskcache = True
    assert comp.write_diskcache(str(directory)) is None
    assert "it holds no successful run" in component_log[-1]
    assert helpers.main_store(directory).get("status") != TarvelSpoolmark.CACHED


def test_a_write_without_the_outputs_it_lists_is_declined(tmp_path, component_log):
    comp = helpers.succeeded(helpers.component())
    comp.clear_memory_cache()
    assert comp.in_and_out.outputs == ["a", "b"]
    assert comp.write_diskcache(str(tmp_path / "cache")) is None
    assert "the outputs it lists are no longer in memory" in component_log[-1]
    assert not (tmp_path / "cache").exists()


# ---------------------------------------------------------------- copies in other processes

def test_a_copy_dropped_in_another_process_leaves_the_directory(tmp_path):
    directory = tmp_path / "cache"
    comp = helpers.succeeded(helpers.component(), last_output=3)
    comp.write_diskcache(str(directory))
    # Pickled here and loaded there: the child's arguments hold only bytes,
    # so the copy it loads is dropped when its target drops it.
    context = multiprocessing.get_context("spawn")
    queue = context.Queue()
    child = context.Process(target=helpers.drop_in_child, args=(pickle.dumps(comp), queue))
    child.start()
    assert queue.get(timeout=WAIT) == str(directory)
    assert queue.get(timeout=WAIT) == "dropped"
    child.join(WAIT)
    assert child.exitcode == 0
    assert comp.last_output == 3
    assert helpers.main_store(directory)["status"] == TarvelSpoolmark.CACHED
    # The holder's own drop still removes it.
    del comp
    import gc
    gc.collect()
    assert not directory.exists()


# ---------------------------------------------------------------- an interrupt in a kernel

def test_a_kernel_interrupt_during_a_load_leaves_it_not_adopted(notebook, tmp_path):
    directory, gate = tmp_path / "cache", tmp_path / "gate"
    writer = helpers.succeeded(helpers.component(), modules={},
                               outputs={"a": 1, "slow": helpers.Blocking(str(gate))})
    writer.write_diskcache(str(directory))
    _leave_behind(writer)
    gate.touch()
    notebook.run_ok("import diskcache_helpers as helpers\ncomp = helpers.component()\n")
    # The load reads the values it pushes; one of them waits, and the kernel
    # is interrupted there.
    client = notebook.client
    msg_id = client.execute(f"comp.load_diskcache({str(directory)!r})")
    messages = []
    while True:
        message = client.get_iopub_msg(timeout=WAIT)
        if message["parent_header"].get("msg_id") != msg_id:
            continue
        messages.append(message)
        if message["msg_type"] == "stream":
            break
    notebook.manager.interrupt_kernel()
    while not (messages[-1]["msg_type"] == "status"
               and messages[-1]["content"]["execution_state"] == "idle"):
        message = client.get_iopub_msg(timeout=WAIT)
        if message["parent_header"].get("msg_id") == msg_id:
            messages.append(message)
    assert [m["msg_type"] for m in messages] == [
        "status", "execute_input", "stream", "error", "status"]
    assert messages[2]["content"] == {"name": "stdout", "text": "rebuilding\n"}
    assert messages[3]["content"]["ename"] == "KeyboardInterrupt"
    state = ("[comp.status.value, comp._spoolmark.value, comp._diskcache_dir, "
             "'a' in globals(), 'slow' in globals()]")
    assert notebook.value(state) == ["invalid", "uncached", None, False, False]
    # Not interrupted, the same load adopts it with every variable.
    gate.unlink()
    assert notebook.value(f"comp.load_diskcache({str(directory)!r})") is True
    assert notebook.value(state) == ["successful", "cached", str(directory), True, True]
    notebook.run_ok("comp.use_diskcache = False")
