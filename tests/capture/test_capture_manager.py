"""The capture manager: what it saves, installs, stacks and puts back.

Every case runs in a fresh interpreter, with no shell and in a terminal
IPython shell (see conftest.py); the kernel shell has its own module.
"""
import pytest


def test_module_shape_and_load_time_imports(run_plain):
    run_plain(
        """
        import types, typing, collections
        import ipykernel.iostream, ipykernel.zmqshell
        from celery.utils.log import LoggingProxy
        from IPython.terminal.interactiveshell import InteractiveShell
        from tarvel_core.common.mixins import LoggingMixin
        import tarvel_core.capture as package
        import tarvel_core.capture.capture as module

        for name in ("sys", "threading", "collections", "io", "types", "typing"):
            assert getattr(module, name) is sys.modules[name], name
        assert module.LoggingProxy is LoggingProxy
        assert module.OutStream is ipykernel.iostream.OutStream
        assert module.ZMQDisplayPublisher is ipykernel.zmqshell.ZMQDisplayPublisher
        assert module.ZMQInteractiveShell is ipykernel.zmqshell.ZMQInteractiveShell
        assert module.get_ipython is get_ipython
        assert module.InteractiveShell is InteractiveShell
        assert module.LoggingMixin is LoggingMixin
        assert module.TarvelCapturedModel is TarvelCapturedModel
        assert package.TarvelCapturedIO is module.TarvelCapturedIO
        assert package.TarvelCaptureManager is module.TarvelCaptureManager

        classes = [name for name, value in vars(module).items()
                   if isinstance(value, type) and value.__module__ == module.__name__]
        assert classes == ["TarvelCapturedIO", "TarvelCaptureManager", "tarvel_capture_output"], classes
        for cls in (TarvelCapturedIO, TarvelCaptureManager, tarvel_capture_output):
            assert cls.__module__ == "tarvel_core.capture.capture"
        assert TarvelCaptureManager.__bases__ == (LoggingMixin,)
        assert TarvelCapturedIO.__bases__ == (object,)
        assert tarvel_capture_output.__bases__ == (object,)
        # The manager overrides only the constructor of the mixin.
        assert "logger" not in vars(TarvelCaptureManager)
        assert TarvelCaptureManager().logger is logging.getLogger("tarvel.TarvelCaptureManager")
        """
    )


def test_construction_saves_the_operations_in_force(run_snippet):
    outcome = run_snippet(
        """
        meta = {"component_id": "c1"}
        m = TarvelCaptureManager(meta)
        assert m.metadata is meta
        assert m._logging_info_orig == m.logger.info
        assert m._stdout_write_orig == sys.stdout.write
        assert m._stderr_write_orig == sys.stderr.write
        assert m._stdout_write_orig.__self__ is sys.stdout
        assert m._publish_orig is None and m._clear_output_orig is None
        assert m._ipython_shell is get_ipython()
        assert (m._outputs_list, m._send_to_front_list, m._verbose_list) == ([], [], [])
        assert type(m._lock) is type(threading.Lock())
        assert m.is_unwrapped is True
        assert m.has_remaining_context is False
        assert m.is_multithread is False
        assert TarvelCaptureManager(metadata=None).metadata is None
        report(type(m._ipython_shell).__name__)
        """
    )
    expected = "NoneType" if run_snippet.shell == "no shell" else "TerminalInteractiveShell"
    assert outcome.result == expected


def test_wrap_then_unwrap_puts_back_exactly_the_saved_callables(run_snippet):
    outcome = run_snippet(
        """
        m = TarvelCaptureManager({"component_id": "c1"})
        logger = m.logger
        captured = []
        m.wrap_methods(outputs=captured, send_to_front=False, verbose=False)
        installed = {
            "stdout": vars(sys.stdout)["write"],
            "stderr": vars(sys.stderr)["write"],
            "info": vars(logger)["info"],
        }
        assert m.is_unwrapped is False and m.has_remaining_context is True
        # One function bound to each patched object.
        assert installed["stdout"].__self__ is sys.stdout
        assert installed["stderr"].__self__ is sys.stderr
        assert installed["info"].__self__ is logger
        assert installed["stdout"].__func__ is installed["stderr"].__func__
        assert installed["stdout"].__func__.__name__ == "_write"
        assert installed["info"].__func__.__name__ == "_logging_info"
        print("inside")
        m.unwrap_methods()
        print("outside")

        assert vars(sys.stdout)["write"] is m._stdout_write_orig
        assert vars(sys.stderr)["write"] is m._stderr_write_orig
        assert vars(logger)["info"] is m._logging_info_orig
        assert m.is_unwrapped is True and m.has_remaining_context is False
        assert records(captured) == [{"type": "stream", "name": "stdout", "text": "inside\\n"}]
        # An idle manager installs anew, with new functions.
        again = []
        m.wrap_methods(again, False, False)
        assert vars(sys.stdout)["write"].__func__ is not installed["stdout"].__func__
        print("again")
        m.unwrap_methods()
        assert [r.text for r in again] == ["again\\n"]
        """
    )
    assert outcome.shown == "outside\n"


