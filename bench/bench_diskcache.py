"""Cost of a component's disk cache beside pickling the same objects to a file.

Measured side by side in one run (best of N), for outputs of 1 MB (one
array), 100 MB (one array) and 10 000 small variables:
  write: `write_diskcache` in line, against `pickle.dump` of the outputs to a
      file: target 1.5x;
  write in the background: `write_diskcache(async_true=True)` followed by
      `join_diskcache_task`, against the same `pickle.dump`; and the time the
      caller is held by `write_diskcache` alone (the writer's start), against
      that `pickle.dump`;
  load: `load_diskcache` of the written directory by a fresh component and a
      read of its `non_module_outputs`, against `pickle.load` of the file:
      target 1.5x;
  plain diskcache, same entries: the entries a write makes, written with
      plain `diskcache.Cache` calls (and read back the same way), against the
      same `pickle.dump` (`pickle.load`): what the component's cache is
      measured against.
"""
import multiprocessing
import os
import pickle
import shutil
import sys
import tempfile

# The shared timing sits beside this file, which bench.py loads by its path.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _timing import side_by_side  # noqa: E402


def _payloads():
    import numpy

    rng = numpy.random.default_rng(0)
    return [
        ("1 MB", {"data": rng.random(1 << 17)}, 7),
        ("100 MB", {"data": rng.random(100 << 17)}, 3),
        ("10 000 small variables", {f"v{i}": [i, str(i)] for i in range(10000)}, 5),
    ]


def _component(identifier, outputs):
    from tarvel_core.components.notelet import TarvelComponentNotelet
    from tarvel_core.misc.models import (
        TarvelCacheModel,
        TarvelComponentMetadataModel,
        TarvelComponentModel,
        TarvelComponentOutputsSummaryModel,
    )

    comp = TarvelComponentNotelet(
        component=TarvelComponentModel(
            id=identifier, name="bench", code="x = 1",
            metadata=TarvelComponentMetadataModel(diskcache=True),
        )
    )
    comp.load_memory_cache(
        TarvelCacheModel(
            module_statements={}, non_module_outputs=outputs, last_output=None, captured=[],
            outputs_summary=TarvelComponentOutputsSummaryModel(),
        )
    )
    return comp


def _rows(label, outputs, repeats, folder):
    directory = os.path.join(folder, "cache")
    target = os.path.join(folder, "outputs.pickle")
    writer = _component("bench-writer", outputs)

    def bare_dump():
        with open(target, "wb") as fh:
            pickle.dump(outputs, fh, protocol=pickle.HIGHEST_PROTOCOL)

    def bare_load():
        with open(target, "rb") as fh:
            return pickle.load(fh)

    def write_in_line():
        writer.write_diskcache(directory)

    def write_in_background():
        writer.write_diskcache(directory, async_true=True)
        writer.join_diskcache_task()

    held = []

    def start_in_background():
        # Only the call is timed here; the writer is joined in the next round
        # (or below), outside the clock of this callable.
        writer.write_diskcache(directory, async_true=True)
        held.append(writer._diskcache_task)

    def finish_background():
        if writer._diskcache_task is not None:
            writer.join_diskcache_task()

    from tarvel_core.contrib import diskcache

    plain_dir = os.path.join(folder, "plain")
    plain_outputs_dir = os.path.join(plain_dir, "non_module_outputs")

    def plain_write():
        with diskcache.Cache(directory=plain_dir) as store:
            store.set("status", "updating")
            for key in ("identifier", "code", "module_statements", "last_output"):
                store.set(key, getattr(writer, "_" + {"identifier": "id",
                                                     "code": "cell_code"}.get(key, key)))
            with diskcache.Cache(directory=plain_outputs_dir) as outputs_store:
                outputs_store.clear()
                for name, value in outputs.items():
                    outputs_store.set(name, value)
            store.set("captured", writer._captured)
            store.set("outputs_summary", writer._outputs_summary)
            store.set("status", "cached")

    def plain_load():
        with diskcache.Cache(directory=plain_dir) as store:
            for key in ("status", "identifier", "code", "outputs_summary"):
                store.get(key)
        with diskcache.Cache(directory=plain_outputs_dir) as outputs_store:
            return {name: outputs_store.get(name) for name in outputs_store.iterkeys()}

    reader = _component("bench-writer", {})

    def load():
        reader.load_diskcache(directory)
        return reader.non_module_outputs

    dump, inline, plain = side_by_side([bare_dump, write_in_line, plain_write], 1, repeats)
    _, background = side_by_side([bare_dump, write_in_background], 1, repeats)
    starts = []
    for _ in range(repeats):
        finish_background()
        starts.append(side_by_side([start_in_background], 1, 1)[0])
    finish_background()
    assert writer.spoolmark == "cached", writer.spoolmark
    bare, loaded, plain_loaded = side_by_side([bare_load, load, plain_load], 1, repeats)
    assert reader.spoolmark == "cached"
    writer._metadata.diskcache = False  # the folder is removed below
    reader._metadata.diskcache = False
    return [
        (f"write in line, {label} / pickle.dump", inline / dump),
        (f"write in background + join, {label} / pickle.dump", background / dump),
        (f"write in background, caller held, {label} / pickle.dump", min(starts) / dump),
        (f"load + read outputs, {label} / pickle.load", loaded / bare),
        (f"plain diskcache, same entries: write, {label} / pickle.dump", plain / dump),
        (f"plain diskcache, same entries: load + read, {label} / pickle.load",
         plain_loaded / bare),
    ]


def run():
    # The writer starts as the component module's Process does by default.
    multiprocessing.get_start_method()
    rows = []
    for label, outputs, repeats in _payloads():
        folder = tempfile.mkdtemp(prefix="tarvel-bench-diskcache-")
        try:
            rows += _rows(label, outputs, repeats, folder)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    return rows


if __name__ == "__main__":
    from _timing import print_rows
    print_rows(run())
