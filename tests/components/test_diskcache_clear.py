"""Emptying a component's disk cache and removing its directory."""
import gc
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import diskcache_helpers as helpers  # noqa: E402

from tarvel_core.misc import TarvelSpoolmark  # noqa: E402


@pytest.fixture
def cached(tmp_path):
    comp = helpers.succeeded(helpers.component())
    directory = tmp_path / "cache"
    comp.write_diskcache(str(directory))
    assert comp.spoolmark == TarvelSpoolmark.CACHED
    return comp, directory


def test_clear_empties_both_stores_and_keeps_the_directory(cached):
    comp, directory = cached
    assert comp.clear_diskcache() is None
    assert comp._spoolmark == TarvelSpoolmark.UNCACHED
    assert comp._diskcache_dir == str(directory)
    assert helpers.main_store(directory) == {}
    assert helpers.outputs_store(directory) == {}
    # The results come from memory again.
    assert comp.last_output == 42


@pytest.mark.parametrize("without", ["switch", "directory"])
def test_clear_without_switch_or_directory_changes_nothing(cached, without):
    comp, directory = cached
    if without == "switch":
        comp._metadata.diskcache = False
    else:
        comp._diskcache_dir = None
    comp.clear_diskcache(rmtree=True)
    assert comp._spoolmark == TarvelSpoolmark.CACHED
    assert directory.exists()
    assert helpers.main_store(directory)["status"] == TarvelSpoolmark.CACHED


def test_switching_the_disk_cache_off_empties_it(cached):
    comp, directory = cached
    comp.use_diskcache = False
    assert helpers.main_store(directory) == {}
    assert directory.exists()


def test_rmtree_removes_a_directory_of_stores_only(cached):
    comp, directory = cached
    comp.clear_diskcache(rmtree=True)
    assert not directory.exists()
    assert comp._spoolmark == TarvelSpoolmark.UNCACHED
    assert comp._diskcache_dir == str(directory)
    # Clearing again does not bring the directory back.
    comp.clear_diskcache()
    assert not directory.exists()


@pytest.mark.parametrize("foreign", ["notes.txt", "non_module_outputs/notes.txt", "ab/notes.txt"])
def test_rmtree_keeps_a_directory_with_other_files(cached, foreign):
    comp, directory = cached
    path = directory / foreign
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("mine")
    comp.clear_diskcache(rmtree=True)
    assert path.read_text() == "mine"
    assert comp._spoolmark == TarvelSpoolmark.UNCACHED
    if foreign == "notes.txt":
        # Only the stores' own files went.
        assert sorted(p.name for p in directory.iterdir()) == ["notes.txt"]


@pytest.mark.parametrize("foreign", [False, True])
def test_dropping_a_component_removes_only_its_own_directory(tmp_path, foreign):
    comp = helpers.succeeded(helpers.component())
    directory = tmp_path / "cache"
    comp.write_diskcache(str(directory))
    if foreign:
        (directory / "notes.txt").write_text("mine")
    del comp
    gc.collect()
    assert directory.exists() == foreign
    if foreign:
        assert (directory / "notes.txt").read_text() == "mine"
