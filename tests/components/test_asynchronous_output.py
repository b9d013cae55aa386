"""What a component run in a pool worker prints reaches the notebook under
the cell that submitted it, and before the run's result: in a real notebook
kernel with a real display subscriber, with forked and with spawned workers.

The notebook relays a worker's displays one at a time, each a round trip
through the kernel's IOPub thread, so a component that prints a lot is still
being relayed when the worker has long answered.  Every IOPub message from
the submitting cell's start to the end of the cells after it is examined.
"""
import pytest

from tests.components.test_asynchronous import POOL_SETUP, POOL_TEARDOWN
from tests.components.test_forked_pool_in_kernel import execute_seeing_everything

WAIT = 60
STDOUT = "application/vnd.jupyter.stdout"
LINES = 600

PRINTER = f"for i in range({LINES}):\n    print(f'line {{i}}')\n"

# The submitting cell waits on the handle, then says so; cells after it only
# print.  Or the run outlives its cell, and the next cell waits for it.
SUBMIT = (
    f"comp = component({PRINTER!r}, 'p1', 'printer')\n"
    "pending = comp.execute_async(pool, display_sub_port=subscriber.port)\n"
)
WAIT_FOR_IT = (
    f"assert pending.wait({WAIT}) is None and pending.ready()\n"
    "print('handle complete', comp.status.value, flush=True)\n"
)
LATER = "print('a later cell', flush=True)\n"
CELLS = {"waits-for-its-run": [SUBMIT + WAIT_FOR_IT, LATER, LATER],
         "outlived-by-its-run": [SUBMIT, WAIT_FOR_IT + LATER, LATER]}


def parent_id(msg):
    return msg["parent_header"].get("msg_id")


def run_cells(notebook, cells):
    """Run `cells` one after the other; every IOPub message until the last
    one is idle, in arrival order, and the message id of each cell."""
    messages, ids = [], []
    for code in cells:
        msg_id = notebook.client.execute(code)
        ids.append(msg_id)
        while True:
            msg = notebook.client.get_iopub_msg(timeout=WAIT)
            messages.append(msg)
            if parent_id(msg) == msg_id and msg["msg_type"] == "status" \
                    and msg["content"]["execution_state"] == "idle":
                break
    return messages, ids


@pytest.mark.parametrize("cells", list(CELLS))
@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_output_goes_under_the_submitting_cell_before_the_result(notebook, method, cells):
    notebook.run_ok(POOL_SETUP.format(shell="get_ipython()", method=method, workers=1))
    try:
        messages, (submitting, *later) = run_cells(notebook, CELLS[cells])
    finally:
        notebook.run_ok(POOL_TEARDOWN)
    waiting = submitting if cells == "waits-for-its-run" else later[0]

    tagged = [(index, msg) for index, msg in enumerate(messages)
              if msg["msg_type"] == "display_data"
              and msg["content"]["metadata"].get("component_id") == "p1"]
    # Everything the component printed arrived, tagged as before.
    assert "".join(msg["content"]["data"].get(STDOUT, "") for _, msg in tagged) == "".join(
        f"line {i}\n" for i in range(LINES))
    assert all(msg["content"]["metadata"] == {"component_id": "p1"} for _, msg in tagged)
    # All of it under the cell that submitted the run, none under a later one.
    assert {parent_id(msg) for _, msg in tagged} == {submitting}
    assert not [m for m in messages if parent_id(m) in later and m["msg_type"] == "display_data"]

    # Its plain copy too, each text behind its tagged display, as a run in
    # the kernel itself sends them.
    plain = [(index, msg) for index, msg in enumerate(messages)
             if msg["msg_type"] == "stream" and msg["content"]["text"].startswith("line ")]
    assert [msg["content"]["text"] for _, msg in plain] == [
        msg["content"]["data"][STDOUT] for _, msg in tagged]
    assert {parent_id(msg) for _, msg in plain} == {submitting}
    assert all(plain_at == tagged_at + 1 for (plain_at, _), (tagged_at, _) in zip(plain, tagged))

    # The handle completed after the last of it, with the result delivered.
    [(done_at, done)] = [(index, msg) for index, msg in enumerate(messages)
                         if msg["msg_type"] == "stream" and "handle complete" in msg["content"]["text"]]
    assert done["content"]["text"] == "handle complete successful\n"
    assert parent_id(done) == waiting
    assert plain[-1][0] < done_at
    # Nothing else came from the worker: no stray streams, errors or results.
    assert not [m for m in messages if m["msg_type"] in ("error", "execute_result")]
    assert [(parent_id(m), m["content"]["text"]) for m in messages
            if m["msg_type"] == "stream" and not m["content"]["text"].startswith("line ")] == [
        (waiting, "handle complete successful\n"), (later[0], "a later cell\n"),
        (later[1], "a later cell\n")]


# A subscriber whose warnings the cell keeps, and a fork pool.
TOLD = """
import logging, multiprocessing
from tarvel_core.misc.relaytap import TarvelZMQDisplaySubscriber

class Told(logging.Handler):
    def __init__(self):
        super().__init__()
        self.lines = []
    def emit(self, record):
        self.lines.append(record.getMessage())

told = Told()
logging.getLogger("tarvel.TarvelZMQDisplaySubscriber").addHandler(told)
subscriber = TarvelZMQDisplaySubscriber()
subscriber.daemon = True
subscriber.start()
pool = multiprocessing.get_context("fork").Pool(1)
"""


