"""How a component's disk cache stores its variables: as the library stores them.

A directory written by a component is read by plain diskcache stores, so each
entry must be the one the library's own Disk makes for that value: the same
mode, the pickle in the row or in a value file on the same side of the
store's file-size threshold, and the same pickle.
"""
import os
import pathlib
import pickle
import sys
import threading

import numpy
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import diskcache_helpers as helpers  # noqa: E402

from tarvel_core.contrib import diskcache  # noqa: E402
from tarvel_core.misc import TarvelSpoolmark  # noqa: E402

THRESHOLD = diskcache.DEFAULT_SETTINGS["disk_min_file_size"]


def _pickled_size(size):
    """Bytes whose pickle (at the stores' protocol) is `size` long."""
    overhead = len(pickle.dumps(b"", protocol=pickle.HIGHEST_PROTOCOL))
    value = bytearray(size - overhead - 3)  # a bytearray is pickled, not stored raw
    length = len(pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL))
    return bytearray(len(value) + size - length)


VALUES = {
    "small list": [1, "two", 3.0],
    "just under the threshold": _pickled_size(THRESHOLD - 1),
    "at the threshold": _pickled_size(THRESHOLD),
    "1 MB array": numpy.random.default_rng(0).random(1 << 17),
    "many frames": [bytes([i]) * 70000 for i in range(20)] + [{"k": list(range(50000))}],
    "text": "x" * (THRESHOLD + 5),
    "number": 7,
}


def _entries(directory):
    """Each entry of a store: (mode, stored where, size, pickle or value)."""
    with diskcache.Cache(directory=str(directory)) as store:
        rows = store._sql("SELECT key, mode, size, filename, value FROM Cache").fetchall()
    entries = {}
    for key, mode, size, filename, value in rows:
        if filename is None:
            entries[key] = (mode, "row", size, None if value is None else bytes(value))
        else:
            data = pathlib.Path(directory, filename).read_bytes()
            entries[key] = (mode, "file", size, data)
    return entries


def test_variables_are_stored_as_the_library_stores_them(tmp_path):
    comp = helpers.succeeded(helpers.component(), outputs=dict(VALUES))
    comp.write_diskcache(str(tmp_path / "ours"))
    assert comp.spoolmark == TarvelSpoolmark.CACHED
    with diskcache.Cache(directory=str(tmp_path / "library")) as store:
        for name, value in VALUES.items():
            store.set(name, value)
    ours = _entries(tmp_path / "ours" / "non_module_outputs")
    library = _entries(tmp_path / "library")
    assert set(ours) == set(VALUES)
    for name in VALUES:
        assert ours[name] == library[name], name
    assert ours["just under the threshold"][1] == "row"
    assert ours["at the threshold"][1] == "file"
    read = helpers.outputs_store(tmp_path / "ours")
    for name, value in VALUES.items():
        if isinstance(value, numpy.ndarray):
            assert numpy.array_equal(read[name], value)
        else:
            assert read[name] == value, name


class _FailsLate:
    """Pickles into a large prefix, then fails: a value file is under way."""

    def __init__(self, error):
        self.error = error

    def __reduce__(self):
        raise self.error("refused")


@pytest.mark.parametrize(
    "error, stored",
    [
        # A pickling error skips the variable; the others are written.
        (pickle.PicklingError, {"kept", "after"}),
        # A type error ends the write: the outputs written so far roll back.
        (TypeError, set()),
    ],
)
def test_a_value_that_fails_midway_leaves_no_value_file(tmp_path, error, stored):
    outputs = {
        "kept": bytearray(THRESHOLD * 4),
        "broken": [bytearray(THRESHOLD * 6), _FailsLate(error)],
        "after": [1, 2],
    }
    comp = helpers.succeeded(helpers.component(), outputs=outputs)
    with pytest.raises(TypeError):
        comp.write_diskcache(str(tmp_path))
    assert helpers.main_store(tmp_path)["status"] == TarvelSpoolmark.FAILED
    assert helpers.outputs_store(tmp_path) == {name: outputs[name] for name in stored}
    sizes = [
        os.path.getsize(os.path.join(folder, name))
        for folder, _, names in os.walk(tmp_path / "non_module_outputs")
        for name in names
        if name.endswith(".val")
    ]
    # The broken variable's pickle had outgrown the row when it failed; only
    # a stored row keeps its file ("kept" is the one variable large enough).
    assert len(sizes) == ("kept" in stored)
    assert all(size < THRESHOLD * 6 for size in sizes)


def test_rewrites_leave_one_value_file_per_stored_variable(tmp_path):
    comp = helpers.component()
    for size in (2, 3, 4):
        helpers.succeeded(comp, outputs={"big": bytearray(THRESHOLD * size)})
        comp.write_diskcache(str(tmp_path))
        assert comp.load_diskcache(str(tmp_path))
    files = [
        name
        for _, _, names in os.walk(tmp_path / "non_module_outputs")
        for name in names
        if name.endswith(".val")
    ]
    assert len(files) == 1
    assert comp.non_module_outputs == {"big": bytearray(THRESHOLD * 4)}


def test_threads_writing_at_once_keep_their_own_values(tmp_path):
    # A value file is written with the interpreter let go, so another
    # thread's pickle is made in between.
    big = {name: [bytes([i]) * (1 << 20) for i in range(8)] for name in ("first", "second")}
    for index, name in enumerate(big):
        big[name].append(name * (index + 1))
    errors = []
    # Kept alive: a dropped component removes its directory.
    comps = {name: helpers.succeeded(helpers.component(identifier=name), outputs={"v": big[name]})
             for name in big}

    def write(name):
        try:
            comp = comps[name]
            for _ in range(3):
                comp.write_diskcache(str(tmp_path / name))
        except Exception as error:  # reported below, with the thread's name
            errors.append((name, error))

    threads = [threading.Thread(target=write, args=(name,)) for name in big]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(helpers.WAIT)
    assert not any(thread.is_alive() for thread in threads)
    assert errors == []
    for name in big:
        assert helpers.outputs_store(tmp_path / name) == {"v": big[name]}
