"""Components run in the workers of a process pool that a notebook kernel
forked (Linux's default start method): a worker inherits the kernel's shell
but not its kernel, and must run components as a process without a shell
does, its prints relayed to the front end tagged with the component id."""
import pytest

from tests.components.conftest import PROBE

WAIT = 60
STDOUT = "application/vnd.jupyter.stdout"

# One worker: every component below runs in the same forked process.
FORK = "import multiprocessing\npool = multiprocessing.get_context('fork').Pool(1)\n"

SUBSCRIBE = """
from tarvel_core.misc.relaytap import TarvelZMQDisplaySubscriber
subscriber = TarvelZMQDisplaySubscriber(get_ipython())
subscriber.daemon = True
subscriber.start()
"""

SETUP = SUBSCRIBE + FORK

# The order of a notebook's cells: the worker may be forked before the
# kernel imported anything of this package, or after.
ORDERS = {
    "forked-after-import": lambda kernel: kernel.run_ok(PROBE + "from notelet_probe import *\n" + SETUP),
    "forked-before-import": lambda kernel: kernel.run_ok(
        FORK + PROBE + "from notelet_probe import *\n" + SUBSCRIBE),
    # A plain pool task that prints sends through the inherited stream, which
    # then passes for one of the worker's own.
    "after-a-plain-print": lambda kernel: [
        kernel.run_ok(PROBE + "from notelet_probe import *\n" + SETUP),
        kernel.run_ok("pool.apply(print, ('a plain task',))\n")],
}

TEARDOWN = """
pool.terminate()
pool.join()
subscriber.stop()
subscriber.join(30)
"""

# What the worker holds as its shell and its standard output, asked of the
# worker itself.
WORKER_STATE = (
    "pool.apply(eval, (\"(id(__import__('IPython').get_ipython()), "
    "type(__import__('IPython').get_ipython()).__name__, type(__import__('sys').stdout).__name__)\",))"
)

# Prints until the test has seen the print at the front end: a display
# channel that is still connecting drops what it is given.
CELL = """
import pathlib, time
deadline = time.monotonic() + {wait}
while not pathlib.Path({go!r}).exists():
    assert time.monotonic() < deadline, 'the front end never showed the print'
    print({marker!r})
    time.sleep(0.05)
answer = 6 * 7
answer
"""


def execute_seeing_everything(notebook, code, on_message=lambda msg: None):
    """Run ``code`` in the kernel; return every IOPub message sent until it
    ended, whatever cell it names as its parent (what a forked worker sends
    through the kernel names the cell that forked it)."""
    msg_id = notebook.client.execute(code)
    messages = []
    while True:
        msg = notebook.client.get_iopub_msg(timeout=WAIT)
        messages.append(msg)
        if msg["parent_header"].get("msg_id") == msg_id and msg["msg_type"] == "status" \
                and msg["content"]["execution_state"] == "idle":
            return [(m["msg_type"], m["content"]) for m in messages]
        on_message(msg)


def run_in_worker(notebook, identifier, go, marker):
    """Run one component through the pool, printing until its print is seen."""
    cell = CELL.format(wait=WAIT, go=str(go), marker=marker)

    def release_when_shown(msg):
        content = msg["content"]
        # Seen at the front end, tagged or not: the worker may finish.
        shown = content.get("text", "") + content.get("data", {}).get(STDOUT, "")
        if marker in shown and not go.exists():
            go.touch()

    return execute_seeing_everything(
        notebook,
        f"comp_{identifier} = component({cell!r}, {identifier!r}, 'forked')\n"
        f"pending = comp_{identifier}.execute_async(pool, display_sub_port=subscriber.port)\n"
        f"assert pending.wait({WAIT}) is None and pending.ready()\n",
        release_when_shown,
    )


@pytest.mark.parametrize("order", list(ORDERS), ids=list(ORDERS))
def test_a_forked_worker_runs_components_as_a_process_without_a_shell(jupyter_kernel, tmp_path, order):
    notebook = jupyter_kernel
    ORDERS[order](notebook)
    try:
        before = notebook.value(WORKER_STATE)
        assert before[1:] == ["ZMQInteractiveShell", "OutStream"]
        for identifier in ("f1", "f2"):
            marker = f"marker-{identifier}"
            shown = run_in_worker(notebook, identifier, tmp_path / identifier, marker)
            # The marker, printed again and again, arrives a few lines a message.
            tagged = [c for t, c in shown if t == "display_data" and marker in c["data"].get(STDOUT, "")]
            assert all(set(c["data"][STDOUT].splitlines()) == {marker} for c in tagged), shown
            assert tagged and all(c["metadata"] == {"component_id": identifier} for c in tagged), shown
            # Nothing leaves through the kernel the worker was forked from:
            # the plain copy of each text is the subscriber's, behind it.
            assert [c["text"] for t, c in shown if t == "stream" and marker in c["text"]] == [
                c["data"][STDOUT] for c in tagged], shown
            assert not [c for t, c in shown if t == "execute_result"], shown
            assert not [c for t, c in shown if t in ("display_data", "execute_result")
                        and not c["metadata"]], shown
            assert notebook.value(
                f"[comp_{identifier}.status.value, comp_{identifier}.last_output, 'answer' in globals()]"
            ) == ["successful", 42, False]
            captured = notebook.value(f"[c.text for c in comp_{identifier}.captured]")
            assert set("".join(captured).splitlines()) == {marker}
        # The worker is given back as it was: its inherited shell and streams
        # are untouched, only set aside while a component ran.
        assert notebook.value(WORKER_STATE) == before
    finally:
        notebook.run_ok(TEARDOWN)


def test_a_failure_in_the_forked_worker_is_an_answer_and_the_worker_goes_on(notebook):
    notebook.run_ok(SETUP)
    try:
        shown = execute_seeing_everything(
            notebook,
            "bad = component('print(\"failing\")\\nraise ValueError(\"in the worker\")', 'b1', 'bad')\n"
            f"assert bad.execute_async(pool, display_sub_port=subscriber.port).wait({WAIT}) is None\n"
            "good = component('import os\\nos.getpid()', 'g1', 'good')\n"
            f"assert good.execute_async(pool, display_sub_port=subscriber.port).wait({WAIT}) is None\n",
        )
        # The traceback is the component's answer, shown by the component:
        # the worker sends nothing through the kernel it was forked from, and
        # what it printed comes tagged, with the subscriber's plain copy.
        assert not [c for t, c in shown if t in ("error", "execute_result")], shown
        assert [c["text"] for t, c in shown if t == "stream"] == [
            c["data"][STDOUT] for t, c in shown if t == "display_data" and STDOUT in c["data"]
        ] == ["failing\n"], shown
        bad, good = notebook.value(
            "[[bad.status.value, bad.exception_msg], "
            "[good.status.value, good.last_output, __import__('os').getpid()]]"
        )
        assert bad[0] == "failed" and any("in the worker" in line for line in bad[1])
        assert good[0] == "successful" and isinstance(good[1], int) and good[1] != good[2]
    finally:
        notebook.run_ok(TEARDOWN)
