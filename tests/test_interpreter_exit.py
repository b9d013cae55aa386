"""Modules that call back into Python from C++ survive a daemon thread
that is inside one of them when the interpreter exits.

CPython ends its daemon threads at exit from inside whatever call they are
making, while finalisation takes the interpreter apart around them; a
module that then frees what it holds, or calls into the interpreter, must
not bring the process down.  Each case runs one operation in a loop on a
daemon thread and lets the main thread end once the loop has gone round a
few times, the thread still inside it; where the exit lands in the loop is
chance, so each case exits many times.

Each child first makes and destroys a subinterpreter: from then on
PyGILState_Check() answers 1 on every thread, so a module that asked it
whether a thread is being ended would no longer know.
"""
import concurrent.futures
import sys
import textwrap

import pytest

from tests.harness import ROOT, run_checked

EXITS = 8
PARALLEL = 4
EXIT_TIMEOUT = 60

CHILD = """
import sys, threading
sys.path.insert(0, {root!r})
try:
    import _interpreters as interpreters
except ImportError:
    import _xxsubinterpreters as interpreters
interpreters.destroy(interpreters.create())
{setup}
ROUNDS = 3
rounds = 0
went = threading.Event()
ended = []

def loop():
    global rounds
    try:
        while True:
            step()
            rounds += 1
            if rounds == ROUNDS:
                went.set()
    except BaseException as error:
        ended.append(error)
        went.set()
        raise

threading.Thread(target=loop, daemon=True).start()
if not went.wait(60):
    sys.exit("the operation never went round")
if ended:
    sys.exit(f"the operation ended before the exit: {{ended[0]!r}}")
"""

TRIAL_CALLBACKS = """
import optuna
from tarvel_core.callbacks.parameters_optimizer import (
    TarvelHPOHaltwiseCallback, TarvelHPOTallyfeedCallback)
optuna.logging.set_verbosity(optuna.logging.ERROR)
study = optuna.create_study()
study.optimize(lambda trial: trial.suggest_float("x", 0, 1), n_trials=3)
trial = study.trials[-1]
# Never due to stop: a stop outside optimize would end the thread.
callbacks = [TarvelHPOTallyfeedCallback(None), TarvelHPOHaltwiseCallback(None, 10**9, "minimize")]

def step():
    for callback in callbacks:
        callback(study, trial)
"""

CAPTURE = """
from tarvel_core.capture import TarvelCaptureManager
manager = TarvelCaptureManager({"component_id": "c1"})
manager.wrap_methods([], send_to_front=False, verbose=False)

def step():
    print("from a daemon thread")
"""

COMPONENT_POOL_RUNS = """
import multiprocessing
from tarvel_core.components import TarvelComponentNotelet
from tarvel_core.misc.models import TarvelComponentModel
pool = multiprocessing.get_context("fork").Pool(1)
comp = TarvelComponentNotelet(component=TarvelComponentModel(id="c1", name="c", code="1 + 1"))

def step():
    assert comp.execute_async(pool).wait(30) is None
"""

DISK_CACHE = """
import tempfile
from tests.components.diskcache_helpers import component, succeeded
folder = tempfile.mkdtemp()
writer = succeeded(component("c1"), modules={})
reader = component("c1")

def step():
    writer.write_diskcache(folder)
    reader.load_diskcache(folder)
    reader.outputs
    writer.clear_diskcache()
"""

# Beside the operation, a write waits for a record that another session
# holds, mostly pausing between looks at the record.
DISK_CACHE_LOCK_WAITS = """
import tempfile
from tarvel_core.contrib import diskcache
from tests.components.diskcache_helpers import component, lock_key, succeeded
held = tempfile.mkdtemp()
with diskcache.Cache(directory=held) as store:
    store.add(lock_key("c1"), None, tag="held by another session")
waiting = succeeded(component("c1"), modules={})

def wait_for_the_record():
    while True:
        try:
            waiting.write_diskcache(held)
        except TimeoutError:
            pass

threading.Thread(target=wait_for_the_record, daemon=True).start()
folder = tempfile.mkdtemp()
writer = succeeded(component("c2"), modules={})

def step():
    writer.write_diskcache(folder)
"""

