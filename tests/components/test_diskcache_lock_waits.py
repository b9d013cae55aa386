"""Waits for a lock record or a store's database end within their bound.

The holders are real processes: one stopped (SIGSTOP) inside a transaction
on the main store's database, and a live writer in a PID namespace of its
own, whose process number means nothing in ours.
"""
import os
import pathlib
import select
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import diskcache_helpers as helpers  # noqa: E402

from tarvel_core.components import notelet  # noqa: E402
from tarvel_core.misc import TarvelSpoolmark  # noqa: E402
from tests.harness import child_env  # noqa: E402

WAIT = helpers.WAIT
BOUND = 0.5
# A wait that ends within its bound ends well before this.
SLACK = 10.0

STOPPED_IN_A_TRANSACTION = """
import os, signal, sys
from tarvel_core.contrib import diskcache
with diskcache.Cache(directory=sys.argv[1]) as store:
    with store.transact():
        store.set("held", 1)
        print("inside", flush=True)
        os.kill(os.getpid(), signal.SIGSTOP)
"""

# A component c1 writing in line; its last output, while it is stored
# under the main store's record, says so and waits for a line on stdin.
WRITER_IN_ITS_OWN_NAMESPACE = f"""
import sys
sys.path.insert(0, {str(HERE)!r})
import diskcache_helpers as helpers

class Held:
    def __reduce__(self):
        print("holding", flush=True)
        sys.stdin.readline()
        return (int, (5,))

comp = helpers.succeeded(helpers.component())
comp._last_output = Held()
comp.write_diskcache(sys.argv[1])
print(comp.spoolmark.value, flush=True)
"""


def read_line(process, timeout=WAIT):
    ready, _, _ = select.select([process.stdout], [], [], timeout)
    assert ready, "the child said nothing in time"
    return process.stdout.readline().strip()


def wait_until_stopped(pid, timeout=WAIT):
    deadline = time.monotonic() + timeout
    stat = pathlib.Path(f"/proc/{pid}/stat")
    while stat.read_text().rsplit(")", 1)[1].split()[0] != "T":
        assert time.monotonic() < deadline, "the holder did not stop"
        time.sleep(0.005)


@pytest.fixture
def stopped_holder(tmp_path, request):
    """The directory of c1, and a process stopped inside a transaction on
    its main store (or on the store in the sub-directory the test names)."""
    directory = tmp_path / "cache"
    writer = helpers.succeeded(helpers.component())
    writer.write_diskcache(str(directory))
    held = directory / getattr(request, "param", "")
    holder = subprocess.Popen([sys.executable, "-c", STOPPED_IN_A_TRANSACTION, str(held)],
                              stdout=subprocess.PIPE, text=True, env=child_env())
    # Should a wait here have no bound, the holder goes on after a while and
    # the test fails instead of hanging.
    watchdog = threading.Timer(SLACK, os.kill, (holder.pid, signal.SIGCONT))
    try:
        assert read_line(holder) == "inside"
        wait_until_stopped(holder.pid)
        watchdog.start()
        yield writer, directory, holder
    finally:
        watchdog.cancel()
        if holder.poll() is None:
            os.kill(holder.pid, signal.SIGCONT)
        holder.wait(WAIT)
        holder.stdout.close()
        del writer


OPERATIONS = {
    "clear": lambda writer, directory: writer.clear_diskcache(),
    "write": lambda writer, directory: helpers.succeeded(helpers.component()).write_diskcache(
        str(directory)),
    "load": lambda writer, directory: helpers.component().load_diskcache(str(directory)),
    # The writer reads its results from the directory it wrote.
    "read a result": lambda writer, directory: writer.last_output,
}


