"""The capturing replacements outside a kernel shell: records, forwarding, log lines.

Each case runs in a fresh interpreter: the tables with no shell, the main
paths also in a terminal IPython shell (see conftest.py).  Where the order of forwarded calls matters, the
manager's saved callables are swapped for recording ones for the duration of
the capture: the replacements read them from the manager at every call.
"""
import pytest

# Swap the saved writes for recorders of (stream name, text, records so far),
# after wrap_methods: it compares sys.stdout.write with the saved one.
SPY_SAVED_WRITES = """
calls = []
saved = (m._stdout_write_orig, m._stderr_write_orig)
m._stdout_write_orig = lambda text: calls.append(["stdout", text, len(captured)])
m._stderr_write_orig = lambda text: calls.append(["stderr", text, len(captured)])
"""
RESTORE_SAVED_WRITES = """
m._stdout_write_orig, m._stderr_write_orig = saved
"""


@pytest.mark.parametrize(
    "stream, expected",
    [
        ("sys.__stderr__", "stderr"),  # the interpreter's own "<stderr>"
        ("open('job-stderr.txt', 'w', encoding='utf-8')", "stderr"),  # "stderr" anywhere in the name
        ("open('job.txt', 'w', encoding='utf-8')", "stdout"),
        ("LoggingProxy(logging.getLogger('celery.task'))", "stdout"),  # a Celery worker's stream
        ("io.StringIO()", "stdout"),  # neither a TextIOWrapper nor an OutStream
        ("io.TextIOWrapper(io.BytesIO(), encoding='utf-8')", "stdout"),  # no name at all
    ],
)
def test_stream_name_rule_decides_record_and_forwarding(run_plain, stream, expected):
    outcome = run_plain(
        f"""
        from celery.utils.log import LoggingProxy
        sys.stderr = {stream}
        m = TarvelCaptureManager({{"component_id": "c1"}})
        captured = []
        m.wrap_methods(captured, send_to_front=True, verbose=False)
        {SPY_SAVED_WRITES}
        returned = sys.stderr.write("h\\u00e9llo")
        {RESTORE_SAVED_WRITES}
        m.unwrap_methods()
        sys.stderr = sys.__stderr__
        report({{"returned": returned, "records": records(captured), "calls": calls}})
        """.replace("\n        ", "\n")
    )
    assert outcome.result == {
        "returned": 5,
        "records": [{"type": "stream", "name": expected, "text": "héllo"}],
        "calls": [[expected, "héllo", 1]],
    }


@pytest.mark.parametrize(
    "send_to_front, verbose, shown, logged",
    [
        (False, False, "", ""),
        (True, False, "é€x\n", ""),
        (False, True, "", "[ComponentID=c1] é€x\n[ComponentID=c1] \n[ComponentID=c1] \n"),
        (True, True, "é€x\n", "[ComponentID=c1] é€x\n[ComponentID=c1] \n[ComponentID=c1] \n"),
    ],
)
def test_flags_decide_what_a_write_shows_and_logs(run_plain, send_to_front, verbose, shown, logged):
    outcome = run_plain(
        f"""
        m = TarvelCaptureManager({{"component_id": "c1"}})
        captured = []
        m.wrap_methods(captured, {send_to_front}, {verbose})
        returned = [sys.stdout.write("\\u00e9\\u20acx"), sys.stdout.write(string="\\n")]
        m.unwrap_methods()
        report({{"returned": returned, "records": records(captured)}})
        """
    )
    # Characters, not bytes, whatever was forwarded.
    assert outcome.result == {
        "returned": [3, 1],
        # Consecutive writes of one stream: one record of their texts.
        "records": [{"type": "stream", "name": "stdout", "text": "é€x\n"}],
    }
    assert outcome.shown == shown
    assert outcome.stderr == logged


def test_verbose_logs_a_write_before_recording_and_forwarding_it(run_snippet):
    outcome = run_snippet(
        f"""
        m = TarvelCaptureManager({{"component_id": "c1"}})
        captured = []
        m.wrap_methods(captured, send_to_front=True, verbose=True)
        {SPY_SAVED_WRITES}
        sys.stdout.write("\\n")
        {RESTORE_SAVED_WRITES}
        m.unwrap_methods()
        report({{"records": records(captured), "calls": calls}})
        """.replace("\n        ", "\n")
    )
    # Two log lines (before and after the newline) go out while the list is
    # still empty; then the record, then the forwarded text.
    assert outcome.result == {
        "records": [{"type": "stream", "name": "stdout", "text": "\n"}],
        "calls": [
            ["stderr", "[ComponentID=c1] \n", 0],
            ["stderr", "[ComponentID=c1] \n", 0],
            ["stdout", "\n", 1],
        ],
    }


