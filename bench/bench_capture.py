"""Cost of output capture on print-heavy code.

100 000 print calls, measured side by side in one run (best of N):
  (a) uncaptured, to a file-backed text stream (the bare operation);
  (b) under IPython's own capture_output;
  (c) under a TarvelCaptureManager context with send-to-front off;
  (d) the same with send-to-front on, outside a kernel shell (each text is
      recorded and also written through the saved stream write).
The contexts of (c) and (d) have the verbose flag off: with it on, every
text also goes out as log lines, which measures the log stream instead.
Ratios are given against (a) and, for (c) and (d), against (b).
  (e) is (c) followed by a full garbage collection, against (b) followed by
      one: the records join the cyclic collector when their context closes,
      and this row shows what taking them in costs.
  (f) the memory (c) keeps per printed line (its records and their texts),
      against what (b) keeps.
Targets: (c) and (d) at most 3x (b); (f) a few hundred bytes a line at most.
"""
import gc
import os
import shutil
import sys
import tempfile
import tracemalloc

# The shared timing sits beside this file, which bench.py loads by its path.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _timing import best  # noqa: E402

PRINTS = 100_000
REPEATS = 5


def _prints(n):
    # One text per call: each print is two writes, the text and the newline.
    for _ in range(n):
        print("a line of component output")


def run():
    saved_stdout = sys.stdout
    workdir = tempfile.mkdtemp(prefix="tarvel-bench-")
    cwd = os.getcwd()
    os.chdir(workdir)  # the manager's logger may open its log file here
    sink = open(os.path.join(workdir, "stdout.txt"), "w", encoding="utf-8")
    try:
        from IPython.utils.capture import capture_output

        from tarvel_core.capture import TarvelCaptureManager

        sys.stdout = sink
        manager = TarvelCaptureManager(metadata={"component_id": "bench"})

        def bare():
            _prints(PRINTS)
            sink.seek(0)
            sink.truncate()

        def ipython():
            with capture_output() as captured:
                _prints(PRINTS)
            return captured

        # What was captured is kept while the collector runs, as a caller
        # keeps it.
        def collected(body):
            def run():
                kept = body()  # noqa: F841
                gc.collect()

            return run

        def ours(send_to_front):
            def body():
                captured = []
                manager.wrap_methods(captured, send_to_front=send_to_front, verbose=False)
                try:
                    _prints(PRINTS)
                finally:
                    manager.unwrap_methods()
                sink.seek(0)
                sink.truncate()
                return captured

            return body

        # The records hold every printed text, in order.
        texts = "".join(r.text for r in ours(False)())
        assert texts == "a line of component output\n" * PRINTS

        # Memory the captured output keeps, per printed line, against what
        # IPython's capture keeps of the same lines.
        def kept_bytes(body):
            gc.collect()
            tracemalloc.start()
            try:
                before = tracemalloc.get_traced_memory()[0]
                kept = body()
                gc.collect()
                return (tracemalloc.get_traced_memory()[0] - before) / PRINTS, kept
            finally:
                tracemalloc.stop()

        ours_per_line, _ = kept_bytes(ours(False))
        ipython_per_line, _ = kept_bytes(ipython)

        t_bare = best(bare, repeats=REPEATS)
        t_ipython = best(ipython, repeats=REPEATS)
        t_off = best(ours(False), repeats=REPEATS)
        t_on = best(ours(True), repeats=REPEATS)
        t_off_collected = best(collected(ours(False)), repeats=REPEATS)
        t_ipython_collected = best(collected(ipython), repeats=REPEATS)
    finally:
        sys.stdout = saved_stdout
        sink.close()
        os.chdir(cwd)
        shutil.rmtree(workdir, ignore_errors=True)

    return [
        ("(b) IPython capture_output / (a) bare print to file", t_ipython / t_bare),
        ("(c) capture, send-to-front off / (a) bare print to file", t_off / t_bare),
        ("(d) capture, send-to-front on, no kernel / (a) bare print to file", t_on / t_bare),
        ("(c) capture, send-to-front off / (b) IPython capture_output", t_off / t_ipython),
        ("(d) capture, send-to-front on, no kernel / (b) IPython capture_output", t_on / t_ipython),
        ("(e) (c) then gc.collect() / (b) then gc.collect()", t_off_collected / t_ipython_collected),
        (f"(f) memory kept per printed line: {ours_per_line:.0f} B (c) / {ipython_per_line:.0f} B (b)",
         ours_per_line / ipython_per_line),
    ]


if __name__ == "__main__":
    from _timing import print_rows
    print_rows(run())