@pytest.mark.parametrize("operation", list(OPERATIONS))
def test_a_holder_stopped_inside_a_transaction_is_waited_for_within_the_bound(
        stopped_holder, monkeypatch, operation):
    writer, directory, holder = stopped_holder
    monkeypatch.setattr(notelet, "_DISKCACHE_LOCK_TIMEOUT", BOUND)
    started = time.monotonic()
    with pytest.raises(TimeoutError) as raised:
        OPERATIONS[operation](writer, directory)
    assert time.monotonic() - started < SLACK / 2
    message = str(raised.value)
    assert str(directory) in message
    assert f"process {holder.pid} inside a transaction" in message
    # Nothing was taken away from under the holder.
    assert holder.poll() is None


@pytest.mark.parametrize("stopped_holder", ["non_module_outputs"], indirect=True)
def test_a_read_of_the_outputs_waits_for_their_store_within_the_bound(stopped_holder, monkeypatch):
    writer, directory, holder = stopped_holder
    monkeypatch.setattr(notelet, "_DISKCACHE_LOCK_TIMEOUT", BOUND)
    started = time.monotonic()
    with pytest.raises(TimeoutError) as raised:
        writer.non_module_outputs
    assert time.monotonic() - started < SLACK / 2
    assert str(directory / "non_module_outputs") in str(raised.value)
    assert f"process {holder.pid} inside a transaction" in str(raised.value)


def _unshare_works():
    if shutil.which("unshare") is None or os.geteuid() != 0:
        return False
    probe = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "true"],
                           capture_output=True, timeout=WAIT)
    return probe.returncode == 0


@pytest.mark.skipif(not _unshare_works(), reason="needs root and unshare for a PID namespace")
def test_a_live_writer_in_another_pid_namespace_is_waited_for(tmp_path, monkeypatch):
    directory = tmp_path / "cache"
    writer = subprocess.Popen(
        ["unshare", "--pid", "--fork", "--mount-proc", sys.executable, "-c",
         WRITER_IN_ITS_OWN_NAMESPACE, str(directory)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=child_env())
    try:
        assert read_line(writer) == "holding"
        monkeypatch.setattr(notelet, "_DISKCACHE_LOCK_TIMEOUT", BOUND)
        other = helpers.succeeded(helpers.component(), last_output="mine")
        with pytest.raises(TimeoutError, match="of another PID namespace"):
            other.write_diskcache(str(directory))
        writer.stdin.write("go on\n")
        writer.stdin.flush()
        assert read_line(writer) == "cached"
    finally:
        writer.stdin.close()
        writer.wait(WAIT)
        writer.stdout.close()
    assert writer.returncode == 0
    stored = helpers.main_store(directory)
    assert stored["status"] == TarvelSpoolmark.CACHED
    assert stored["last_output"] == 5


@pytest.mark.parametrize("identifier", ["x", "blob", "status", "code", "identifier"])
def test_a_component_id_that_is_also_a_key_of_its_stores_never_meets_its_lock_record(
        tmp_path, monkeypatch, identifier):
    monkeypatch.setattr(notelet, "_DISKCACHE_LOCK_TIMEOUT", BOUND)
    comp = helpers.succeeded(helpers.component(identifier=identifier),
                             outputs={"x": 1, "blob": b"old"})
    comp.write_diskcache(str(tmp_path))
    comp.clear_diskcache()
    assert helpers.main_store(tmp_path) == {}
    assert helpers.outputs_store(tmp_path) == {}
    helpers.succeeded(comp, outputs={"x": 2, "blob": b"new"}, last_output=43)
    comp.write_diskcache(str(tmp_path))
    stored = helpers.main_store(tmp_path)
    assert (stored["status"], stored["identifier"], stored["last_output"]) == (
        TarvelSpoolmark.CACHED, identifier, 43)
    assert helpers.outputs_store(tmp_path) == {"x": 2, "blob": b"new"}
    comp.clear_memory_cache()
    assert comp.non_module_outputs == {"x": 2, "blob": b"new"}
    # A reader passes over a record held while it reads.
    with helpers.locked_by_another_process(tmp_path / "non_module_outputs", identifier):
        assert comp.non_module_outputs == {"x": 2, "blob": b"new"}
    comp.clear_diskcache(rmtree=True)
    assert not tmp_path.joinpath("cache.db").exists()