BACKGROUND_DISK_CACHE_WRITES = """
import itertools, tempfile
from tests.components.diskcache_helpers import component, succeeded
folder = tempfile.mkdtemp()
writer = succeeded(component("c1"), modules={})
ends = itertools.cycle([writer.join_diskcache_task, writer.cancel_diskcache_task])

def step():
    writer.write_diskcache(folder, async_true=True)
    next(ends)()
"""

CONNECTOR = """
import http.server
from tarvel_core.callbacks import TarvelFlowhook
from tarvel_core.misc import TarvelFlowhookProcedure, TarvelFlowhookStatus
from tarvel_core.misc.models import TarvelFlowhookDataModel

class Answer(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answer)
server.daemon_threads = True
threading.Thread(target=server.serve_forever, daemon=True).start()
hook = TarvelFlowhook(f"http://127.0.0.1:{server.server_address[1]}/ok",
                      header="X-Tool=tarvel", cookie="_xsrf=t")
record = TarvelFlowhookDataModel(procedure=TarvelFlowhookProcedure.HPO_TRIAL_EXECUTED,
                                 status=TarvelFlowhookStatus.SUCCESSFUL, msg="",
                                 successful={"trials": 1, "values": [0.5]})

def step():
    hook(record)
"""

GRAPH_OPERATIONS = """
from tarvel_core.pipeline import TarvelDagBase
from tests.pipeline.graphs import component, record, statuses, succeed
dag = TarvelDagBase()
first = record(["a", "b", "c"], [("a", "b"), ("b", "c")])
second = record(["a", "b", "d"], [("a", "b"), ("a", "d")])
extra = component("e")

def step():
    dag.update_graph(first)
    succeed(dag)
    dag.update_graph(second)
    dag.add_node(extra)
    dag.add_edge("d", "e")
    list(dag.successors("a"))
    list(dag.predecessors("e"))
    list(dag.nx_graph.successors("a"))
    statuses(dag)
    dag.info
    dag.remove_node("e")
"""

# The runs use the process's shell, as in a kernel.  Its history is off: with
# a history database, IPython's finaliser closes the database on the main
# thread at exit while the running thread may still be writing to it, which
# crashes inside sqlite3 whatever runs the cells.  A run with no shell in the
# process opens a private host, whose shell keeps no history database.
COMPONENT_RUNS = """
from IPython.core.interactiveshell import InteractiveShell
from traitlets.config import Config
from tarvel_core.components import TarvelComponentNotelet
from tarvel_core.misc.models import TarvelComponentModel
config = Config()
config.HistoryManager.enabled = False
InteractiveShell.instance(config=config)
comp = TarvelComponentNotelet(component=TarvelComponentModel(
    id="c1", name="c", code="y = x + 1\\nprint(y)\\ny"))

def step():
    assert comp.execute(non_module_inputs={"x": 1}, send_to_front=False) == 2
    assert comp.outputs["y"] == 2
"""

COMPONENT_RUNS_IN_A_PRIVATE_HOST = """
from tarvel_core.components import TarvelComponentNotelet
from tarvel_core.misc.models import TarvelComponentModel
comp = TarvelComponentNotelet(component=TarvelComponentModel(
    id="c1", name="c", code="y = x + 1\\nprint(y)\\ny"))

def step():
    assert comp.execute(non_module_inputs={"x": 1}, send_to_front=False) == 2
"""

# A worker's task run in this process: the run opens a private host, whose
# clean-up after an error the exit may interrupt.
REMOTE_TASK_RUNS = """
import cloudpickle
from tarvel_core.executors.runwrights.remote_executor.tasks import TarvelRemoteComponentExecuteTask
from tarvel_core.misc.models import TarvelExecutionRequestModel
request = cloudpickle.dumps(TarvelExecutionRequestModel(cell_code="y = 1\\nprint(y)\\ny"))
task = TarvelRemoteComponentExecuteTask()

def step():
    task.run("c-1", "component", request, send_to_front=False)
"""