LOST = "import pathlib\n" + TOLD + """go = pathlib.Path({go!r})
comp = notelet_probe.component(
    f"import notelet_probe\\nnotelet_probe.wait_for_file({{str(go)!r}})\\nprint('late')\\n6 * 7",
    "lost1", "lost")
pending = comp.execute_async(pool, display_sub_port=subscriber.port)
# The subscriber goes away while the run is under way: the end of the run
# can never reach it.
subscriber.stop()
subscriber.join(30)
go.touch()
ready = pending.wait(30) is None and pending.ready()
result = [ready, comp.status.value, comp.last_output, told.lines]
pool.terminate()
pool.join()
"""


def test_a_result_whose_output_was_lost_is_delivered_with_a_warning(no_shell, tmp_path):
    ready, status, last_output, lines = no_shell.run(LOST.format(go=str(tmp_path / "go")))
    assert [ready, status, last_output] == [True, "successful", 42]
    assert lines == ["the output of component 'lost1' may be incomplete: the end of its run "
                     "never reached the display subscriber on port "
                     + lines[0].rsplit(" ", 1)[-1]]


DISPLAYS = 10_000
# Each display a few kilobytes: more than the loopback connection's buffers
# hold, whatever the system sets them to.
PAD = 4000
DISPLAYER = f"for i in range({DISPLAYS}):\n    display(str(i).rjust({PAD}))\n"


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_a_flood_of_displays_arrives_whole_and_in_order(notebook, method):
    """The worker displays far faster than the notebook relays; the channel
    holds what the notebook has not relayed yet instead of dropping it."""
    notebook.run_ok(POOL_SETUP.format(shell="get_ipython()", method=method, workers=1))
    try:
        submit = (
            f"comp = component({DISPLAYER!r}, 'd1', 'displayer')\n"
            "pending = comp.execute_async(pool, display_sub_port=subscriber.port)\n"
            f"assert pending.wait({WAIT}) is None and pending.ready()\n"
            "print('handle complete', comp.status.value, flush=True)\n"
        )
        messages, (submitting,) = run_cells(notebook, [submit])
    finally:
        notebook.run_ok(POOL_TEARDOWN)
    shown = [msg for msg in messages if msg["msg_type"] == "display_data"]
    assert [int(msg["content"]["data"]["text/plain"].strip("' ")) for msg in shown] == list(
        range(DISPLAYS))
    assert {parent_id(msg) for msg in shown} == {submitting}
    assert all(msg["content"]["metadata"] == {"component_id": "d1"} for msg in shown)
    # Nothing was told lost, and the result came behind all of it.
    assert [m["content"]["text"] for m in messages if m["msg_type"] == "stream"] == [
        "handle complete successful\n"]
    assert not [m for m in messages if m["msg_type"] in ("error", "execute_result")]


OVERSIZED = TOLD + """comp = notelet_probe.component(
    "display({'text/plain': 'x' * (257 << 20)}, raw=True)\\nprint('after it')\\n6 * 7",
    "big1", "big")
ready = comp.execute_async(pool, display_sub_port=subscriber.port).wait(60) is None
result = [ready, comp.status.value, comp.last_output, told.lines]
pool.terminate()
pool.join()
subscriber.stop()
subscriber.join(30)
"""


def test_a_display_over_the_channel_limit_is_told_naming_its_component(no_shell):
    ready, status, last_output, lines = no_shell.run(OVERSIZED, timeout=120)
    assert [ready, status, last_output] == [True, "successful", 42]
    # Told once the end of the run came through, or once the channel was
    # quiet for long enough without it: either way naming the component.
    assert len(lines) == 1 and lines[0].startswith(
        ("the output of component 'big1' is incomplete: 1 of the 3 messages of its run ",
         "the output of component 'big1' may be incomplete")), lines


# Prints for a while, so that the held text leaves several times mid-run.
STEADY = ("import time\nstart = time.monotonic()\ni = 0\n"
          "while time.monotonic() - start < 1.0:\n    print('sp0 line', i)\n    i += 1\n")

ROADS = {
    "in-kernel": "comp.execute()\n",
    "fork": "assert comp.execute_async(pool, display_sub_port=subscriber.port).wait(60) is None\n",
    "spawn": "assert comp.execute_async(pool, display_sub_port=subscriber.port).wait(60) is None\n",
}


@pytest.mark.parametrize("road", list(ROADS))
def test_printed_lines_are_never_cut_across_messages(notebook, road):
    method = "fork" if road == "in-kernel" else road
    notebook.run_ok(POOL_SETUP.format(shell="get_ipython()", method=method, workers=1))
    try:
        messages, _ = run_cells(notebook, [f"comp = component({STEADY!r}, 's1', 'steady')\n" + ROADS[road]])
    finally:
        notebook.run_ok(POOL_TEARDOWN)
    texts = [msg["content"]["data"][STDOUT] for msg in messages if msg["msg_type"] == "display_data"]
    lines = "".join(texts).splitlines()
    assert len(texts) > 1 and len(lines) > 100
    assert lines == [f"sp0 line {i}" for i in range(len(lines))]
    assert [text for text in texts if not text.endswith("\n")] == []
