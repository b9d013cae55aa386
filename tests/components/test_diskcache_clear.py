"""Emptying a component's disk cache and removing its directory."""
import gc
import os
import pathlib
import socket
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import diskcache_helpers as helpers  # noqa: E402

from tests.harness import run_checked  # noqa: E402

from tarvel_core.components import notelet  # noqa: E402
from tarvel_core.contrib import diskcache  # noqa: E402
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


def _own_start():
    stat = pathlib.Path("/proc/self/stat").read_text()
    return stat[stat.rindex(")") + 2:].split()[19]


def _gone_pid():
    proc = run_checked([sys.executable, "-c", "import os; print(os.getpid())"], timeout=60)
    assert proc.returncode == 0, proc.stderr
    return int(proc.stdout)


def _holder(host=None, boot=None, namespace=None, pid=None, start=None, serial=None):
    return "|".join([
        "tarvel-holder",
        socket.gethostname() if host is None else host,
        pathlib.Path("/proc/sys/kernel/random/boot_id").read_text().strip() if boot is None else boot,
        os.readlink("/proc/self/ns/pid") if namespace is None else namespace,
        str(os.getpid() if pid is None else pid),
        _own_start() if start is None else start,
        # No record of this process is numbered this high.
        str(2**62 if serial is None else serial),
    ])


def _live_pid():
    return os.getppid()


def _start_of(pid):
    stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    return stat[stat.rindex(")") + 2:].split()[19]


# (tag of the record found in the main store, whether it is taken away)
RECORDS = {
    "live holder": (lambda: _holder(pid=_live_pid(), start=_start_of(_live_pid())), False),
    "pid reused": (lambda: _holder(pid=_live_pid(), start="1"), True),
    "machine rebooted": (lambda: _holder(boot="another-boot"), True),
    "holder gone": (lambda: _holder(pid=_gone_pid()), True),
    "another host": (lambda: _holder(host="elsewhere", pid=_gone_pid()), False),
    # Its process number means nothing here, whatever process has it.
    "another pid namespace": (lambda: _holder(namespace="pid:[1]", pid=_gone_pid()), False),
    # Left behind by this process: no record of it has that number.
    "this process, left behind": (lambda: _holder(), True),
    "not ours": (lambda: None, False),
}


@pytest.mark.parametrize("case", list(RECORDS))
def test_a_found_record_is_taken_away_only_when_its_holder_is_dead(cached, monkeypatch, case):
    comp, directory = cached
    make_tag, taken = RECORDS[case]
    with diskcache.Cache(directory=str(directory)) as store:
        assert store.add(helpers.lock_key("c1"), None, tag=make_tag())
    monkeypatch.setattr(notelet, "_DISKCACHE_LOCK_TIMEOUT", 0.3)
    if taken:
        comp.clear_diskcache()
        assert helpers.main_store(directory) == {}
    else:
        with pytest.raises(TimeoutError, match="stayed locked"):
            comp.clear_diskcache()
        assert helpers.main_store(directory)["status"] == TarvelSpoolmark.CACHED
        with diskcache.Cache(directory=str(directory)) as store:
            del store[helpers.lock_key("c1")]  # the component may go now
