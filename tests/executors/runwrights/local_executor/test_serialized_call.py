"""The bytes-in, bytes-out call: what may travel back, 206 and the warning,
and the road through a real process pool."""
import multiprocessing

import cloudpickle
import pytest
from IPython import get_ipython

from tarvel_core.executors.runwrights.local_executor import TarvelRunwright
from tarvel_core.misc.models import TarvelExecutionRequestModel


def warning_for(names, component="comp"):
    return (
        "Warning: Tarvel pipeline does not support non-serializable objects by policy in order "
        "to pass objects from a parent component to a child component. "
        f"Objects {names!r} in component '{component}' cannot be serialized. "
        "so these are only available in the component in which they have been declared. "
        "If necessary, please redefine the objects in the child components\n"
    )


def warning_item(names):
    return {"type": "stream", "name": "stderr", "text": warning_for(names)}


def last_output_item(type_name, component="comp"):
    """The stderr item that says a last output was dropped."""
    return {
        "type": "stream",
        "name": "stderr",
        "text": f"Warning: the last output of component '{component}' (of type {type_name}) "
        "cannot be serialized, so it is only available in the component in which it was produced.\n",
    }


PRINTED = [{"type": "stream", "name": "stdout", "text": "p\n"}]

# (cell, status, message, non-module output names, last output, captured)
SERIALISED = {
    "all-serialisable": (
        "print('p')\nimport threading\nx = 1\nx",
        200, None, ["x"], "1", PRINTED,
    ),
    "last-output-none-is-not-tested": ("print('p')\nx = None\nx", 200, None, ["x"], "None", PRINTED),
    "unserialisable-last-output": (
        "print('p')\nimport threading\nx = 1\nthreading.Lock()",
        206, "Warning", ["x"], "None", PRINTED + [last_output_item("_thread.lock")],
    ),
    "generator-last-output": (
        "print('p')\n(i for i in range(3))",
        206, "Warning", [], "None", PRINTED + [last_output_item("generator")],
    ),
    "unserialisable-output": (
        "print('p')\nimport threading\na = 1\nconn = threading.Lock()\nb = 2",
        206, warning_for(["conn"]), ["a", "b"], "None", PRINTED + [warning_item(["conn"])],
    ),
    "both": (
        "print('p')\nimport threading\nconn = threading.Lock()\nthreading.Lock()",
        206, warning_for(["conn"]), [], "None",
        PRINTED + [last_output_item("_thread.lock"), warning_item(["conn"])],
    ),
    "several-in-namespace-order": (
        "print('p')\nimport threading\nl2 = threading.Lock()\nx = 1\nl1 = (i for i in [])",
        206, warning_for(["l2", "l1"]), ["x"], "None", PRINTED + [warning_item(["l2", "l1"])],
    ),
    "no-capture-list": (
        "del _tarvel_captured\nimport threading\nconn = threading.Lock()",
        206, warning_for(["conn"]), [], "None", [warning_item(["conn"])],
    ),
}


@pytest.mark.parametrize("case", list(SERIALISED), ids=list(SERIALISED))
def test_serialised_answer(terminal, case):
    cell, status, message, outputs, last_output, captured = SERIALISED[case]
    report = terminal.run(
        f"""
        import cloudpickle
        before = dict(shell.user_ns)
        runwright = probe.executor.TarvelRunwright(identifier="cid", name="comp")
        answer = runwright.execute_with_serialized(cloudpickle.dumps(probe.request({cell!r})))
        response = cloudpickle.loads(answer)
        result = dict(probe.describe(response), answer_type=type(answer).__name__,
                      namespace=probe.describe_namespace(before, shell.user_ns))
        """
    )
    assert report["answer_type"] == "bytes"
    assert report["status"] == status
    assert report["message"] == message
    assert list(report["non_module_outputs"]) == outputs
    assert report["last_output"] == last_output
    # What the cell printed and the warnings, nothing else: the shell's
    # display hook shows no "Out[...]:" for the component's last output.
    assert report["captured"] == captured
    assert report["namespace"] == {"missing": [], "extra": [], "rebound": []}


def test_dropped_outputs_stay_in_the_summary(terminal):
    report = terminal.run(
        """
        import cloudpickle
        runwright = probe.executor.TarvelRunwright(identifier="cid", name="comp")
        request = probe.request("import threading\\nconn = threading.Lock()\\nx = 1")
        result = probe.describe(cloudpickle.loads(runwright.execute_with_serialized(cloudpickle.dumps(request))))
        """
    )
    assert report["status"] == 206
    assert report["summary"]["objects"] == ["conn", "x"]
    assert list(report["non_module_outputs"]) == ["x"]


def test_a_failure_answer_travels_unchanged(terminal):
    report = terminal.run(
        """
        import cloudpickle
        runwright = probe.executor.TarvelRunwright(identifier="cid", name="comp")
        response = cloudpickle.loads(
            runwright.execute_with_serialized(cloudpickle.dumps(probe.request("1 / 0")), None, True, False))
        result = dict(probe.describe(response),
                      rendered=shell.InteractiveTB.stb2text(response.result.exception_msg))
        """
    )
    assert report["status"] == 500
    assert report["fields_set"] == ["exception_msg"]
    assert report["message"] == report["rendered"]


