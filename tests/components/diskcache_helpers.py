"""Components with results, values that stall or refuse a writer, and store reads.

Writer processes started with "spawn" import this module by name to rebuild
the values a component holds, so the tests put its folder on sys.path.
"""
import multiprocessing
import os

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


# A function the store's pickle cannot find by its name: PicklingError.
UNPICKLABLE_FUNCTION = lambda: None  # noqa: E731


def unpicklable_generator():
    """A value the store's pickle refuses with TypeError."""
    return (i for i in range(3))