def test_nested_contexts_serve_the_newest_under_its_own_flags(run_snippet, printed):
    outcome = run_snippet(
        """
        m = TarvelCaptureManager({"component_id": "c1"})
        outer, inner = [], []
        m.wrap_methods(outer, send_to_front=True, verbose=False)
        installed = vars(sys.stdout)["write"]
        m.wrap_methods(inner, send_to_front=False, verbose=True)
        assert vars(sys.stdout)["write"] is installed, "a nested wrap only pushes"
        assert (m.outputs, m.send_to_front, m.verbose) == (inner, False, True)
        print("to inner")
        m.unwrap_methods()
        assert vars(sys.stdout)["write"] is installed, "the replacements stay for the outer context"
        assert (m.outputs, m.send_to_front, m.verbose) == (outer, True, False)
        print("to outer")
        m.unwrap_methods()
        assert vars(sys.stdout)["write"] is m._stdout_write_orig
        report({"outer": records(outer), "inner": records(inner)})
        """
    )
    assert outcome.result == {"inner": printed("to inner"), "outer": printed("to outer")}
    # Only the outer context sends to the front; only the inner one logs.
    assert outcome.shown == "to outer\n"
    # "\n" alone is two log lines: the prefix before and after the newline.
    assert outcome.stderr == "[ComponentID=c1] to inner\n[ComponentID=c1] \n[ComponentID=c1] \n"


def test_a_manager_built_while_another_captures_nests_inside_it(run_snippet):
    outcome = run_snippet(
        """
        a = TarvelCaptureManager({"component_id": "a"})
        a_out = []
        a.wrap_methods(a_out, send_to_front=True, verbose=False)
        a_write = vars(sys.stdout)["write"]

        b = TarvelCaptureManager({"component_id": "b"})
        assert b._stdout_write_orig is a_write, "b saves a's replacement"
        b_out = []
        b.wrap_methods(b_out, send_to_front=True, verbose=False)
        assert vars(sys.stdout)["write"] is not a_write
        print("both")
        b.unwrap_methods()
        assert vars(sys.stdout)["write"] is a_write, "b puts a's replacement back"
        print("a only")
        a.unwrap_methods()
        assert vars(sys.stdout)["write"] is a._stdout_write_orig
        report({"a": [r.text for r in a_out], "b": [r.text for r in b_out]})
        """
    )
    assert outcome.result == {"a": ["both\na only\n"], "b": ["both\n"]}
    assert outcome.shown == "both\na only\n"


def test_unwrap_without_context_raises_and_changes_nothing(run_snippet):
    run_snippet(
        """
        m = TarvelCaptureManager()
        sentinel = lambda text: len(text)
        sys.stdout.write = sentinel
        try:
            m.unwrap_methods()
        except IndexError as exc:
            assert str(exc) == "pop from empty list"
        else:
            raise AssertionError("no IndexError")
        assert vars(sys.stdout)["write"] is sentinel, "nothing restored"
        assert not m._lock.locked(), "the lock was released"
        del sys.stdout.write
        for name in ("outputs", "send_to_front", "verbose"):
            try:
                getattr(m, name)
            except IndexError as exc:
                assert str(exc) == "list index out of range"
            else:
                raise AssertionError(name)
        try:
            m.remove_context()
        except IndexError:
            pass
        else:
            raise AssertionError("remove_context")
        """
    )