@pytest.mark.parametrize(
    "metadata, message, lines",
    [
        ({"component_id": "c1"}, "a\nb\n", ["[ComponentID=c1] a\n", "[ComponentID=c1] b\n", "[ComponentID=c1] \n"]),
        ({"component_id": "c1"}, "", ["[ComponentID=c1] \n"]),
        ({"component_id": "c1"}, "x\r\ny", ["[ComponentID=c1] x\r\n", "[ComponentID=c1] y\n"]),
        (None, "m", ["[ComponentID=None] m\n"]),
        ({}, "m", ["[ComponentID=None] m\n"]),
        ({"component_id": None, "other": "o"}, "m", ["[ComponentID=None] m\n"]),
    ],
)
def test_log_lines_bypass_the_logger_and_are_not_recorded(run_plain, metadata, message, lines):
    outcome = run_plain(
        f"""
        m = TarvelCaptureManager({metadata!r})
        captured = []
        m.wrap_methods(captured, send_to_front=False, verbose=False)
        sent = []
        saved = m._stderr_write_orig
        m._stderr_write_orig = sent.append
        m.logger.info({message!r})
        m._stderr_write_orig = saved
        m.unwrap_methods()
        assert captured == []
        for handler in m.logger.handlers:
            handler.flush()
        log_file = os.path.join(".tarvel-logs", "tarvel-%d.log" % os.getpid())
        with open(log_file, encoding="utf-8") as f:
            report({{"sent": sent, "log file": f.read()}})
        """
    )
    assert outcome.result == {"sent": lines, "log file": ""}


def test_logging_after_the_capture_reaches_the_handlers_again(run_plain):
    outcome = run_plain(
        """
        m = TarvelCaptureManager({"component_id": "c1"})
        m.wrap_methods([], False, False)
        m.logger.info("held back")
        m.unwrap_methods()
        m.logger.info("logged")
        for handler in m.logger.handlers:
            handler.flush()
        with open(os.path.join(".tarvel-logs", "tarvel-%d.log" % os.getpid()), encoding="utf-8") as f:
            report(f.read())
        """
    )
    assert "logged" in outcome.result and "held back" not in outcome.result
    assert outcome.stderr.startswith("[ComponentID=c1] held back\n")
    assert outcome.stderr.rstrip().endswith("INFO: logged")


@pytest.mark.parametrize(
    "call, fragment",
    [
        ("sys.stdout.write(b'bytes')", "'string'"),
        ("sys.stdout.write()", "'string'"),
        ("sys.stdout.write('a', 'b')", "positional"),
        ("sys.stdout.write(text='a')", "'text'"),
        ("m.logger.info('%s done', 'job')", "positional"),
        ("m.logger.info('done', exc_info=True)", "'exc_info'"),
        ("m.logger.info(7)", "'string'"),
        ("(setattr(m, 'metadata', {'component_id': 7}), m.logger.info('x'))", "'component_id'"),
    ],
)
def test_bad_arguments_fail_before_anything_is_recorded_or_sent(run_plain, call, fragment):
    outcome = run_plain(
        f"""
        m = TarvelCaptureManager({{"component_id": "c1"}})
        captured = []
        m.wrap_methods(captured, True, True)
        message = refusal(lambda: {call})
        m.unwrap_methods()
        assert captured == []
        report(message)
        """
    )
    assert outcome.result is not None and fragment in outcome.result
    assert outcome.shown == "" and outcome.stderr == ""


def test_records_built_for_writes_equal_validated_records(run_snippet):
    run_snippet(
        """
        import copy, pickle, cloudpickle, gc
        m = TarvelCaptureManager()
        captured = []
        m.wrap_methods(captured, False, False)
        sys.stdout.write("out")
        sys.stderr.write("err")
        m.unwrap_methods()
        for record, name, text in zip(captured, ("stdout", "stderr"), ("out", "err")):
            validated = TarvelCapturedModel(type="stream", name=name, text=text)
            assert type(record) is TarvelCapturedModel
            assert record == validated and validated == record
            assert list(vars(record).items()) == list(vars(validated).items())
            assert record.model_fields_set == validated.model_fields_set == {"type", "name", "text"}
            assert record.__pydantic_extra__ is None and record.__pydantic_private__ is None
            assert record.model_dump_json() == validated.model_dump_json()
            assert repr(record) == repr(validated)
            for clone in (pickle.loads(pickle.dumps(record)), cloudpickle.loads(cloudpickle.dumps(record)),
                          copy.deepcopy(record), record.model_copy()):
                assert clone == validated and clone.model_fields_set == validated.model_fields_set
            # Each record owns its set of given fields.
            shallow = record.model_copy()
            shallow.data = {"k": 1}
            assert record.data is None and "data" not in record.model_fields_set
        record = captured[0]
        record.wait = True
        assert record.model_fields_set == {"type", "name", "text", "wait"}
        assert captured[1].model_fields_set == {"type", "name", "text"}
        gc.collect()
        """
    )


