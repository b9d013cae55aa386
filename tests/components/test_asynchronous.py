"""Runs of components in the workers of a real process pool, with a real
display subscriber: in a notebook kernel with spawned workers, and in a
process without a shell with forked ones."""
import json
import os
import pickle

import pytest

WAIT = 60
HEAD = "\x1b[0;31mTarvelPipelineError\x1b[0m: "
STDOUT = "application/vnd.jupyter.stdout"

POOL_SETUP = """
import multiprocessing
from tarvel_core.misc.relaytap import TarvelZMQDisplaySubscriber
subscriber = TarvelZMQDisplaySubscriber({shell})
subscriber.daemon = True
subscriber.start()
pool = multiprocessing.get_context({method!r}).Pool({workers})
"""

POOL_TEARDOWN = """
pool.terminate()
pool.join()
subscriber.stop()
subscriber.join(30)
"""


def judge(report, folder):
    """What every setting must show, from `notelet_probe.async_cases`."""
    failing = report["failing cell"]
    assert failing["status"] == "failed"
    assert any("ZeroDivisionError" in line for line in failing["exception_msg"])

    trapped = report["worker exception"]
    assert trapped["status"] == "failed"
    lines = trapped["exception_msg"]
    assert lines[1].startswith("\x1b[0;31mRuntimeError\x1b[0m")
    assert lines[3] == HEAD + "trap sprung in the worker"
    assert "_spring" in lines[2]  # the worker's own traceback came along

    refused = report["unserialisable"]
    assert "lock" in refused["raised"] and refused["status"] == "failed"

    assert [r["status"] for r in report["together"]] == ["successful"] * 2
    assert [r["last_output"] for r in report["together"]] == ["'a'", "'b'"]

    assert report["newer run"]["last_output"] == "'new'"
    assert report["after the older delivery"]["status"] == "successful"
    assert report["after the older delivery"]["last_output"] == "'new'"

    changed = report["after a code change"]
    assert changed["status"] == "invalid" and changed["held"] == "None"

    ignored = [line for line in report["log"] if line.startswith("Ignored a delivery")]
    assert len(ignored) == 2 and "'overtaken'" in ignored[0] and "'changed'" in ignored[1]

    fragile = report["fragile"]
    assert fragile["status"] == "failed"
    assert fragile["exception_msg"][3] == HEAD + "cannot take the result in"

    pids = report["pids"]
    assert all(isinstance(pid, int) for pid in pids)
    assert len(set(pids)) < len(pids)  # a worker served more than one component
    assert os.getpid() not in pids


def test_in_a_notebook_kernel_with_spawned_workers(notebook, tmp_path):
    notebook.run_ok(POOL_SETUP.format(shell="get_ipython()", method="spawn", workers=2))
    try:
        # A print in the worker reaches the front end while the cell still
        # runs: the worker holds on until the test has seen it.
        go = tmp_path / "live-go"
        cell = f"print('marker-live')\nnotelet_probe.wait_for_file({str(go)!r})\nanswer = 6 * 7\nanswer"
        msg_id = notebook.client.execute(
            f"live = component({cell!r}, 'l1', 'live')\n"
            "pending = live.execute_async(pool, module_statements=notelet_probe.PROBE_STATEMENTS,"
            " display_sub_port=subscriber.port)\n"
            f"assert pending.wait({WAIT}) is None and pending.ready()\n"
        )
        seen_live = after = None
        messages = []
        while True:
            msg = notebook.client.get_iopub_msg(timeout=WAIT)
            if msg["parent_header"].get("msg_id") != msg_id:
                continue
            if msg["msg_type"] == "status" and msg["content"]["execution_state"] == "idle":
                break
            messages.append(msg)
            content = msg["content"]
            if (seen_live is None and msg["msg_type"] == "display_data"
                    and content["data"].get(STDOUT) == "marker-live\n"):
                seen_live = content["metadata"]
                after = len(messages)
                go.touch()
        assert seen_live == {"component_id": "l1"}, [m["content"] for m in messages]
        # The run's result comes through the callback: nothing is shown
        # after it, nothing pushed into the notebook's namespace.
        assert not [m for m in messages[after:] if m["msg_type"] == "execute_result"]
        assert notebook.value("[live.status.value, live.last_output, 'answer' in globals()]") == [
            "successful", 42, False]

        report = notebook.value(f"notelet_probe.async_cases(pool, subscriber.port, {str(tmp_path)!r})",
                                timeout=240)
        judge(report, tmp_path)
    finally:
        notebook.run_ok(POOL_TEARDOWN)


def test_without_a_shell_with_forked_workers(no_shell, tmp_path):
    no_shell.run(POOL_SETUP.format(shell="", method="fork", workers=2))
    try:
        report = no_shell.run(
            f"result = notelet_probe.async_cases(pool, subscriber.port, {str(tmp_path)!r})",
            timeout=240)
        judge(report, tmp_path)
    finally:
        no_shell.run(POOL_TEARDOWN)


