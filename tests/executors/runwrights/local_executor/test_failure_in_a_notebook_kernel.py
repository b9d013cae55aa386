"""A failing component in a real Jupyter kernel fails only itself: the owner's
cell gets no error message, and the front end sees the failure solely as the
component's own error lines, tagged with its id, when it sends to the front.
"""
import json
import sys

import pytest

from tests.harness import child_env

WAIT = 60
STDERR = "application/vnd.jupyter.stderr"
FAILING = "left_behind = 1\nraise ValueError('bad value')"

SETUP = """
import multiprocessing
from tarvel_core.components import TarvelComponentNotelet
from tarvel_core.misc.models import TarvelComponentModel
from tarvel_core.misc.relaytap import TarvelZMQDisplaySubscriber

def component(code, identifier):
    return TarvelComponentNotelet(component=TarvelComponentModel(id=identifier, name='nb', code=code))
"""

POOL = """
subscriber = TarvelZMQDisplaySubscriber(get_ipython())
subscriber.daemon = True
subscriber.start()
pool = multiprocessing.get_context('spawn').Pool(1)
"""

POOL_TEARDOWN = """
pool.terminate()
pool.join()
subscriber.stop()
subscriber.join(30)
"""

# How the owner's cell runs the component, by road.
ROADS = {
    "sync": "comp.execute(send_to_front={send})\n",
    "pool": (
        "pending = comp.execute_async(pool, display_sub_port=subscriber.port, send_to_front={send})\n"
        f"assert pending.wait({WAIT}) is None and pending.ready()\n"
    ),
}


def every_message(kernel, code):
    """(shell reply, every IOPub message of the cell but its status and input)."""
    reply, messages = kernel.execute(code, timeout=WAIT)
    return reply, [m for m in messages if m["msg_type"] not in ("status", "execute_input")]


@pytest.mark.parametrize("send", [True, False], ids=["to-front", "held-back"])
@pytest.mark.parametrize("road", list(ROADS))
def test_a_failing_component_fails_only_itself(jupyter_kernel, road, send):
    jupyter_kernel.run_ok(SETUP + (POOL if road == "pool" else ""))
    try:
        reply, messages = every_message(
            jupyter_kernel,
            f"comp = component({FAILING!r}, 'bad-1')\n" + ROADS[road].format(send=send),
        )
        lines = jupyter_kernel.value("comp.exception_msg")
        status = jupyter_kernel.value("comp.status.value")
    finally:
        if road == "pool":
            jupyter_kernel.run_ok(POOL_TEARDOWN)
    assert reply["status"] == "ok", reply
    assert status == "failed"
    assert any("bad value" in line for line in lines)
    # Every message of the cell: the error lines once, tagged, or nothing.
    shown = [(m["msg_type"], m["content"]) for m in messages]
    expected = [("display_data", {"data": {STDERR: "\n".join(lines)},
                                  "metadata": {"component_id": "bad-1"}, "transient": {}})]
    assert shown == (expected if send else [])
    # The owner's next cell is numbered as if nothing had happened.
    assert jupyter_kernel.value("'left_behind' in globals()") is False


def test_a_notebook_whose_component_fails_runs_to_its_end(tmp_path, monkeypatch):
    """nbclient, as papermill and CI run notebooks, aborts at a cell whose
    kernel sent an error; a component's failure is not one."""
    import nbformat
    from nbclient import NotebookClient

    spec_dir = tmp_path / "kernels" / "tarvel-nb"
    spec_dir.mkdir(parents=True)
    (spec_dir / "kernel.json").write_text(json.dumps({
        "argv": [sys.executable, "-m", "ipykernel_launcher", "-f", "{connection_file}"],
        "display_name": "tarvel nb", "language": "python"}))
    # nbclient finds the kernel by name, and closes what it started.
    monkeypatch.setenv("JUPYTER_PATH", str(tmp_path))
    notebook = nbformat.v4.new_notebook(cells=[
        nbformat.v4.new_code_cell(SETUP),
        nbformat.v4.new_code_cell(f"comp = component({FAILING!r}, 'bad-2')\ncomp.execute()"),
        nbformat.v4.new_code_cell("reached = comp.status.value\nreached"),
    ])
    client = NotebookClient(notebook, kernel_name="tarvel-nb", timeout=WAIT, startup_timeout=WAIT,
                            resources={"metadata": {"path": str(tmp_path)}})
    client.execute(env=child_env())
    failing, last = notebook.cells[1], notebook.cells[2]
    assert [output["output_type"] for output in failing.outputs] == ["display_data"]
    assert failing.outputs[0]["metadata"] == {"component_id": "bad-2"}
    assert "bad value" in failing.outputs[0]["data"][STDERR]
    assert [output.get("data") for output in last.outputs] == [{"text/plain": "'failed'"}]