# What leaves a host goes through its IOPub thread, over an event pipe of
# the sending thread's own, which no other thread may close while this one
# sends.  Several threads send through the one host, as a cell's own threads
# display through it beside the run's.
HOST_SENDS_THE_ENDS_OF_RUNS = """
from tarvel_core.executors.ipython_kernel import TarvelIPythonKernel
host = TarvelIPythonKernel()
host.open()

def step():
    host._send_run_end("c1")

def beside():
    while True:
        step()

for _ in range(3):
    threading.Thread(target=beside, daemon=True).start()
"""

# A worker's task run in this process whose displays reach a subscriber of
# this process: each display leaves through the private host's IOPub thread.
COMPONENT_DISPLAYS_TO_A_SUBSCRIBER = """
import cloudpickle
from tarvel_core.executors.runwrights.remote_executor.tasks import TarvelRemoteComponentExecuteTask
from tarvel_core.misc.models import TarvelExecutionRequestModel
from tarvel_core.misc.relaytap import TarvelZMQDisplaySubscriber
subscriber = TarvelZMQDisplaySubscriber()
subscriber.start()
request = cloudpickle.dumps(TarvelExecutionRequestModel(
    cell_code="for i in range(200):\\n    display(i)\\ny = 1\\ny"))
task = TarvelRemoteComponentExecuteTask()

def step():
    task.run("c-1", "component", request, display_sub_port=subscriber.port, send_to_front=True)
"""

CASES = {
    "trial-callbacks": TRIAL_CALLBACKS,
    "capture": CAPTURE,
    "component-pool-runs": COMPONENT_POOL_RUNS,
    "disk-cache": DISK_CACHE,
    "disk-cache-lock-waits": DISK_CACHE_LOCK_WAITS,
    "background-disk-cache-writes": BACKGROUND_DISK_CACHE_WRITES,
    "connector-post": CONNECTOR,
    "graph-operations": GRAPH_OPERATIONS,
    "component-runs": COMPONENT_RUNS,
    "component-runs-in-a-private-host": COMPONENT_RUNS_IN_A_PRIVATE_HOST,
    "remote-task-runs": REMOTE_TASK_RUNS,
    "host-sends-the-ends-of-runs": HOST_SENDS_THE_ENDS_OF_RUNS,
    "component-displays-to-a-subscriber": COMPONENT_DISPLAYS_TO_A_SUBSCRIBER,
}

# Cases whose fault shows in fewer exits than most exit more often.
MORE_EXITS = {"host-sends-the-ends-of-runs": 16}


@pytest.mark.parametrize("case", CASES)
def test_exit_while_a_daemon_thread_is_inside_the_module(tmp_path, case):
    code = textwrap.dedent(CHILD).format(root=str(ROOT), setup=textwrap.dedent(CASES[case]))
    exits = MORE_EXITS.get(case, EXITS)
    env = {"no_proxy": "127.0.0.1", "NO_PROXY": "127.0.0.1", "http_proxy": "", "HTTP_PROXY": ""}

    def exit_once(i):
        folder = tmp_path / str(i)
        folder.mkdir()
        return run_checked([sys.executable, "-c", code], cwd=folder, env=env,
                           timeout=EXIT_TIMEOUT)

    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        ends = list(pool.map(exit_once, range(exits)))
    failed = [p for p in ends if p.returncode != 0 or "FATAL" in p.stderr]
    assert not failed, (f"{len(failed)} of {exits} exits failed; status {failed[0].returncode}\n"
                        + failed[0].stderr[-4000:])


