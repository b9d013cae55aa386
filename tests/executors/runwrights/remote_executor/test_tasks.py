"""The worker's task classes, called directly in this process.

Only what never reaches a cell runs here (argument checks, requests that fail
before a shell is needed); runs of real cells go through a real worker in
test_worker.py.
"""
import pickle
import sys
from http import HTTPStatus

import celery
import cloudpickle
import pytest

from tarvel_core.executors.runwrights.local_executor import TarvelRunwright
from tarvel_core.executors.runwrights.remote_executor import tasks
from tarvel_core.executors.runwrights.remote_executor.tasks import (
    TarvelRemoteComponentExecuteTask,
    TarvelRemotePingTask,
)

MODULE = "tarvel_core.executors.runwrights.remote_executor.tasks"


@pytest.mark.parametrize(
    "cls, doc, run_doc",
    [
        (TarvelRemotePingTask, "Remote ping task.", "Ping to remote workers."),
        (TarvelRemoteComponentExecuteTask, "Remote execution task.",
         "The body of the task executed by workers."),
    ],
)
def test_task_classes_are_plain_celery_tasks(cls, doc, run_doc):
    assert cls.__bases__ == (celery.Task,)
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == (MODULE, cls.__name__, doc)
    assert cls.run.__doc__ == run_doc
    # Only `run` is their own: name, serializer, binding stay Celery's.
    assert sorted(k for k in vars(cls) if not k.startswith("__")) == ["run"]
    assert pickle.loads(pickle.dumps(cls)) is cls


def test_ping_answers_one_fixed_pair():
    first = TarvelRemotePingTask().run()
    assert first == (True, "Connection succesful.")
    assert TarvelRemotePingTask().run() is first
    with pytest.raises(TypeError):
        TarvelRemotePingTask().run(1)


class CountingRunwright(TarvelRunwright):
    """The real executor, counting how often a task builds one."""

    built = 0

    def __init__(self, **kwargs):
        type(self).built += 1
        super().__init__(**kwargs)


@pytest.fixture
def counting(monkeypatch):
    CountingRunwright.built = 0
    monkeypatch.setattr(tasks, "TarvelRunwright", CountingRunwright)
    return CountingRunwright


GOOD = dict(identifier="c-1", name="component", request=b"")


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {**GOOD, "request": "text"}, "argument 'request' must be bytes, not str"),
        ((), {**GOOD, "request": bytearray(b"x")}, "argument 'request' must be bytes"),
        ((), {**GOOD, "identifier": 1}, "argument 'identifier' must be str, not int"),
        ((), {**GOOD, "name": None}, "argument 'name' must be str, not NoneType"),
        ((), {**GOOD, "display_sub_port": True},
         "argument 'display_sub_port' must be int or None, not bool"),
        ((), {**GOOD, "display_sub_port": "5555"}, "argument 'display_sub_port'"),
        (("c-1", "component"), {}, "missing a required argument: 'request'"),
        (("c-1", "component", b"", None, True, False, "extra"), {}, "too many positional"),
        (("c-1", "component", b""), {"request": b""}, "multiple values for argument 'request'"),
        ((), {**GOOD, "colour": "red"}, "unexpected keyword argument 'colour'"),
    ],
    ids=["request-text", "request-bytearray", "identifier-int", "name-none", "port-bool",
         "port-text", "missing", "too-many", "twice", "unknown-keyword"],
)
def test_argument_errors_leave_the_task_before_any_executor(counting, args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        TarvelRemoteComponentExecuteTask().run(*args, **kwargs)
    assert counting.built == 0


def raise_value_error():
    raise ValueError("the request refuses to load")


def raise_keyboard_interrupt():
    raise KeyboardInterrupt


def raise_generator_exit():
    raise GeneratorExit


class RaisesOnLoad:
    """Pickles into a request whose loading calls ``action``."""

    def __init__(self, action, *args):
        self.action, self.args = action, args

    def __reduce__(self):
        return self.action, self.args


def loads(response_bytes):
    assert type(response_bytes) is bytes
    return cloudpickle.loads(response_bytes)


def assert_error_response(response, last_line):
    assert response.status == HTTPStatus.INTERNAL_SERVER_ERROR
    lines = response.result.exception_msg
    assert lines[0] == "Traceback (most recent call last):"
    assert ", in run" in lines[1]
    assert lines[-2] == last_line
    assert lines[-1] == ""
    assert response.message == "\n".join(lines)


@pytest.mark.parametrize(
    "request_bytes, last_line",
    [
        (b"no pickle at all", "_pickle.UnpicklingError: invalid load key, 'n'."),
        (pickle.dumps(RaisesOnLoad(raise_value_error)),
         "ValueError: the request refuses to load"),
        (pickle.dumps(RaisesOnLoad(int, "not a number")),
         "ValueError: invalid literal for int() with base 10: 'not a number'"),
    ],
    ids=["not-a-pickle", "raising-python-function", "raising-builtin"],
)
def test_exceptions_of_the_run_become_a_serialised_error_response(counting, request_bytes,
                                                                  last_line):
    response = loads(TarvelRemoteComponentExecuteTask().run("c-1", "component", request_bytes))
    assert_error_response(response, last_line)
    assert counting.built == 1


def test_a_response_that_is_not_bytes_becomes_an_error_response(monkeypatch):
    class TextRunwright(TarvelRunwright):
        def execute_with_serialized(self, **kwargs):
            return "not bytes"

    monkeypatch.setattr(tasks, "TarvelRunwright", TextRunwright)
    response = loads(TarvelRemoteComponentExecuteTask().run(**GOOD))
    assert_error_response(response, "TypeError: the serialized response must be bytes, not str")


def test_the_executor_gets_every_argument_by_keyword(monkeypatch):
    seen = []

    class RecordingRunwright(TarvelRunwright):
        def __init__(self, **kwargs):
            seen.append(kwargs)
            super().__init__(**kwargs)

        def execute_with_serialized(self, **kwargs):
            seen.append(kwargs)
            return b"the response"

    monkeypatch.setattr(tasks, "TarvelRunwright", RecordingRunwright)
    task = TarvelRemoteComponentExecuteTask()
    assert task.run("c-1", "component", b"req", 5555, 0, "yes") == b"the response"
    assert task.run(request=b"req", name="component", identifier="c-1") == b"the response"
    assert seen == [
        {"identifier": "c-1", "name": "component"},
        {"request": b"req", "display_sub_port": 5555, "send_to_front": 0, "verbose": "yes"},
        {"identifier": "c-1", "name": "component"},
        {"request": b"req", "display_sub_port": None, "send_to_front": True, "verbose": False},
    ]


@pytest.mark.parametrize(
    "action, args, exc_type",
    [
        (raise_keyboard_interrupt, (), KeyboardInterrupt),
        (sys.exit, (3,), SystemExit),
        (raise_generator_exit, (), GeneratorExit),
    ],
    ids=["keyboard-interrupt", "system-exit", "generator-exit"],
)
def test_interrupts_and_exits_leave_the_task_unchanged(action, args, exc_type):
    request_bytes = pickle.dumps(RaisesOnLoad(action, *args))
    with pytest.raises(exc_type) as caught:
        TarvelRemoteComponentExecuteTask().run("c-1", "component", request_bytes)
    if exc_type is SystemExit:
        assert caught.value.code == 3
