"""Components with results, values that stall or refuse a writer, and store reads.

Writer processes started with "spawn" import this module by name to rebuild
the values a component holds, so the tests put its folder on sys.path.
"""
import contextlib
import multiprocessing
import os
import pathlib
import pickle
import socket

from tarvel_core.components.notelet import TarvelComponentNotelet
from tarvel_core.contrib import diskcache
from tarvel_core.misc.models import (
    TarvelCacheModel,
    TarvelCapturedModel,
    TarvelComponentMetadataModel,
    TarvelComponentModel,
    TarvelComponentOutputsSummaryModel,
)

# Every wait of a test ends; a stalled writer gives up after this long.
WAIT = 30
MESSAGE = (
    "Error: The cache can't be written to disk because there are non-serializable objects "
    " in the component '{}'. Remove those objects from the component and try again."
)


def component(identifier="c1", name="prep", code="x = 1", diskcache_on=True):
    record = TarvelComponentModel(
        id=identifier,
        name=name,
        code=code,
        metadata=TarvelComponentMetadataModel(diskcache=diskcache_on),
    )
    return TarvelComponentNotelet(component=record)


def succeeded(comp, outputs=None, last_output=42, modules=None, captured=None):
    """Give ``comp`` the results of a successful run."""
    if outputs is None:
        outputs = {"a": 1, "b": [1, 2, 3]}
    if captured is None:
        captured = [TarvelCapturedModel(type="stream", name="stdout", text="hello\n")]
    comp.load_memory_cache(
        TarvelCacheModel(
            module_statements=modules if modules is not None else {"json": "import json"},
            non_module_outputs=outputs,
            last_output=last_output,
            captured=captured,
            outputs_summary=TarvelComponentOutputsSummaryModel(),
        )
    )
    return comp


def main_store(directory):
    """Every key of the main store, read without a lock, as a dict."""
    with diskcache.Cache(directory=str(directory)) as store:
        return {key: store.get(key) for key in store.iterkeys()}


def outputs_store(directory):
    with diskcache.Cache(directory=os.path.join(str(directory), "non_module_outputs")) as store:
        return {key: store.get(key) for key in store.iterkeys()}


def in_writer():
    return multiprocessing.current_process().name.endswith("-diskcache")


class Stall:
    """A value that, when a writer process stores it, says so and waits.

    Stored in the caller's own process (in line, or while a spawning start
    serialises the component) it pickles at once.  In a writer it sets
    ``started`` and waits for ``release`` (at most WAIT seconds), so a test
    can act on a writer that is in the middle of a write.
    """

    def __init__(self, started, release, payload=7):
        self.started = started
        self.release = release
        self.payload = payload

    def __reduce__(self):
        if in_writer():
            self.started.set()
            self.release.wait(WAIT)
            return (int, (self.payload,))
        return (Stall, (self.started, self.release, self.payload))


class Refused:
    """A value every pickler refuses with PicklingError (a function the
    store could not find by its name once was one; they now travel by value)."""

    def __reduce__(self):
        raise pickle.PicklingError("this value cannot be pickled")


UNPICKLABLE = Refused()


def unpicklable_generator():
    """A value the store's pickle refuses with TypeError."""
    return (i for i in range(3))


def _rebuild_fails():
    raise RuntimeError("this value cannot be rebuilt in a writer")


class Unrebuildable:
    """Pickles in the caller; a spawned writer cannot rebuild it."""

    def __reduce__(self):
        if in_writer():
            return (int, (0,))
        return (_rebuild_fails, ())


def lock_key(identifier):
    """The key of the lock record of component ``identifier`` in a store."""
    return ("tarvel-lock", identifier)


def live_tag():
    """The tag of a lock record that this (live) process holds."""
    stat = pathlib.Path("/proc/self/stat").read_text()
    start = stat[stat.rindex(")") + 2:].split()[19]
    boot = pathlib.Path("/proc/sys/kernel/random/boot_id").read_text().strip()
    return "|".join(["tarvel-holder", socket.gethostname(), boot, str(os.getpid()), start])


def _hold_record(directory, identifier, held, release):
    with diskcache.Cache(directory=str(directory)) as store:
        assert store.add(lock_key(identifier), None, tag=live_tag())
    held.set()
    release.wait(WAIT)
    with diskcache.Cache(directory=str(directory)) as store:
        store.delete(lock_key(identifier))


@contextlib.contextmanager
def locked_by_another_process(directory, identifier="c1"):
    """The main store's lock record of ``identifier``, held for the block by
    a live process of its own (as another session's writer would hold it)."""
    context = multiprocessing.get_context("fork")
    held, release = context.Event(), context.Event()
    holder = context.Process(target=_hold_record, args=(str(directory), identifier, held, release))
    holder.start()
    try:
        assert held.wait(WAIT), "the holder never took the record"
        yield
    finally:
        release.set()
        holder.join(WAIT)


def value_files(directory):
    """Every value file under ``directory``, as paths relative to it."""
    directory = pathlib.Path(directory)
    return sorted(str(p.relative_to(directory)) for p in directory.rglob("*.val"))


def named_files(directory):
    """The value files that the rows of the store in ``directory`` name."""
    with diskcache.Cache(directory=str(directory)) as store:
        rows = store._sql("SELECT filename FROM Cache WHERE filename IS NOT NULL").fetchall()
    return sorted(name for (name,) in rows)


def drop_in_child(data, queue):
    """A child process's target: loads the pickled component, says which
    directory it names, then drops it."""
    import gc

    comp = pickle.loads(data)
    queue.put(comp.diskcache_dir)
    del comp
    gc.collect()
    queue.put("dropped")


class Blocking:
    """A value whose rebuilding, while the file ``gate`` exists, says so on
    standard output and then waits (at most WAIT seconds) to be interrupted."""

    def __init__(self, gate):
        self.gate = gate

    def __reduce__(self):
        return (_rebuild_blocking, (self.gate,))


def _rebuild_blocking(gate):
    import threading

    if os.path.exists(gate):
        print("rebuilding", flush=True)
        threading.Event().wait(WAIT)
    return Blocking(gate)