@pytest.mark.parametrize(
    "call, argument",
    [
        ("TarvelCaptureManager(metadata=['component_id'])", "metadata"),
        ("TarvelCaptureManager('c1')", "metadata"),
        ("TarvelCaptureManager(collections.OrderedDict())", "metadata"),
        ("m.wrap_methods(outputs=None)", "outputs"),
        ("m.wrap_methods(())", "outputs"),
        ("m.wrap_methods(Records())", "outputs"),
        ("m.store_context(outputs=(), send_to_front=True)", "outputs"),
        ("m.store_context(Records(), False, False)", "outputs"),
    ],
)
def test_bad_input_is_refused_before_anything_changes(run_plain, call, argument):
    outcome = run_plain(
        f"""
        import collections
        class Records(list):
            pass
        m = TarvelCaptureManager()
        before = (sys.stdout.write, sys.stderr.write, m.logger.info)
        message = refusal(lambda: {call})
        assert message is not None, "accepted"
        assert (sys.stdout.write, sys.stderr.write, m.logger.info) == before, "something installed"
        assert "write" not in vars(sys.stdout)
        assert m.has_remaining_context is False, "a context was pushed"
        assert not m._lock.locked()
        report(message)
        """
    )
    assert f"'{argument}'" in outcome.result


def test_store_and_remove_context_touch_only_the_stacks(run_snippet):
    run_snippet(
        """
        m = TarvelCaptureManager()
        first, second = [], []
        m.store_context(first, send_to_front="yes")
        assert m.verbose is False, "verbose defaults to False here"
        assert m.send_to_front == "yes", "flags are stored as given"
        assert "write" not in vars(sys.stdout) and m.is_unwrapped, "nothing installed"
        m.wrap_methods(second)
        assert m.verbose is True and m.send_to_front is True, "wrap_methods defaults"
        assert m.is_unwrapped is False
        m.remove_context()
        assert m.outputs is first
        m.remove_context()
        assert m.has_remaining_context is False
        assert m.is_unwrapped is False, "nothing restored"
        m.store_context(outputs=first, send_to_front=False, verbose=False)
        m.unwrap_methods()
        assert m.is_unwrapped is True
        """
    )


def test_stream_replaced_before_the_first_wrap_only_pushes(run_snippet):
    outcome = run_snippet(
        """
        m = TarvelCaptureManager()
        original = sys.stdout
        sys.stdout = io.StringIO()
        replacement = sys.stdout
        captured = []
        m.wrap_methods(captured, True, False)
        assert m.is_unwrapped is False
        assert "write" not in vars(replacement), "nothing installed"
        assert m.has_remaining_context
        print("not captured")
        m.unwrap_methods()
        # The restore lands on the objects current now.
        assert vars(replacement)["write"] is m._stdout_write_orig
        print("to the original stream")
        sys.stdout = original
        assert captured == []
        report(replacement.getvalue())
        """
    )
    assert outcome.result == "not captured\n"
    assert outcome.shown == "to the original stream\n"


def test_a_failing_install_step_puts_back_what_it_installed(run_snippet):
    outcome = run_snippet(
        """
        class Sealed:
            # No instance attributes: its write cannot be replaced.
            __slots__ = ()
            def write(self, text):
                return len(text)
            def flush(self):
                pass

        sys.stderr = Sealed()
        m = TarvelCaptureManager()
        logger = m.logger
        logger.info = m._logging_info_orig  # an own attribute to be kept
        kept = vars(logger)["info"]
        try:
            m.wrap_methods([], False, False)
        except AttributeError as exc:
            message = str(exc)
        else:
            raise AssertionError("installed on a sealed stream")
        assert "write" not in vars(sys.stdout), "stdout write put back"
        assert vars(logger)["info"] is kept, "the logger's own info put back"
        assert m.has_remaining_context is False, "no context pushed"
        assert not m._lock.locked()
        print("plain again")
        report(message)
        """
    )
    assert "write" in outcome.result
    assert outcome.shown == "plain again\n"


def test_output_of_another_thread_goes_into_the_newest_context(run_snippet):
    outcome = run_snippet(
        """
        m = TarvelCaptureManager()
        outer, inner = [], []
        m.wrap_methods(outer, False, False)
        m.wrap_methods(inner, False, False)
        worker = threading.Thread(target=lambda: print("from a thread"))
        worker.start()
        worker.join(timeout=30)
        assert not worker.is_alive()
        m.unwrap_methods()
        m.unwrap_methods()
        report({"outer": [r.text for r in outer], "inner": [r.text for r in inner]})
        """
    )
    assert outcome.result == {"outer": [], "inner": ["from a thread\n"]}


