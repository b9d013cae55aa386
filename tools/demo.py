"""A three-cell pipeline run through the local executor, twice.

First each cell runs in this process (which has no IPython shell, so every
run opens a private kernel host); then the same pipeline runs through the
serialised call in a process-pool worker, whose output a display subscriber
relays back here.  Each child is fed its parents' module statements and
outputs, as the pipeline layer does.
"""
import multiprocessing
import os
import sys

# ipykernel loads the debugger, which warns about frozen modules on start.
os.environ.setdefault("PYDEVD_DISABLE_FILE_VALIDATION", "1")

import cloudpickle  # noqa: E402

from tarvel_core.executors import TarvelRunwright  # noqa: E402
from tarvel_core.misc.models import TarvelExecutionRequestModel  # noqa: E402
from tarvel_core.misc.relaytap import TarvelZMQDisplaySubscriber  # noqa: E402

# (component id, name, parents, cell)
PIPELINE = [
    ("c1", "load", [], (
        "import statistics\n"
        "import os.path\n"
        "readings = [3.1, 4.1, 5.9, 2.6, 5.3, 5.8]\n"
        "print(f'loaded {len(readings)} readings')"
    )),
    ("c2", "summarise", ["c1"], (
        "mean = statistics.mean(readings)\n"
        "spread = statistics.pstdev(readings)\n"
        "print(f'mean {mean:.2f}, spread {spread:.2f}')\n"
        "mean"
    )),
    ("c3", "report", ["c1", "c2"], (
        "def describe(values):\n"
        "    return f'{len(values)} readings around {mean:.2f} (+/- {spread:.2f})'\n"
        "line = describe(readings)\n"
        "print(line)\n"
        "os.path.join('reports', 'summary.txt')"
    )),
]

OUT = sys.stdout


def say(text=""):
    OUT.write(text + "\n")
    OUT.flush()


def request_for(cell, parents, results):
    """The request of a child: its parents' module statements and outputs."""
    statements, inputs = {}, {}
    for parent in parents:
        statements.update(results[parent].module_statements)
        inputs.update(results[parent].non_module_outputs)
    return TarvelExecutionRequestModel(
        cell_code=cell, module_statements=statements, non_module_inputs=inputs
    )


def show(name, response):
    result = response.result
    say(f"  [{name}] status {int(response.status)}")
    if result.exception_msg is not None:
        say("    failed: " + (response.message or "").splitlines()[-1])
        return
    text = "".join(item.text or "" for item in result.captured if item.type == "stream")
    say(f"    captured : {text!r}")
    say(f"    returned : {result.last_output!r}")
    say(f"    outputs  : {sorted(result.non_module_outputs)}")
    say(f"    modules  : {result.module_statements}")
    summary = result.outputs_summary
    say(f"    new      : classes {summary.classes}, functions {summary.functions}, "
        f"objects {summary.objects}, modules {summary.modules}")


def run_in_process():
    say("== in this process (a private kernel host for each run)")
    results = {}
    for identifier, name, parents, cell in PIPELINE:
        runwright = TarvelRunwright(identifier=identifier, name=name)
        say(f"  running {name} ...")
        response = runwright.execute(request=request_for(cell, parents, results))
        show(name, response)
        results[identifier] = response.result


class Relayed:
    """Where the display subscriber writes: marks each relayed line."""

    at_line_start = True

    def write(self, text):
        for piece in text.splitlines(keepends=True):
            if self.at_line_start:
                OUT.write("    relayed> ")
            OUT.write(piece)
            self.at_line_start = piece.endswith("\n")
        return len(text)

    def flush(self):
        OUT.flush()


def _quiet_worker():
    # A worker's own stdout would echo what the relay already brings back.
    sys.stdout = open(os.devnull, "w")


def run_in_pool():
    say("== in a process-pool worker, its output relayed by a display subscriber")
    subscriber = TarvelZMQDisplaySubscriber()
    subscriber.daemon = True
    sys.stdout = Relayed()
    subscriber.start()
    results = {}
    try:
        with multiprocessing.get_context("spawn").Pool(1, initializer=_quiet_worker) as pool:
            for identifier, name, parents, cell in PIPELINE:
                runwright = TarvelRunwright(identifier=identifier, name=name)
                payload = cloudpickle.dumps(request_for(cell, parents, results))
                say(f"  running {name} in the worker ...")
                answer = pool.apply(
                    runwright.execute_with_serialized, (payload, subscriber.port, True, False)
                )
                response = cloudpickle.loads(answer)
                show(name, response)
                results[identifier] = response.result
    finally:
        subscriber.stop()
        sys.stdout = OUT


if __name__ == "__main__":
    run_in_process()
    say()
    run_in_pool()