@pytest.mark.parametrize(
    "request_expr, port, message",
    [
        ("bytearray(payload)", None, "argument 'request' must be bytes, not bytearray"),
        ("None", None, "argument 'request' must be bytes, not NoneType"),
        ("payload", True, "argument 'display_sub_port' must be int or None, not bool"),
        # The request is checked first.
        ("'text'", "8000", "argument 'request' must be bytes, not str"),
    ],
)
def test_bad_input_is_refused_before_loading(terminal, request_expr, port, message):
    report = terminal.run(
        f"""
        import cloudpickle
        class Tripwire:
            loaded = False
            def __reduce__(self):
                return (Tripwire.trip, ())
            @staticmethod
            def trip():
                Tripwire.loaded = True
        payload = cloudpickle.dumps([Tripwire(), probe.request("a = 1")])
        before = dict(shell.user_ns)
        runwright = probe.executor.TarvelRunwright(identifier="cid", name="comp")
        try:
            runwright.execute_with_serialized({request_expr}, display_sub_port={port!r})
        except TypeError as exc:
            error = str(exc)
        else:
            error = None
        result = dict(error=error, loaded=Tripwire.loaded,
                      namespace=probe.describe_namespace(before, shell.user_ns))
        """
    )
    assert report == {
        "error": message,
        "loaded": False,
        "namespace": {"missing": [], "extra": [], "rebound": []},
    }


def test_a_subclass_execute_is_used(terminal):
    status = terminal.run(
        """
        import cloudpickle
        class Answering(probe.executor.TarvelRunwright):
            def execute(self, **kwargs):
                self.seen = sorted(kwargs)
                return super().execute(**kwargs)
        runwright = Answering(identifier="cid", name="comp")
        response = cloudpickle.loads(runwright.execute_with_serialized(cloudpickle.dumps(probe.request("x = 1"))))
        result = [int(response.status), runwright.seen]
        """
    )
    assert status == [200, ["display_sub_port", "request", "send_to_front", "verbose"]]


def test_a_run_of_another_thread_meanwhile_keeps_its_own_answer(terminal):
    """The serialised call asks the run of its own execute, on its own thread,
    to pickle the answer: a plain run another thread makes in between (here:
    before the subclass hands on) neither takes that request nor hands its
    answer to the serialised call."""
    answers = terminal.run(
        """
        import cloudpickle, threading
        other = {}
        def other_run():
            runwright = probe.executor.TarvelRunwright(identifier="other", name="other")
            other["response"] = runwright.execute(probe.request("y = 2"))
        class Interleaved(probe.executor.TarvelRunwright):
            def execute(self, **kwargs):
                thread = threading.Thread(target=other_run)
                thread.start()
                thread.join(60)
                return super().execute(**kwargs)
        runwright = Interleaved(identifier="cid", name="comp")
        mine = cloudpickle.loads(
            runwright.execute_with_serialized(cloudpickle.dumps(probe.request("x = 1"))))
        result = [sorted(mine.result.non_module_outputs),
                  type(other["response"]).__name__,
                  sorted(other["response"].result.non_module_outputs)]
        """
    )
    assert answers == [["x"], "TarvelExecutionResponseModel", ["y"]]


# ---------------------------------------------------------------- pool road


@pytest.fixture(scope="module")
def worker_pool():
    """One real worker process, started fresh, with no IPython shell."""
    with multiprocessing.get_context("spawn").Pool(processes=1) as pool:
        yield pool


POOL_TIMEOUT = 90


def through_pool(pool, runwright, cell, **fields):
    request = cloudpickle.dumps(TarvelExecutionRequestModel(cell_code=cell, **fields))
    # The pool calls the bound operation with the four arguments by position.
    answer = pool.apply_async(runwright.execute_with_serialized, (request, None, True, False))
    return answer.get(timeout=POOL_TIMEOUT)


def test_two_runs_in_one_worker_both_succeed(worker_pool):
    runwright = TarvelRunwright(identifier="cid", name="comp")
    cell = "import os\nfrom IPython import get_ipython\npid = os.getpid()\nshell = type(get_ipython()).__name__\ny = x + 1"
    first = cloudpickle.loads(through_pool(worker_pool, runwright, cell, non_module_inputs={"x": 1}))
    second = cloudpickle.loads(through_pool(worker_pool, runwright, cell, non_module_inputs={"x": 2}))
    for response, y in ((first, 2), (second, 3)):
        assert response.status == 200, response.message
        outputs = response.result.non_module_outputs
        # The worker had no shell: each run opened a kernel host of its own.
        assert outputs["shell"] == "ZMQInteractiveShell"
        assert outputs["y"] == y
    assert first.result.non_module_outputs["pid"] == second.result.non_module_outputs["pid"]
    # ...and closed it before answering.
    assert worker_pool.apply_async(get_ipython).get(timeout=POOL_TIMEOUT) is None


def test_pool_answer_loads_in_the_parent_with_206_and_the_warning(worker_pool):
    runwright = TarvelRunwright(identifier="cid", name="comp")
    cell = (
        "import threading\nclass Point:\n    def __init__(self, x):\n        self.x = x\n"
        "p = Point(3)\nconn = threading.Lock()\nprint('from the worker')"
    )
    response = cloudpickle.loads(through_pool(worker_pool, runwright, cell))
    assert response.status == 206
    assert response.message == warning_for(["conn"])
    result = response.result
    # A class the cell defined travels by value.
    assert list(result.non_module_outputs) == ["Point", "p"]
    assert result.non_module_outputs["p"].x == 3
    assert type(result.non_module_outputs["p"]) is result.non_module_outputs["Point"]
    assert [(c.type, c.name, c.text) for c in result.captured] == [
        ("stream", "stdout", "from the worker\n"),
        ("stream", "stderr", warning_for(["conn"])),
    ]


def test_a_function_of_the_cell_keeps_the_modules_it_uses(worker_pool):
    runwright = TarvelRunwright(identifier="cid", name="comp")
    cell = "import json\ndef summarize(v):\n    return json.dumps(v)"
    response = cloudpickle.loads(through_pool(worker_pool, runwright, cell))
    assert response.status == 200, response.message
    assert response.result.non_module_outputs["summarize"]({"a": 1}) == '{"a": 1}'