# A failure being answered on a daemon thread when the interpreter ends it:
# a new run's clear of its damaged disk cache fails, and the warning's log
# handler holds the thread until finalisation has begun (the main module's
# names are being dropped), so the thread is ended from inside the answer.
ANSWERING_A_FAILURE = """
import logging, os, sys, tempfile, threading, time
sys.path.insert(0, {root!r})
from IPython.core.interactiveshell import InteractiveShell
from traitlets.config import Config
from tests.components.diskcache_helpers import component
config = Config()
config.HistoryManager.enabled = False
InteractiveShell.instance(config=config)
folder = tempfile.mkdtemp()
comp = component("c1", code="y = 1\\ny")
comp.execute(send_to_front=False)
comp.write_diskcache(folder)
for name in ("cache.db-wal", "cache.db-shm"):
    if os.path.exists(os.path.join(folder, name)):
        os.remove(os.path.join(folder, name))
with open(os.path.join(folder, "cache.db"), "wb") as db:
    db.write(b"not a database" * 512)

answering = threading.Event()
finalising = threading.Event()

class UntilFinalising(logging.Handler):
    # Without the handler's lock, which logging.shutdown takes at exit.
    def handle(self, record):
        if "could not be emptied" in record.getMessage():
            answering.set()
            finalising.wait(60)

comp.logger.addHandler(UntilFinalising())
comp.logger.propagate = False

class Finalising:
    def __init__(self):
        self.finalising, self.sleep = finalising, time.sleep

    def __del__(self):
        self.finalising.set()
        self.sleep(1)

threading.Thread(target=lambda: comp.execute(send_to_front=False), daemon=True).start()
if not answering.wait(60):
    sys.exit("the clear never failed")
finalising_now = Finalising()
"""


def test_a_failure_answered_on_a_thread_the_interpreter_ends(tmp_path):
    ended = run_checked([sys.executable, "-c", ANSWERING_A_FAILURE.format(root=str(ROOT))],
                        cwd=tmp_path, timeout=EXIT_TIMEOUT)
    assert ended.returncode == 0, ended.stderr[-4000:]
    assert "terminate called" not in ended.stderr and "FATAL" not in ended.stderr


def test_every_unit_includes_the_exit_handling_before_anything_else():
    # Its reference releases replace Python's only in a unit that includes
    # it ahead of Python's headers; the shared headers refuse a unit that
    # lacks it, and this covers a unit that uses none of them.
    sources = sorted((ROOT / "src").rglob("*.cpp"))
    assert sources
    late = []
    for source in sources:
        includes = [line for line in source.read_text().splitlines() if line.startswith("#include")]
        if not includes or not includes[0].startswith('#include "tarvel/exit.hpp"'):
            late.append(str(source.relative_to(ROOT)))
    assert not late, f"units that do not include tarvel/exit.hpp first: {late}"


# multiprocessing's exit handler lists the running children, then joins them
# one by one while daemon threads still run.  Here a daemon thread joins one
# of two running writers through its component while the handler is joining
# the other, so the handler comes to a writer the component has reaped.
WRITERS_JOINED_AT_EXIT = """
import multiprocessing, os, sys, tempfile, threading, time
sys.path.insert(0, {root!r})
from tarvel_core.components import notelet
from tests.components.diskcache_helpers import Stall, component, succeeded
context = multiprocessing.get_context("fork")
notelet.Process = context.Process
folder = tempfile.mkdtemp()
writers = []
for identifier in ("c1", "c2"):
    started, release = context.Event(), context.Event()
    comp = succeeded(component(identifier), last_output=Stall(started, release))
    process = comp.write_diskcache(os.path.join(folder, identifier), async_true=True)
    if not started.wait(30):
        sys.exit("a writer never began its write")
    writers.append((comp, process, release))

def joined_by_the_exit_handler():
    main = threading.main_thread().ident
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        frame = sys._current_frames().get(main)
        while frame is not None:
            caller = frame.f_back
            if frame.f_code.co_name == "join" and caller and caller.f_code.co_name == "_exit_function":
                return frame.f_locals["self"]
            frame = caller
        time.sleep(0.01)
    print("the exit handler joined no writer", file=sys.stderr)

def join_the_other_one():
    joined = joined_by_the_exit_handler()
    for comp, process, release in writers:
        if process is not joined:
            release.set()
            comp.join_diskcache_task(timeout=30)
    for comp, process, release in writers:
        release.set()

threading.Thread(target=join_the_other_one, daemon=True).start()
"""


def test_a_writer_its_component_joins_while_multiprocessing_joins_the_writers_at_exit(tmp_path):
    code = textwrap.dedent(WRITERS_JOINED_AT_EXIT).format(root=str(ROOT))
    ended = run_checked([sys.executable, "-c", code], cwd=tmp_path, timeout=EXIT_TIMEOUT)
    assert (ended.returncode, ended.stderr) == (0, "")
