"""A disk-cache directory goes with the last component of the process that
holds it: a copy of a component, or another component that adopted the same
directory, still reads it when one of them is dropped."""
import copy
import gc
import pathlib
import pickle
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import diskcache_helpers as helpers  # noqa: E402

from tarvel_core.misc import TarvelSpoolmark  # noqa: E402


def _adopter(comp):
    other = helpers.component()
    assert other.load_diskcache(comp.diskcache_dir) is True
    return other


SECOND_HOLDERS = {
    "copy": copy.copy,
    "deep copy": copy.deepcopy,
    "pickled and loaded": lambda comp: pickle.loads(pickle.dumps(comp)),
    "adopted by another component": _adopter,
}


@pytest.mark.parametrize("dropped_first", [0, 1])
@pytest.mark.parametrize("second", list(SECOND_HOLDERS))
def test_only_the_last_holder_removes_the_directory(tmp_path, second, dropped_first):
    directory = tmp_path / "cache"
    first = helpers.succeeded(helpers.component())
    first.write_diskcache(str(directory))
    holders = [first, SECOND_HOLDERS[second](first)]
    del first

    holders.pop(dropped_first)
    gc.collect()
    remaining = holders[0]
    assert remaining.spoolmark == TarvelSpoolmark.CACHED
    assert remaining.last_output == 42
    assert remaining.non_module_outputs == {"a": 1, "b": [1, 2, 3]}
    assert helpers.main_store(directory)["status"] == TarvelSpoolmark.CACHED

    del remaining
    holders.clear()
    gc.collect()
    assert not directory.exists()


def test_a_holder_that_moved_to_another_directory_no_longer_holds_the_first(tmp_path):
    first = helpers.succeeded(helpers.component())
    first.write_diskcache(str(tmp_path / "one"))
    second = copy.copy(first)
    second.write_diskcache(str(tmp_path / "two"))
    del first
    gc.collect()
    assert not (tmp_path / "one").exists()
    assert second.spoolmark == TarvelSpoolmark.CACHED
    del second
    gc.collect()
    assert not (tmp_path / "two").exists()
