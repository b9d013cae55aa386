"""The harness that the tests needing a fresh interpreter rely on: answers,
failures, exits and recording streams must be what they seem."""
import os
import sys
import threading

import pytest

from tests.harness import Recording, child_env, child_pythonpath, run_checked

FAILED = pytest.fail.Exception


@pytest.mark.parametrize(
    "snippet, answer",
    [
        ("result = [1, 'two', None, {'three': 3.0}]", [1, "two", None, {"three": 3.0}]),
        ("x = 1", None),  # no result left: None
        ("result = (1, 2)", [1, 2]),  # through JSON
        ("result = object", "<class 'object'>"),  # what JSON cannot hold comes as its repr
        ("import tests.harness\nresult = tests.harness.__name__", "tests.harness"),
    ],
    ids=["plain data", "no result", "tuple", "repr", "checkout importable"],
)
def test_a_snippet_answers_with_its_result(fresh_interpreter, snippet, answer):
    assert fresh_interpreter().run(snippet) == answer


def test_snippets_share_one_namespace_and_the_result_is_not_kept(fresh_interpreter):
    interpreter = fresh_interpreter("kept = 41")
    assert interpreter.run("result = kept + 1") == 42
    assert interpreter.run("kept = 0") is None


def test_prints_stay_apart_from_answers(fresh_interpreter):
    interpreter = fresh_interpreter()
    answer = interpreter.run("""
        import sys
        print("to stdout")
        print("to stderr", file=sys.stderr)
        result = "answer"
    """)
    assert answer == "answer"
    assert interpreter.close() == 0
    assert interpreter.output() == "to stdout\n"
    assert interpreter.errors() == "to stderr\n"


@pytest.mark.parametrize(
    "snippet, shown",
    [
        ("assert 1 == 2, 'differs'", "AssertionError: differs"),
        ("raise KeyboardInterrupt", "KeyboardInterrupt"),
        ("import os\nos._exit(3)", "interpreter exited 3"),
        ("import sys\nsys.exit(4)", "interpreter exited 4"),
    ],
    ids=["assertion", "interrupt", "hard exit", "exit"],
)
def test_a_failing_snippet_fails_the_test_with_its_reason(fresh_interpreter, snippet, shown):
    with pytest.raises(FAILED) as failed:
        fresh_interpreter().run(snippet)
    assert shown in str(failed.value)


def test_an_interpreter_that_keeps_silent_fails_within_the_bound(fresh_interpreter):
    interpreter = fresh_interpreter()
    with pytest.raises(FAILED, match=r"no answer within 0\.5 s"):
        interpreter.run("import threading\nthreading.Event().wait()", timeout=0.5)
    # Stuck in the snippet, it never reads the end of its input: killed.
    assert interpreter.close(timeout=1) < 0


def test_close_gives_the_exit_status_and_can_be_repeated(fresh_interpreter):
    interpreter = fresh_interpreter("import atexit, os\natexit.register(os._exit, 5)")
    assert interpreter.close() == 5
    assert interpreter.close() == 5


def test_options_reach_the_child(tmp_path, fresh_interpreter):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "beside.py").write_text("NAME = 'beside'\n")
    interpreter = fresh_interpreter(cwd=elsewhere, path=[elsewhere], env={"TARVEL_HARNESS": "on"},
                                    terminal=True)
    assert interpreter.run("""
        import os, beside
        result = [os.getcwd(), beside.NAME, os.environ["TARVEL_HARNESS"], type(shell).__name__]
    """) == [str(elsewhere), "beside", "on", "TerminalInteractiveShell"]


@pytest.mark.parametrize(
    "pythonpath, expected",
    [
        (None, {}),
        ("src", {"PYTHONPATH": os.path.abspath("src")}),
        (os.pathsep.join(["a", "/b"]), {"PYTHONPATH": os.pathsep.join([os.path.abspath("a"), "/b"])}),
    ],
    ids=["unset", "relative", "mixed"],
)
def test_the_childs_pythonpath_is_absolute(monkeypatch, pythonpath, expected):
    if pythonpath is None:
        monkeypatch.delenv("PYTHONPATH", raising=False)
    else:
        monkeypatch.setenv("PYTHONPATH", pythonpath)
    assert child_pythonpath() == expected
    assert child_env(EXTRA="1")["EXTRA"] == "1"


def test_run_checked_gives_the_status_and_both_streams(tmp_path):
    proc = run_checked(
        [sys.executable, "-c", "import os, sys; print(os.getcwd()); sys.exit('no')"], cwd=tmp_path,
        timeout=60)
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, f"{tmp_path}\n", "no\n")


def test_recording_streams_keep_one_order_and_waits_are_bounded():
    seen = []
    recording = Recording(on_write=seen.append)
    out, err = recording.stream("out"), recording.stream("err")
    assert out.write("a") == 1
    err.write("b")
    out.flush()
    assert recording.log == [("out", "write", "a"), ("err", "write", "b"), ("out", "flush")]
    assert seen == ["a", "b"]
    assert (recording.written(), recording.written("err")) == ("ab", "b")

    assert recording.wait_for(lambda: "c" in recording.written(), timeout=0.05) is False
    writer = threading.Thread(target=out.write, args=("c",))
    writer.start()
    assert recording.wait_for(lambda: "c" in recording.written(), timeout=10)
    writer.join(10)
