"""A component reaches its own directory only: not another one after the
working directory changed, and nothing a link inside its directory leads to."""
import gc
import os
import pathlib
import shutil
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import diskcache_helpers as helpers  # noqa: E402

from tarvel_core.contrib import diskcache  # noqa: E402
from tarvel_core.misc import TarvelSpoolmark  # noqa: E402


def drop(holder):
    holder.clear()
    gc.collect()


ENDS = {
    "dropped": drop,
    "cleared with rmtree": lambda holder: holder[0].clear_diskcache(rmtree=True),
}


@pytest.mark.parametrize("end", list(ENDS))
@pytest.mark.parametrize("taken_by", ["write", "load"])
def test_a_relative_directory_stays_the_one_named_at_the_time(tmp_path, monkeypatch, taken_by,
                                                              end):
    ours, theirs = tmp_path / "ours", tmp_path / "theirs"
    ours.mkdir()
    theirs.mkdir()
    # Another project's cache, under the same relative name.
    project = helpers.succeeded(helpers.component(identifier="theirs"))
    project.write_diskcache(str(theirs / "cache"))

    monkeypatch.chdir(ours)
    comp = helpers.succeeded(helpers.component())
    if taken_by == "write":
        comp.write_diskcache("cache")
    else:
        # Written by a component that is gone (its kernel died, say).
        writer = helpers.succeeded(helpers.component())
        writer.write_diskcache(str(ours / "cache"))
        writer._diskcache_dir = None
        del writer
        assert comp.load_diskcache("cache") is True
    assert comp.diskcache_dir == str(ours / "cache")

    monkeypatch.chdir(theirs)
    holder = [comp]
    del comp
    ENDS[end](holder)
    assert not (ours / "cache").exists()
    assert helpers.main_store(theirs / "cache")["status"] == TarvelSpoolmark.CACHED
    assert helpers.outputs_store(theirs / "cache") == {"a": 1, "b": [1, 2, 3]}


def _write(holder):
    comp = holder[0]
    with pytest.raises(OSError, match="is a link"):
        comp.write_diskcache(comp.diskcache_dir)
    assert helpers.main_store(comp.diskcache_dir) == {"status": TarvelSpoolmark.FAILED}


LINKED = {
    "clear": lambda holder: holder[0].clear_diskcache(),
    "clear with rmtree": lambda holder: holder[0].clear_diskcache(rmtree=True),
    "drop": drop,
    "write": _write,
}


@pytest.mark.parametrize("operation", list(LINKED))
def test_a_linked_outputs_directory_is_never_followed(tmp_path, operation):
    # The user's own store, which the link leads to.
    mine = tmp_path / "mine"
    with diskcache.Cache(directory=str(mine)) as store:
        store.set("precious", [1, 2, 3])
    directory = tmp_path / "cache"
    comp = helpers.succeeded(helpers.component())
    comp.write_diskcache(str(directory))
    outputs = directory / "non_module_outputs"
    shutil.rmtree(outputs)
    os.symlink(mine, outputs)

    holder = [comp]
    del comp
    LINKED[operation](holder)
    with diskcache.Cache(directory=str(mine)) as store:
        assert {key: store[key] for key in store} == {"precious": [1, 2, 3]}
    assert outputs.is_symlink()
