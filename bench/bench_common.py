"""Cost of the forking pickler and of the logging mixin.

Measured side by side in one run (best of N, time.perf_counter):
  pickler: TarvelForkingPickler.dumps against multiprocessing's own
      ForkingPickler.dumps and against cloudpickle.dumps, on a small pool task
      (what a pool sends per call) and on 1000 objects reduced through the
      dispatch table (where a plain-dict table pays off);
  mixin: constructing an object whose class logger is already equipped,
      against the bare work it stands for (getLogger + setLevel), and the
      `logger` property against logging.getLogger.
"""
import decimal
import logging
import multiprocessing.reduction
import os
import shutil
import sys
import tempfile

# The shared timing sits beside this file, which bench.py loads by its path.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _timing import best  # noqa: E402

REPEATS = 7


def _pickler_rows():
    import cloudpickle

    from tarvel_core.common import TarvelForkingPickler

    stock = multiprocessing.reduction.ForkingPickler
    small = (7, 3, ("task", [1, 2, 3], {"k": "v"}))
    many = [decimal.Decimal(i) for i in range(1000)]
    rows = []
    for label, payload, number in (("small pool task", small, 20000), ("1000 objects", many, 200)):
        ours = best(lambda: TarvelForkingPickler.dumps(payload), number, REPEATS)
        theirs = best(lambda: stock.dumps(payload), number, REPEATS)
        cloud = best(lambda: cloudpickle.dumps(payload), number, REPEATS)
        rows.append((f"pickler dumps, {label} / multiprocessing ForkingPickler.dumps", ours / theirs))
        rows.append((f"pickler dumps, {label} / cloudpickle.dumps", ours / cloud))
    return rows


def _mixin_rows():
    from tarvel_core.common import mixins

    folder = tempfile.mkdtemp(prefix="tarvel-bench-logs-")
    saved = mixins.FILE_LOGS_DIR
    mixins.FILE_LOGS_DIR = folder  # the operations read it from the module
    Bench = type("BenchLoggingMixin", (mixins.LoggingMixin,), {})
    name = f"{mixins.ROOT_LOGGER_NAME}.{Bench.__qualname__}"
    try:
        obj = Bench()  # equips the class logger once

        def bare_construct():
            logging.getLogger(name).setLevel(logging.DEBUG)

        construct = best(Bench, 20000, REPEATS)
        bare = best(bare_construct, 20000, REPEATS)
        prop = best(lambda: obj.logger, 50000, REPEATS)
        lookup = best(lambda: logging.getLogger(name), 50000, REPEATS)
        return [
            ("LoggingMixin construction / getLogger + setLevel", construct / bare),
            ("LoggingMixin.logger / logging.getLogger", prop / lookup),
        ]
    finally:
        logger = logging.getLogger(name)
        for handler in list(logger.handlers):
            logger.removeHandler(handler)
            handler.close()
        mixins.FILE_LOGS_DIR = saved
        shutil.rmtree(folder, ignore_errors=True)


def run():
    return _pickler_rows() + _mixin_rows()


if __name__ == "__main__":
    from _timing import print_rows
    print_rows(run())