def test_what_the_pool_receives(no_shell):
    no_shell.run(POOL_SETUP.format(shell="", method="fork", workers=2))
    try:
        got = no_shell.run("result = notelet_probe.submissions(pool, subscriber.port)")
        port = no_shell.run("result = subscriber.port")
    finally:
        no_shell.run(POOL_TEARDOWN)
    assert got["keywords"] == ["args", "callback", "error_callback", "func"]
    assert got["func"] == ["execute_with_serialized", "TarvelRunwright", "q1", "queued"]
    assert got["args"] == ["bytes", port, True, False]
    assert got["request"] == ["x = 1", {"v": 1}, {}, None]
    assert got["status"] == "successful"
    assert [m.split(" must")[0] for m in got["refused"]] == (
        ["argument 'display_sub_port'"] * 3 + ["argument 'response'"])
    assert got["calls"] == 1 and got["status after refusals"] == "successful"


def with_pool(interpreter, probe, pool="multiprocessing.get_context('fork').Pool(1)"):
    """`probe` (a call of `notelet_probe` taking `pool`) run in `interpreter`
    with a pool made by `pool`, which is terminated afterwards."""
    interpreter.run(f"import multiprocessing\npool = {pool}")
    try:
        return interpreter.run(f"result = notelet_probe.{probe}")
    finally:
        interpreter.run("pool.terminate()\npool.join()")


def test_a_refused_ping_submits_nothing(no_shell):
    got = with_pool(no_shell, "refused_ping(pool)")
    prefix = "An error occurred creating TarvelRemoteRunwright: "
    assert got["raised"].startswith(prefix) and got["calls"] == 0
    assert got["status"] == "failed" and got["seconds"] < 20
    assert got["exception_msg"][3] == HEAD + got["raised"]


def test_a_result_that_cannot_be_taken_in_ends_the_run_failed(no_shell):
    got = with_pool(no_shell, "undeliverable(pool)")
    # The worker's run succeeded and its answer arrived; taking it in failed.
    assert got["sent"] == "bytes"
    failed = got["undeliverable"]
    assert failed["status"] == "failed" and failed["last_output"] == "None"
    lines = failed["exception_msg"]
    assert lines[1].startswith("\x1b[0;31mRuntimeError\x1b[0m")
    reason = "this result cannot be rebuilt where the run was asked for"
    assert lines[3] == HEAD + reason
    assert got["log"] == [
        f"Run of component 'undeliverable' could not be completed: RuntimeError({reason!r})"]
    # The pool's result handler lives on.
    assert (got["after"]["status"], got["after"]["last_output"]) == ("successful", "42")


@pytest.mark.parametrize("how", ["exit", "kill", "terminate", "answer"],
                         ids=["cell-ends-the-worker", "worker-killed", "pool-terminated",
                              "worker-ends-after-answering"])
@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_a_run_whose_worker_is_lost_ends_failed(no_shell, tmp_path, method, how):
    one_task = 1 if how == "answer" else None
    got = with_pool(no_shell, f"lost_run(pool, {how!r}, {str(tmp_path)!r})",
                    f"multiprocessing.get_context({method!r}).Pool(2, maxtasksperchild={one_task})")
    assert got["seconds"] < 10
    if how == "answer":
        assert (got["status"], got["last_output"]) == ("successful", "2")
        return
    lines = got["exception_msg"]
    assert got["status"] == "failed"
    assert lines[1].startswith("\x1b[0;31mRuntimeError\x1b[0m")
    assert lines[3].startswith(HEAD + "The pool's worker process (pid ")
    assert lines[3].endswith(") was lost while it ran component 'lost'.")


def test_a_temporary_folder_whose_name_is_not_utf8(no_shell, tmp_path):
    # The worker's note goes to the temporary folder, whose name may hold a
    # byte of another encoding (read by Python as a lone surrogate).
    folder = os.fsencode(tmp_path) + b"/tmp-\xe9"
    os.mkdir(folder)
    no_shell.run(f"import os, tempfile\ntempfile.tempdir = os.fsdecode({folder!r})")
    try:
        got = with_pool(no_shell, f"lost_run(pool, 'exit', {str(tmp_path)!r})")
    finally:
        no_shell.run("tempfile.tempdir = None")
    assert got["status"] == "failed"
    assert got["exception_msg"][3].endswith(") was lost while it ran component 'lost'.")


def test_the_worker_is_noted_by_the_run_it_takes_not_by_unpickling(tmp_path):
    from tarvel_core.components.notelet import _TarvelWorkerNote

    path = str(tmp_path / "worker")
    # As a worker rebuilds it: made by another process (the parent here).
    note = pickle.loads(pickle.dumps(_TarvelWorkerNote(path, os.getppid())))
    assert not os.path.exists(path)
    note.taken()
    with open(path) as file:
        assert file.read() == f"{os.getpid()}\n"
    # In the process that made it, the run never left: nothing is noted.
    os.remove(path)
    _TarvelWorkerNote(path, os.getpid()).taken()
    assert not os.path.exists(path)
