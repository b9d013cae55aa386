"""Replay of captured records and the capture context, outside a kernel shell.

Replay in a kernel shell is in test_kernel_shell_capture.py.
"""
import pytest

# Streams that log every write and flush, in one shared order.
RECORDING_STREAMS = """
from tests.harness import Recording
recording = Recording()
events = recording.log
sys.stdout, sys.stderr = recording.stream("out"), recording.stream("err")
def restore_streams():
    sys.stdout, sys.stderr = sys.__stdout__, sys.__stderr__
"""


def stream(name, text):
    return f"TarvelCapturedModel(type='stream', name={name!r}, text={text!r})"


def display(data, metadata=None):
    return f"TarvelCapturedModel(type='display_data', data={data!r}, metadata={metadata!r})"


CLEAR = "TarvelCapturedModel(type='clear_output')"


@pytest.mark.parametrize(
    "items, events",
    [
        ([], []),
        ([stream("stdout", "a"), CLEAR], []),
        (
            [stream("stdout", "old"), CLEAR, stream("<stderr>", "b"), stream("<stdout>", "c")],
            [["err", "write", "b"], ["err", "flush"], ["out", "write", "c"], ["out", "flush"]],
        ),
        (
            [stream("stdout", "x"), CLEAR, stream("stdout", "y"), CLEAR, stream("stderr", "z")],
            [["err", "write", "z"], ["err", "flush"]],
        ),
        (
            [
                display({"text/plain": "not a stream"}),
                display({"application/vnd.jupyter.stderr": "e", "application/vnd.jupyter.stdout": "s"}),
                display({"application/vnd.jupyter.stderr": "only e"}),
            ],
            [["out", "write", "s"], ["out", "flush"], ["err", "write", "only e"], ["err", "flush"]],
        ),
    ],
    ids=["empty", "ends-with-clear", "after-clear", "after-newest-clear", "display-bundles"],
)
def test_show_replays_after_the_last_clear_to_the_named_stream(run_snippet, items, events):
    outcome = run_snippet(
        RECORDING_STREAMS
        + f"""
try:
    items = [{", ".join(items)}]
    result = TarvelCapturedIO(outputs=items).show(component_id="c1")
finally:
    restore_streams()
report({{"result": result, "events": events}})
"""
    )
    assert outcome.result == {"result": None, "events": events}


def test_show_leaves_stored_records_as_they_were_but_shares_metadata(run_snippet):
    outcome = run_snippet(
        RECORDING_STREAMS
        + """
text_record = TarvelCapturedModel(type="stream", name="stdout", text="t")
display_record = TarvelCapturedModel(type="display_data", data={"application/vnd.jupyter.stdout": "d"},
                                     metadata={"origin": "publish"})
items = [text_record, display_record]
container = TarvelCapturedIO(items)
try:
    assert container.outputs is items
    assert vars(TarvelCapturedIO)["__call__"] is vars(TarvelCapturedIO)["show"]
    container("c7")                      # calling the container is show
    items.append(TarvelCapturedModel(type="stream", name="stderr", text="late"))
    container.show()                     # sees the record appended later; no id
finally:
    restore_streams()
assert text_record.data is None and text_record.metadata is None
assert display_record.data == {"application/vnd.jupyter.stdout": "d"}
report({"events": events, "shared": display_record.metadata, "fresh": TarvelCapturedIO().outputs})
"""
    )
    assert outcome.result == {
        "events": [
            ["out", "write", "t"], ["out", "flush"], ["out", "write", "d"], ["out", "flush"],
            ["out", "write", "t"], ["out", "flush"], ["out", "write", "d"], ["out", "flush"],
            ["err", "write", "late"], ["err", "flush"],
        ],
        # The stored record's own dictionary got the id of the last replay.
        "shared": {"origin": "publish", "component_id": None},
        "fresh": [],
    }


@pytest.mark.parametrize(
    "call, argument",
    [
        ("TarvelCapturedIO(outputs=(1, 2))", "outputs"),
        ("TarvelCapturedIO(collections.UserList())", "outputs"),
        ("TarvelCapturedIO([record]).show(component_id=7)", "component_id"),
        ("TarvelCapturedIO([record])(b'c1')", "component_id"),
    ],
)
def test_bad_input_is_refused_before_anything_is_replayed(run_plain, call, argument):
    outcome = run_plain(
        f"""
        import collections
        record = TarvelCapturedModel(type="stream", name="stdout", text="never shown")
        report(refusal(lambda: {call}))
        """
    )
    assert outcome.result is not None and f"'{argument}'" in outcome.result
    assert outcome.shown == ""


def test_a_broken_record_stops_the_replay_after_what_was_shown(run_plain):
    outcome = run_plain(
        """
        items = [TarvelCapturedModel(type="stream", name="stdout", text="shown"),
                 TarvelCapturedModel(type="stream", text="no name"),
                 TarvelCapturedModel(type="stream", name="stdout", text="never")]
        report(refusal(lambda: TarvelCapturedIO(items).show("c1")))
        """
    )
    assert outcome.result is not None
    assert outcome.shown == "shown"


def test_capture_context_without_a_manager_captures_nothing(run_snippet):
    outcome = run_snippet(
        """
        context = tarvel_capture_output(send_to_front=False)
        assert sys.stdout._exc is None and sys.stderr._exc is None
        with context as container:
            print("plain")
        assert type(container) is TarvelCapturedIO and container.outputs == []
        assert "write" not in vars(sys.stdout)
        """
    )
    assert outcome.shown == "plain\n"


def test_capture_context_records_the_block_and_logs_it(run_snippet, printed):
    outcome = run_snippet(
        """
        m = TarvelCaptureManager({"component_id": "c1"})
        context = tarvel_capture_output(False, m)
        with context as first:
            print("held")
            assert m.verbose is True and m.send_to_front is False
            with context as second:
                print("inner")
        assert m.has_remaining_context is False and m.is_unwrapped
        report({"first": records(first.outputs), "second": records(second.outputs)})
        """
    )
    assert outcome.result == {"first": printed("held"), "second": printed("inner")}
    assert outcome.shown == ""
    assert outcome.stderr.startswith("[ComponentID=c1] held\n")
    assert "[ComponentID=c1] inner\n" in outcome.stderr


@pytest.mark.parametrize("raised", ["KeyboardInterrupt()", "ValueError('bad cell')", "SystemExit(3)"])
def test_a_block_ended_by_any_exception_still_closes_its_context(run_snippet, raised):
    outcome = run_snippet(
        f"""
        m = TarvelCaptureManager()
        error = {raised}
        try:
            with tarvel_capture_output(True, m) as container:
                assert m.has_remaining_context
                raise error
        except BaseException as exc:
            assert exc is error, "the exception reaches the caller unchanged"
        else:
            raise AssertionError("suppressed")
        assert m.has_remaining_context is False
        assert vars(sys.stdout)["write"] is m._stdout_write_orig
        assert vars(m.logger)["info"] is m._logging_info_orig
        assert tarvel_capture_output().__exit__(None, None, None) is None
        print("after")
        """
    )
    assert outcome.shown == "after\n"
