"""The four error lines a failure leaves on a component."""
from multiprocessing.pool import ThreadPool

import pytest

from tarvel_core.components import notelet
from tarvel_core.components.notelet import EXC_LINE_LENGTH, EXC_TRACEBACK
from tarvel_core.executors import TarvelRemoteRunwright
from tarvel_core.misc import TarvelStepmark
from tarvel_core.misc.models import (
    TarvelComponentInOutModel,
    TarvelComponentMetadataModel,
    TarvelComponentRemoteConfigModel,
)

RED, RESET = "\x1b[0;31m", "\x1b[0m"
HEAD = "\x1b[0;31mTarvelPipelineError\x1b[0m: "


def raise_value_error():
    raise ValueError("bad")


def caught(fn):
    try:
        fn()
    except BaseException as exc:  # the test keeps what the handler saw
        return exc
    raise AssertionError("nothing raised")


def chained():
    try:
        raise_value_error()
    except ValueError as exc:
        raise RuntimeError("outer") from exc


class ExceptionWhoseNameIsFortyFiveCharactersLongXY(Exception):
    pass


assert len(ExceptionWhoseNameIsFortyFiveCharactersLongXY.__name__) == 45


def interrupted():
    raise KeyboardInterrupt


CASES = [
    # (what raised, exception name, message line, text expected among the frames)
    (raise_value_error, "ValueError", "bad", "raise_value_error"),
    (interrupted, "KeyboardInterrupt", "Interrupted at component 'prep'", "interrupted"),
    (chained, "RuntimeError", "outer", "The above exception was the direct cause"),
    (lambda: (_ for _ in ()).throw(ExceptionWhoseNameIsFortyFiveCharactersLongXY("long")),
     "ExceptionWhoseNameIsFortyFiveCharactersLongXY", "long", "<genexpr>"),
]


@pytest.mark.parametrize("raiser, name, message, frame_text", CASES)
def test_lines_of_a_raised_exception(make_component, raiser, name, message, frame_text):
    comp = make_component(name="prep")
    comp._in_and_out = TarvelComponentInOutModel()
    comp.handle_error(caught(raiser))
    lines = comp.exception_msg
    assert comp.status is TarvelStepmark.FAILED and comp._in_and_out is None
    assert len(lines) == 4
    assert lines[0] == RED + "-" * EXC_LINE_LENGTH + RESET
    assert lines[1] == RED + name + RESET + EXC_TRACEBACK.rjust(EXC_LINE_LENGTH - len(name))
    if len(name) == 10:
        assert lines[1] == RED + name + RESET + " " * 32 + EXC_TRACEBACK
    if len(name) > 42:
        assert lines[1] == RED + name + RESET + EXC_TRACEBACK
    assert lines[2].startswith(RESET) and lines[2].endswith(RESET)
    assert frame_text in lines[2] and 'File "' in lines[2]
    # The opening header belongs to line 2 and the closing line to line 4.
    assert not lines[2][len(RESET):].startswith("Traceback (most recent call last):")
    assert f"{name}: {message}" not in lines[2].splitlines()[-1]
    assert lines[3] == HEAD + message


def test_lines_come_from_the_argument_and_always_replace(make_component):
    comp = make_component()
    comp.handle_error(caught(raise_value_error))
    try:
        raise_value_error()
    except ValueError:
        # Another exception is being handled: the argument's own story counts.
        comp.handle_error(RuntimeError("never raised"))
    lines = comp.exception_msg
    assert lines[1].startswith(RED + "RuntimeError" + RESET)
    assert lines[2] == RESET + RESET  # never raised: no frames
    assert lines[3] == HEAD + "never raised"


def test_a_worker_exception_keeps_the_worker_traceback(make_component):
    # What a process pool hands to the error callback: the worker's traceback
    # rides along as the cause.
    import multiprocessing.pool as mp_pool

    exc = caught(raise_value_error)
    wrapped = mp_pool.ExceptionWithTraceback(exc, exc.__traceback__)
    rebuilt_fn, args = wrapped.__reduce__()
    rebuilt = rebuilt_fn(*args)
    comp = make_component()
    comp.handle_error(rebuilt)
    assert "raise_value_error" in comp.exception_msg[2]
    assert comp.exception_msg[3] == HEAD + "bad"


def test_without_an_exception_only_the_status_changes(make_component):
    comp = make_component()
    comp.handle_error(caught(raise_value_error))
    lines = comp.exception_msg
    comp.status = TarvelStepmark.RUNNING
    comp.handle_error(None)
    assert comp.status is TarvelStepmark.FAILED and comp.exception_msg == lines


@pytest.mark.parametrize("not_an_exception", ["bad", 42, ValueError], ids=["text", "int", "class"])
def test_what_is_no_exception_is_refused_before_anything_changes(make_component, not_an_exception):
    comp = make_component()
    comp.handle_error(caught(raise_value_error))
    lines = comp.exception_msg
    comp.status = TarvelStepmark.RUNNING
    with pytest.raises(TypeError, match="argument 'exc' must be an exception"):
        comp.handle_error(not_an_exception)
    assert comp.status is TarvelStepmark.RUNNING
    comp.status = TarvelStepmark.FAILED
    assert comp.exception_msg == lines


class OddClient(TarvelRemoteRunwright):
    """A remote client whose answers are what the test scripts."""

    ping_answer = (False, "broker down")
    answer = b""

    def ping(self):
        return type(self).ping_answer

    def execute(self, request, display_sub_port=None, send_to_front=False, verbose=False):
        return type(self).answer


def run_sync(comp):
    return comp.execute(send_to_front=False)


def run_in_a_pool(comp):
    with ThreadPool(1) as pool:
        pending = comp.execute_async(pool)
        assert pending.wait(30) is None and pending.ready(), "no delivery in time"


# (ping answer, execute answer, exception the lines name, their message)
ODD_ANSWERS = {
    "ping-not-a-pair": ((True, "ok", "extra"), b"", "ValueError",
                        "too many values to unpack (expected 2)"),
    "ping-not-iterable": (None, b"", "TypeError", "'NoneType' object is not iterable"),
    "answer-not-bytes": ((True, "ok"), "text", "TypeError", "must be bytes"),
}


@pytest.mark.parametrize("run", [run_sync, run_in_a_pool], ids=["execute", "execute_async"])
@pytest.mark.parametrize("ping, answer, name, message", ODD_ANSWERS.values(), ids=ODD_ANSWERS.keys())
def test_lines_name_the_failure_of_the_run_not_an_earlier_one(monkeypatch, make_component, run,
                                                              ping, answer, name, message):
    monkeypatch.setattr(notelet, "TarvelRemoteRunwright", OddClient)
    monkeypatch.setattr(OddClient, "ping_answer", (False, "broker down"))
    comp = make_component(metadata=TarvelComponentMetadataModel(
        remoteExecution=TarvelComponentRemoteConfigModel(backend="redis://127.0.0.1:9/0",
                                                         broker="redis://127.0.0.1:9/0")))
    try:
        run(comp)
    except RuntimeError:
        pass  # the pool road raises the refusal
    assert "broker down" in comp.exception_msg[3]

    monkeypatch.setattr(OddClient, "ping_answer", ping)
    monkeypatch.setattr(OddClient, "answer", answer)
    try:
        run(comp)
    except (TypeError, ValueError):
        pass  # raised to the caller, as the machinery's errors are
    lines = comp.exception_msg
    assert comp.status is TarvelStepmark.FAILED
    assert lines[1].startswith(RED + name + RESET)
    assert lines[3].startswith(HEAD) and message in lines[3]
    assert not any("broker down" in line for line in lines)