STR_SUBCLASSES = {
    "enumeration member": "Color.RED",
    "numpy str_": "numpy.str_('np \\u00e9')",
    "own __str__": "Shouting('quiet')",
}


@pytest.mark.parametrize("value", STR_SUBCLASSES.values(), ids=STR_SUBCLASSES.keys())
def test_a_str_subclass_is_captured_as_the_text_a_stream_writes(run_plain, value):
    outcome = run_plain(
        f"""
        import enum, numpy
        class Color(str, enum.Enum):
            RED = "red"
        class Shouting(str):
            def __str__(self):
                return self.upper()
        value = {value}
        outside = io.StringIO()
        outside.write(value)  # what a stream makes of it outside capture
        m = TarvelCaptureManager({{"component_id": "c1"}})
        captured = []
        m.wrap_methods(captured, send_to_front=True, verbose=False)
        returned = sys.stdout.write(value)
        sent = []
        saved = m._stderr_write_orig
        m._stderr_write_orig = sent.append
        m.logger.info(value)
        m._stderr_write_orig = saved
        m.unwrap_methods()
        assert [type(r.text) for r in captured] == [str]
        assert [type(line) for line in sent] == [str]
        report({{"outside": outside.getvalue(), "returned": returned, "records": records(captured),
                 "sent": sent}})
        """
    )
    text = outcome.result["outside"]
    assert outcome.result == {
        "outside": text,
        "returned": len(text),
        "records": [{"type": "stream", "name": "stdout", "text": text}],
        "sent": [f"[ComponentID=c1] {text}\n"],
    }
    assert outcome.shown == text, "forwarded as the same text"


# When the cycle is made: while the record's context is still open, after it
# closed, or on a record of the model's own validation, for comparison.
CYCLES = {
    "made while capturing": ("cycle(captured[0])", "m.unwrap_methods()"),
    "made after the capture": ("m.unwrap_methods()", "cycle(captured[-1])"),
    "validated record": ("m.unwrap_methods()", "cycle(TarvelCapturedModel(type='stream', name='stdout', text='v'))"),
}


@pytest.mark.parametrize("first, then", CYCLES.values(), ids=CYCLES.keys())
def test_captured_records_in_a_reference_cycle_are_freed(run_snippet, first, then):
    run_snippet(
        f"""
        import gc, weakref
        class Probe:
            pass
        probes = []
        def cycle(record):
            probe = Probe()
            probes.append(weakref.ref(probe))
            record.metadata = {{"record": record, "probe": probe}}
            record.model_fields_set.add("metadata")
        gc.collect()
        m = TarvelCaptureManager()
        captured = []
        m.wrap_methods(captured, False, False)
        print("in a cycle")
        {first}
        {then}
        assert m.has_remaining_context is False
        del captured[:]
        gc.collect()
        assert len(probes) == 1 and probes[0]() is None, "the record's cycle stayed alive"
        """
    )


# (what happens between two writes of "b" after a write of "a", the stream
# texts recorded): consecutive texts of one stream share a record only while
# that record is the newest item of the list and still holds what was
# written into it.
JOINING = {
    "nothing": ("", [("stdout", "ab")]),
    "the other stream": ("sys.stderr.write('e')", [("stdout", "a"), ("stderr", "e"), ("stdout", "b")]),
    "an item appended": ("captured.append(TarvelCapturedModel(type='clear_output'))",
                         [("stdout", "a"), (None, None), ("stdout", "b")]),
    "the text reassigned": ("captured[-1].text = 'A'", [("stdout", "A"), ("stdout", "b")]),
    "the record removed": ("captured.pop()", [("stdout", "b")]),
}


@pytest.mark.parametrize("between, expected", JOINING.values(), ids=JOINING.keys())
def test_consecutive_texts_of_a_stream_share_a_record(run_plain, between, expected):
    outcome = run_plain(
        f"""
        m = TarvelCaptureManager({{"component_id": "c1"}})
        captured = []
        m.wrap_methods(captured, False, False)
        sys.stdout.write("a")
        {between}
        sys.stdout.write("b")
        m.unwrap_methods()
        report([[r.name, r.text] for r in captured])
        """
    )
    assert [tuple(item) for item in outcome.result] == expected
