"""A component run inside a real Jupyter kernel, as the notebook runs it:
captured output reaches the front end tagged with the component id."""
import pathlib

import pytest

import tarvel_core

HERE = pathlib.Path(__file__).resolve().parent
# The kernel starts in a folder of its own: give it the package this test
# process imports (a relative PYTHONPATH would point elsewhere there).
PACKAGE_ROOT = pathlib.Path(tarvel_core.__file__).resolve().parents[1]

SETUP = (
    f"import sys\nsys.path[:0] = [{str(HERE)!r}, {str(PACKAGE_ROOT)!r}]\n"
    "import probe\nowner = 'kept'"
)


def run_component(kernel, cell, **options):
    """Run ``cell`` as a component in the kernel; return (report, IOPub messages)."""
    messages = kernel.run_ok(
        f"_report = probe.plain(probe.run({cell!r}, identifier='cid-k', **{options!r}))"
    )
    report = kernel.value("_report")
    return report, messages


def displays_of(messages):
    return [m["content"] for m in messages if m["msg_type"] == "display_data"]


def test_captured_output_reaches_the_front_end_tagged_with_the_component_id(jupyter_kernel):
    jupyter_kernel.run_ok(SETUP)
    report, messages = run_component(
        jupyter_kernel,
        "from IPython.display import HTML, display\n"
        "print('hello')\n"
        "display(HTML('<b>shown</b>'))\n"
        "owner = 'shadowed'\n"
        "x = 41 + 1",
    )
    assert report["status"] == 200
    outputs = report["non_module_outputs"]
    assert list(outputs) == ["HTML", "display", "owner", "x"]
    assert (outputs["owner"], outputs["x"]) == ("'shadowed'", "42")
    tagged = {"component_id": "cid-k"}
    displays = displays_of(messages)
    assert {"data": {"application/vnd.jupyter.stdout": "hello\n"}, "metadata": tagged, "transient": {}} in displays
    assert any(d["data"].get("text/html") == "<b>shown</b>" and d["metadata"] == tagged for d in displays)
    assert [(c["type"], c.get("name"), c.get("text")) for c in report["captured"][:1]] == [
        ("stream", "stdout", "hello\n"),
    ]
    html = [c for c in report["captured"] if c["type"] == "display_data"]
    assert html[0]["data"]["text/html"] == "<b>shown</b>" and html[0]["metadata"] == tagged
    assert report["namespace"] == {"missing": [], "extra": [], "rebound": []}
    assert report["generated_left"] == [] and report["capture_removed"]
    assert jupyter_kernel.value("owner") == "kept"


def test_failures_in_a_kernel_answer_with_what_the_front_end_was_shown(jupyter_kernel):
    jupyter_kernel.run_ok(SETUP)
    report, messages = run_component(jupyter_kernel, "owner = 'shadowed'\n1 / 0")
    assert report["status"] == 500
    # The kernel shell's traceback lines are the answer; the shell sends
    # nothing of them to the front end while a component runs, and its own
    # display of tracebacks is back afterwards.
    assert [m["msg_type"] for m in messages if m["msg_type"] == "error"] == []
    assert report["exception_msg"][-1].endswith("division by zero")
    assert "ZeroDivisionError" in report["message"]
    reply, shown = jupyter_kernel.execute("1 / 0")
    assert reply["status"] == "error"
    assert [m["content"]["ename"] for m in shown if m["msg_type"] == "error"] == ["ZeroDivisionError"]
    assert report["namespace"] == {"missing": [], "extra": [], "rebound": []}

    # After a UsageError the kernel shell keeps no lines: the shell's own
    # one-line message is the answer.
    report, _ = run_component(jupyter_kernel, "%no_such_magic")
    assert report["status"] == 500
    assert report["exception_msg"] == ["UsageError: Line magic function `%no_such_magic` not found."]
    assert report["message"] == report["exception_msg"][0]
    assert jupyter_kernel.value("owner") == "kept"


def test_a_component_cannot_shut_the_kernel_down(jupyter_kernel):
    jupyter_kernel.run_ok(SETUP)
    report, _ = run_component(jupyter_kernel, "owner = 'shadowed'\nexit()")
    assert report["status"] == 500
    assert "a component cannot shut down the kernel it runs in" in report["message"]
    assert report["namespace"] == {"missing": [], "extra": [], "rebound": []}
    # The kernel goes on serving the owner's cells.
    assert jupyter_kernel.value("owner", timeout=20) == "kept"
    assert jupyter_kernel.value("get_ipython().exit_now", timeout=20) is False
    assert jupyter_kernel.manager.is_alive()


# (cell, execute keywords, last output): the value of the cell's last
# expression is the component's answer, whoever shows it later.
LAST_OUTPUTS = {
    "to-front": ("print('p')\nx = 41 + 1\nx", {"send_to_front": True}, "42"),
    "not-to-front": ("print('p')\nx = 41 + 1\nx", {"send_to_front": False}, "42"),
    "verbose": ("{'a': [1, 2]}", {"send_to_front": True, "verbose": True}, "{'a': [1, 2]}"),
    "silenced-by-semicolon": ("x = 41 + 1\nx;", {"send_to_front": True}, "None"),
}


@pytest.mark.parametrize("case", list(LAST_OUTPUTS), ids=list(LAST_OUTPUTS))
def test_the_last_output_is_answered_and_not_shown_by_the_kernel(jupyter_kernel, case):
    cell, options, last_output = LAST_OUTPUTS[case]
    jupyter_kernel.run_ok(SETUP)
    report, messages = run_component(jupyter_kernel, cell, execute=options)
    assert report["status"] == 200
    assert report["last_output"] == last_output
    # The kernel shell's display hook sends no result of its own for the
    # component's cell; only what the cell printed is captured.
    assert [m["content"] for m in messages if m["msg_type"] == "execute_result"] == []
    assert all("Out[" not in (item.get("text") or "") for item in report["captured"])
    assert report["namespace"] == {"missing": [], "extra": [], "rebound": []}
    # The owner's own cells still show their results.
    shown = jupyter_kernel.run_ok("6 * 7")
    assert [m["content"]["data"] for m in shown if m["msg_type"] == "execute_result"] == [
        {"text/plain": "42"}]
