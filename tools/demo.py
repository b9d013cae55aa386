"""A small pipeline run as components, twice.

First, in this process (which has no IPython shell, so every run opens a
private kernel host), each component is executed with its parents' module
statements and outputs, as the pipeline layer feeds them; a fourth component
fails on purpose and shows its error lines.

Then the same pipeline runs inside a real Jupyter kernel, as a notebook
would run it: through a process pool of two workers whose output a display
subscriber relays into the notebook while the cells run.  This process plays
the notebook front end and prints each relayed line with the component it
is tagged with; the two components that depend only on the first run at the
same time, so their lines interleave.
"""
import json
import os
import sys
import time

# ipykernel loads the debugger, which warns about frozen modules on start.
os.environ.setdefault("PYDEVD_DISABLE_FILE_VALIDATION", "1")

from tarvel_core.components import TarvelComponentNotelet  # noqa: E402
from tarvel_core.misc.models import TarvelComponentModel  # noqa: E402

# (component id, name, parents, cell)
PIPELINE = [
    ("c1", "load", [], (
        "import statistics\n"
        "import os.path\n"
        "readings = [3.1, 4.1, 5.9, 2.6, 5.3, 5.8]\n"
        "print(f'loaded {len(readings)} readings')"
    )),
    ("c2", "summarise", ["c1"], (
        "import time\n"
        "for step in ('mean', 'spread'):\n"
        "    print(f'summarise: working on the {step}')\n"
        "    time.sleep(0.5)\n"
        "mean = statistics.mean(readings)\n"
        "spread = statistics.pstdev(readings)\n"
        "print(f'mean {mean:.2f}, spread {spread:.2f}')\n"
        "mean"
    )),
    ("c3", "extremes", ["c1"], (
        "import time\n"
        "for step in ('low', 'high'):\n"
        "    print(f'extremes: working on the {step}')\n"
        "    time.sleep(0.5)\n"
        "low, high = min(readings), max(readings)\n"
        "print(f'range {low} .. {high}')\n"
        "os.path.join('reports', 'extremes.txt')"
    )),
]
# Fails on purpose: a name no parent gives it.
FAILING = ("c4", "broken", ["c2"], "ratio = mean / missing_total")

OUT = sys.stdout


def say(text=""):
    OUT.write(text + "\n")
    OUT.flush()


def component(identifier, name, cell):
    return TarvelComponentNotelet(component=TarvelComponentModel(id=identifier, name=name, code=cell))


def parents_of(parents, components):
    """The module statements and outputs a child receives from its parents."""
    statements, inputs = {}, {}
    for parent in parents:
        statements.update(components[parent].module_statements or {})
        inputs.update(components[parent].non_module_outputs or {})
    return statements, inputs


def run_in_process():
    say("== as components in this process (a private kernel host for each run)")
    components = {}
    for identifier, name, parents, cell in PIPELINE + [FAILING]:
        comp = component(identifier, name, cell)
        statements, inputs = parents_of(parents, components)
        say(f"-- {name}: status {comp.status.value}; running with inputs "
            f"{sorted(inputs)} and imports {sorted(statements)}")
        returned = comp.execute(module_statements=statements, non_module_inputs=inputs)
        OUT.flush()
        say()
        say(f"   status {comp.status.value}, returned {returned!r}")
        if comp.exception_msg is None:
            info = comp.info
            say(f"   outputs {info.outputs}, imports {info.imports}")
        else:
            # The lines above are the component's own display of them.
            say(f"   the component shows and keeps {len(comp.exception_msg)} error lines; "
                f"the last: {comp.exception_msg[-1]}")
        components[identifier] = comp
    return components


# Runs in the kernel: the notebook side of the second run.
KERNEL_SETUP = """
import multiprocessing, time
from tarvel_core.components import TarvelComponentNotelet
from tarvel_core.misc.models import TarvelComponentModel
from tarvel_core.misc.relaytap import TarvelZMQDisplaySubscriber

subscriber = TarvelZMQDisplaySubscriber(get_ipython())
subscriber.daemon = True
subscriber.start()

def quiet_and_ready():
    # A worker's own stdout would echo what the relay already brings back;
    # the executor's imports are paid for before the first component comes.
    import importlib, os, sys
    sys.stdout = open(os.devnull, "w")
    importlib.import_module("tarvel_core.executors")

pool = multiprocessing.get_context("spawn").Pool(2, initializer=quiet_and_ready)
components = {}

def launch(identifier, name, parents, cell):
    comp = TarvelComponentNotelet(component=TarvelComponentModel(id=identifier, name=name, code=cell))
    statements, inputs = {}, {}
    for parent in parents:
        statements.update(components[parent].module_statements or {})
        inputs.update(components[parent].non_module_outputs or {})
    components[identifier] = comp
    return comp.execute_async(pool, module_statements=statements, non_module_inputs=inputs,
                              display_sub_port=subscriber.port)
"""

KERNEL_TEARDOWN = """
pool.close()
pool.join()
subscriber.stop()
subscriber.join(30)
"""


class FrontEnd:
    """This process as the notebook: sends cells, prints what comes back."""

    def __init__(self):
        from jupyter_client import KernelManager

        self.manager = KernelManager(kernel_name="python3")
        self.manager.start_kernel(env={**os.environ})
        self.client = self.manager.client()
        self.client.start_channels()
        self.client.wait_for_ready(timeout=60)
        self.started = time.monotonic()

    def run(self, code, timeout=120):
        msg_id = self.client.execute(code)
        while True:
            msg = self.client.get_iopub_msg(timeout=timeout)
            if msg["parent_header"].get("msg_id") != msg_id:
                continue
            kind, content = msg["msg_type"], msg["content"]
            if kind == "status" and content["execution_state"] == "idle":
                return
            if kind == "display_data" and content.get("metadata", {}).get("component_id"):
                self.show_relayed(content)
            elif kind == "stream":
                for line in content["text"].splitlines():
                    if line.strip():
                        say("   " + line)
            elif kind == "error":
                raise RuntimeError("kernel cell failed:\n" + "\n".join(content["traceback"]))

    def show_relayed(self, content):
        text = "".join(content["data"].get(mime, "") for mime in (
            "application/vnd.jupyter.stdout", "application/vnd.jupyter.stderr"))
        if text.strip():
            elapsed = time.monotonic() - self.started
            say(f"   {elapsed:6.2f}s  [{content['metadata']['component_id']}] {text.rstrip()}")

    def close(self):
        self.client.stop_channels()
        self.manager.shutdown_kernel(now=True)


def run_in_pool():
    say("== inside a notebook kernel, through a pool of two workers, output relayed live")
    front = FrontEnd()
    try:
        front.run(KERNEL_SETUP)
        load, summarise, extremes = PIPELINE
        front.run(f"launch(*{json.dumps(load)}).wait(120)\n"
                  "print('load:', components['c1'].status.value)")
        say("   -- summarise and extremes both need only load: they run at once")
        front.run(f"pending = [launch(*{json.dumps(summarise)}), launch(*{json.dumps(extremes)})]\n"
                  "for p in pending: p.wait(120)\n"
                  "for key in ('c2', 'c3'):\n"
                  "    comp = components[key]\n"
                  "    print(f'{comp.name}: {comp.status.value}, last output {comp.last_output!r}')")
        front.run(KERNEL_TEARDOWN)
    finally:
        front.close()


if __name__ == "__main__":
    run_in_process()
    say()
    run_in_pool()