def test_replacements_without_a_context_pass_output_through(run_snippet):
    # The state another thread can meet in the short windows of wrap and of
    # the last unwrap: replacements installed, no context on the stacks.
    outcome = run_snippet(
        """
        m = TarvelCaptureManager({"component_id": "c1"})
        captured = []
        m.wrap_methods(captured, False, True)
        m.remove_context()
        worker_errors = []
        def work():
            try:
                print("passed through")
                assert sys.stderr.write("to stderr\\n") == len("to stderr\\n")
            except BaseException as exc:
                worker_errors.append(repr(exc))
        worker = threading.Thread(target=work)
        worker.start()
        worker.join(timeout=30)
        assert not worker.is_alive() and worker_errors == [], worker_errors
        assert captured == []
        m.store_context(captured, False, False)
        m.unwrap_methods()
        """
    )
    assert outcome.shown == "passed through\n"
    assert outcome.stderr == "to stderr\n", "no log lines, nothing recorded"


def test_restore_lands_on_the_objects_installed_on(run_snippet):
    # A block that leaves sys.stdout naming its own file: that file keeps its
    # own write, and the real stream gets its saved write back.
    outcome = run_snippet(
        """
        m = TarvelCaptureManager()
        real_out, real_err = sys.stdout, sys.stderr
        captured = []
        m.wrap_methods(captured, False, False)
        own_out, own_err = io.StringIO(), io.StringIO()
        sys.stdout, sys.stderr = own_out, own_err
        m.unwrap_methods()
        assert "write" not in vars(own_out) and "write" not in vars(own_err), "the block's files were patched"
        assert vars(real_out)["write"] is m._stdout_write_orig
        assert vars(real_err)["write"] is m._stderr_write_orig
        assert vars(m.logger)["info"] is m._logging_info_orig
        print("to the block's file")
        sys.stdout, sys.stderr = real_out, real_err
        print("to the real stream")
        assert captured == []
        report(own_out.getvalue())
        """
    )
    assert outcome.result == "to the block's file\n"
    assert outcome.shown == "to the real stream\n"


# (outer wrap, inner wrap): flags of two managers, the inner one built while
# the outer one captures; the outer one opened directly or as a block.
NESTED = {
    "both verbose": ("a.wrap_methods(a_out, False, True)", "b.wrap_methods(b_out, True, True)"),
    "block around a quiet run": (
        "block = tarvel_capture_output(send_to_front=False, capture_manager=a); a_out = block.__enter__().outputs",
        "b.wrap_methods(b_out, True, False)",
    ),
    "inner held back": ("a.wrap_methods(a_out, True, True)", "b.wrap_methods(b_out, False, True)"),
}


@pytest.mark.parametrize("outer, inner", NESTED.values(), ids=NESTED.keys())
def test_nested_managers_do_not_capture_themselves_again(run_snippet, printed, outer, inner):
    outcome = run_snippet(
        f"""
        a, b = TarvelCaptureManager({{"component_id": "a"}}), None
        a_out, b_out = [], []
        {outer}
        b = TarvelCaptureManager({{"component_id": "b"}})
        {inner}
        print("x")
        b.logger.info("note")
        b.unwrap_methods()
        a.unwrap_methods()
        assert a.is_unwrapped and vars(sys.stdout)["write"] is a._stdout_write_orig
        report({{"a": records(a_out), "b": records(b_out)}})
        """
    )
    b_records = outcome.result["b"]
    assert b_records == printed("x"), "the inner manager records the print once"
    a_stderr = "".join(r["text"] for r in outcome.result["a"] if r["name"] == "stderr")
    # The inner manager's log line reaches the outer capture once, as written
    # by the inner manager, and is logged by the outer one under its own id.
    assert a_stderr.count("[ComponentID=b] note\n") == 1
    assert "RecursionError" not in outcome.stderr
    # Every outer context here is verbose.
    assert "[ComponentID=a] [ComponentID=b] note\n" in outcome.stderr
    assert "[ComponentID=a] [ComponentID=a]" not in outcome.stderr
    assert "[ComponentID=b] [ComponentID=b]" not in outcome.stderr
