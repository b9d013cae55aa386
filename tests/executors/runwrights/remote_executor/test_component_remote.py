"""A pipeline component on its remote roads, against a real Redis and worker."""
import json
import re

import pytest

from tests.harness import ROOT, kept_for_the_module

# A notebook kernel a test starts does not have the checkout on its path.
PRELUDE = (f"import sys\nsys.path.insert(0, {str(ROOT)!r})\n"
           "from tests.executors.runwrights.remote_executor import remote_probe\n")


@pytest.fixture(scope="module")
def no_shell(tmp_path_factory):
    """An interpreter with no IPython shell, kept for the module."""
    yield from kept_for_the_module(tmp_path_factory, "remote-no-shell", PRELUDE)


@pytest.fixture
def url(redis_server, celery_worker):
    return redis_server.url(0)


CELLS = {
    "outputs": ("import json\nprint('hello', base)\nsquare = base ** 2\nsquare + 1",
                {"non_module_inputs": {"base": 4},
                 "module_statements": {"math": '__import__("importlib").import_module("math")'}}),
    "failing cell": ("print('before')\nraise ValueError('boom')", {}),
}


@pytest.mark.parametrize("case", CELLS)
def test_a_remote_run_gives_what_a_local_run_gives(case, no_shell, url):
    code, inputs = CELLS[case]
    got = no_shell.run(f"result = remote_probe.both_roads({code!r}, {url!r}, **{inputs!r})")
    local, remote = got["local"], got["remote"]
    assert remote == local
    if case == "failing cell":
        assert remote["status"] == "failed"
        text = re.sub(r"\x1b\[[0-9;]*m", "", "\n".join(remote["exception_msg"]))
        assert "ValueError: boom" in text
    else:
        assert remote["status"] == "successful" and remote["returned"] == "17"
        assert remote["outputs"] == ["base", "json", "math", "square"]
        written = "".join(text for kind, name, text in remote["captured"] if name == "stdout")
        assert written == "hello 4\n"


def test_what_cannot_travel_stays_on_the_worker_with_a_warning(no_shell, url):
    code = "import threading\nlock = threading.Lock()\nkept = 2\nkept"
    got = no_shell.run(f"result = remote_probe.both_roads({code!r}, {url!r})")
    local, remote = got["local"], got["remote"]
    assert local["outputs"] == ["kept", "lock", "threading"]
    assert remote["outputs"] == ["kept", "threading"]
    assert remote["status"] == "successful" and remote["returned"] == local["returned"] == "2"
    [(kind, name, text)] = remote["captured"]
    assert (kind, name) == ("stream", "stderr") and "['lock']" in text


def test_a_remote_run_replays_what_the_cell_wrote(no_shell, url):
    code = "print('from afar')\n6 * 7"
    got = no_shell.run(f"result = remote_probe.shown_remotely({code!r}, {url!r})")
    assert got["status"] == "successful" and got["returned"] == "42"
    assert got["captured"] == [["stream", "stdout", "from afar\n"]]
    assert got["stdout"] == "from afar\n42"


def test_a_remote_run_in_a_notebook_shows_its_output_tagged_with_its_id(jupyter_kernel, url):
    jupyter_kernel.run_ok(PRELUDE)
    messages = jupyter_kernel.run_ok(
        f"comp = remote_probe.component(\"print('from afar')\\n6 * 7\", {url!r}, 'nb-1')\n"
        "returned = comp.execute()\n")
    shown = [(m["msg_type"], m["content"]["data"], m["content"]["metadata"]) for m in messages
             if m["msg_type"] in ("display_data", "execute_result", "stream")]
    assert shown == [
        ("display_data", {"application/vnd.jupyter.stdout": "from afar\n"}, {"component_id": "nb-1"}),
        ("execute_result", {"text/plain": "42"}, {"component_id": "nb-1"}),
    ]


@pytest.mark.parametrize("send", [True, False], ids=["to-front", "held-back"])
def test_a_remote_failure_in_a_notebook_fails_only_the_component(jupyter_kernel, url, send):
    jupyter_kernel.run_ok(PRELUDE)
    reply, messages = jupyter_kernel.execute(
        f"comp = remote_probe.component(\"raise ValueError('far off')\", {url!r}, 'nb-2')\n"
        f"returned = comp.execute(send_to_front={send})\n")
    assert reply["status"] == "ok"
    lines = jupyter_kernel.value("comp.exception_msg")
    assert "far off" in lines[-1]
    # Every message of the cell: no error of the kernel's own, the
    # component's lines once and tagged, or nothing.
    shown = [(m["msg_type"], m["content"]) for m in messages
             if m["msg_type"] not in ("status", "execute_input")]
    assert shown == ([("display_data", {"data": {"application/vnd.jupyter.stderr": "\n".join(lines)},
                                        "metadata": {"component_id": "nb-2"}, "transient": {}})]
                     if send else [])


def test_an_unreachable_broker_fails_the_component_and_runs_nothing(no_shell, redis_server,
                                                                    celery_worker, tmp_path):
    marker = tmp_path / "ran"
    code = f"open({str(marker)!r}, 'w').close()"
    got = no_shell.run(f"result = remote_probe.unreachable({code!r}, "
                       f"{redis_server.unreachable_url()!r}, {str(marker)!r})")
    assert got["sync"]["status"] == "failed" and got["sync"]["returned"] == "None"
    assert got["async"]["status"] == "failed"
    assert got["async raised"].startswith("An error occurred creating TarvelRemoteRunwright: "
                                          "Could not reach a worker")
    assert got["ran"] is False and not marker.exists()
    assert redis_server.password not in repr(got)


def test_the_asynchronous_remote_road_through_a_pool(no_shell, url):
    got = no_shell.run(f"result = remote_probe.through_a_pool({url!r})")
    success, failure = got["success"], got["failing cell"]
    assert success["status"] == "successful"
    # The cell ran on the Celery worker: neither here nor in the pool worker.
    assert success["returned"] not in (got["here"], got["pool worker"])
    assert success["captured"] == [["stream", "stdout", "from afar\n"]]
    assert failure["status"] == "failed" and failure["returned"] is None
    assert any("ZeroDivisionError" in line for line in failure["exception_msg"])


def test_what_the_cell_logs_or_warns_comes_back_and_stays_out_of_the_workers_log(
        no_shell, url, celery_worker):
    code = ("import logging, os, warnings\n"
            "logging.warning('root says %s', 'tok-root')\n"
            "logging.getLogger('tarvel.cell.named').error('tok-named')\n"
            "warnings.warn('tok-warned')\n"
            "os.write(1, b'tok-raw-out\\n')\n"
            "print('tok-printed')\n"
            "1")
    got = no_shell.run(f"result = remote_probe.both_roads({code!r}, {url!r})")
    # The cell's file is named after the process that ran it.
    local, remote = (json.loads(re.sub(r"ipykernel_\d+", "ipykernel_N", json.dumps(got[road])))
                     for road in ("local", "remote"))
    assert remote == local
    assert [name for _, name, _ in remote["captured"]] == ["stderr", "stdout"]
    log = celery_worker.log()
    for token in ("tok-root", "tok-named", "tok-warned", "tok-raw-out", "tok-printed"):
        assert token not in log, token
