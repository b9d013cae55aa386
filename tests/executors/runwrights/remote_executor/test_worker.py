"""The remote client against a real Redis and a real Celery worker."""
import base64
import concurrent.futures
import logging
import multiprocessing
import os
import pickle
import signal
import socket
import threading
import time

import cloudpickle
import pytest

from tarvel_core.executors import TarvelRemoteRunwright
from tarvel_core.misc.models import TarvelExecutionRequestModel
from tests.conftest import run_python

# Every wait a test makes is bounded by the client's own time-outs; this is
# how long a failure may take to be reported at most.
REPORT_WITHIN = 5.0


@pytest.fixture
def no_password_in_logs(caplog, redis_server):
    """Every log line written in this process during the test, checked for the password."""
    caplog.set_level(logging.DEBUG)
    yield caplog
    assert redis_server.password not in caplog.text


def request_bytes(cell_code, **fields):
    return cloudpickle.dumps(TarvelExecutionRequestModel(cell_code=cell_code, **fields))


def local_response(cell_code, fields, tmp_path):
    """The response of the same request run by the local executor in a fresh interpreter."""
    payload = base64.b64encode(request_bytes(cell_code, **fields)).decode()
    proc = run_python(
        f"""
        import base64, sys
        from tarvel_core.executors import TarvelRunwright
        answer = TarvelRunwright(identifier="c-1", name="component").execute_with_serialized(
            base64.b64decode({payload!r}))
        sys.stdout.write("\\nRESPONSE " + base64.b64encode(answer).decode() + "\\n")
        """,
        cwd=tmp_path,
    )
    encoded = proc.stdout.rsplit("\nRESPONSE ", 1)[1].strip()
    return cloudpickle.loads(base64.b64decode(encoded))


def fields_of(response):
    result = response.result
    return {
        "status": response.status,
        "message": response.message,
        "module_statements": result.module_statements,
        "non_module_outputs": result.non_module_outputs,
        "last_output": result.last_output,
        "captured": [(c.type, c.name, c.text) for c in result.captured or []],
        "outputs_summary": result.outputs_summary,
        "exception_msg": result.exception_msg,
    }


def test_ping_through_a_worker(remote, no_password_in_logs):
    assert remote().ping() == (True, "Connection succesful.")


RUNS = {
    "success": (
        "import math\nimport json as js\nx = base * 3\nprint('hello', x)\nmath.sqrt(x)",
        dict(module_statements={"math": '__import__("importlib").import_module("math")'},
             non_module_inputs={"base": 3}, parameters={"p": 1}),
        200,
    ),
    "failing-cell": ("y = 1\nprint('before')\nraise ValueError('boom')", {}, 500),
    "unpicklable-output": ("import threading\nlock = threading.Lock()\nkept = 5\nkept", {}, 206),
}


@pytest.mark.parametrize("case", RUNS)
def test_a_remote_run_answers_what_the_local_executor_answers(case, remote, tmp_path,
                                                              no_password_in_logs):
    cell_code, fields, status = RUNS[case]
    remote_answer = cloudpickle.loads(remote().execute(request_bytes(cell_code, **fields)))
    assert int(remote_answer.status) == status
    assert fields_of(remote_answer) == fields_of(local_response(cell_code, fields, tmp_path))


def test_the_client_travels_to_a_pool_worker_and_runs_from_there(remote, no_password_in_logs):
    client = remote()
    clone = pickle.loads(pickle.dumps(client))
    assert vars(clone) == vars(client)
    ctx = multiprocessing.get_context("fork")
    with ctx.Pool(1) as pool:
        pending = pool.apply_async(client.execute, (request_bytes("21 * 2"), None, False, False))
        answer = pending.get(timeout=60)
    assert cloudpickle.loads(answer).result.last_output == 42


def test_a_worker_lost_mid_run_is_a_clear_failure(remote, no_password_in_logs):
    client = remote(name="crasher")
    started = time.monotonic()
    with pytest.raises(RuntimeError, match=r"remote worker running component 'crasher' \(c-1\) "
                                           r"was lost"):
        client.execute(request_bytes("import os\nos._exit(1)"))
    assert time.monotonic() - started < 30
    # The worker replaces the process it lost and goes on serving.
    assert client.ping() == (True, "Connection succesful.")


class SeenAlive(logging.Handler):
    """Set once the client has seen the worker answer while it runs the component."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.event = threading.Event()

    def emit(self, record):
        if "answers while running" in record.getMessage():
            self.event.set()


def test_a_worker_killed_whole_mid_run_is_reported_lost(doomed_worker, no_password_in_logs):
    client = TarvelRemoteRunwright(identifier="c-9", name="doomed", backend=doomed_worker.broker,
                                   broker=doomed_worker.broker, check_interval=0.2,
                                   execute_timeout=60)
    client_log = logging.getLogger("tarvel_core.executors.remote")
    seen = SeenAlive()
    client_log.addHandler(seen)
    # The cell holds its run open on a connection to this test until the test closes it.
    holder = socket.create_server(("127.0.0.1", 0))
    cell = ("import socket\n"
            f"conn = socket.create_connection(('127.0.0.1', {holder.getsockname()[1]}))\n"
            "conn.settimeout(60)\n"
            "conn.recv(1)\n")
    pool = concurrent.futures.ThreadPoolExecutor(1)
    try:
        running = pool.submit(client.execute, request_bytes(cell))
        assert seen.event.wait(30), "the client never saw the worker running the component"
        os.kill(doomed_worker.proc.pid, signal.SIGKILL)
        started = time.monotonic()
        with pytest.raises(RuntimeError, match=r"remote worker running component 'doomed' "
                                               r"\(c-9\) was lost: worker \S+ stopped answering"):
            running.result(timeout=30)
        assert time.monotonic() - started < 10
    finally:
        client_log.removeHandler(seen)
        holder.close()  # the orphaned pool process's cell ends, and so does that process
        pool.shutdown(wait=True)


def test_no_worker_listening_is_reported_within_the_time_outs(redis_server, no_password_in_logs):
    url = redis_server.idle_url()
    client = TarvelRemoteRunwright(identifier="c-1", name="component", backend=url, broker=url,
                                   ping_timeout=0.5, execute_timeout=0.5)
    started = time.monotonic()
    flag, message = client.ping()
    assert flag is False
    assert message.startswith("No worker answered the ping task 'tarvel.remote.ping' through "
                              f"broker redis://:***@127.0.0.1:{redis_server.port}/2")
    assert message.endswith("within 0.5 s.")
    with pytest.raises(TimeoutError, match=r"No answer for component 'component' \(c-1\) from "
                                           r"a remote worker within 0.5 s"):
        client.execute(request_bytes("1"))
    assert time.monotonic() - started < 2 * 0.5 + REPORT_WITHIN


def unreachable(redis_server):
    return redis_server.unreachable_url()


def wrong_password(redis_server):
    return redis_server.url(0, password="not-" + redis_server.password)


@pytest.mark.parametrize("broker", [unreachable, wrong_password],
                         ids=["nothing-listening", "wrong-password"])
def test_an_unreachable_broker_fails_the_ping_in_bounded_time(broker, redis_server,
                                                              no_password_in_logs):
    url = broker(redis_server)
    client = TarvelRemoteRunwright(identifier="c-1", name="component", backend=url, broker=url)
    started = time.monotonic()
    flag, message = client.ping()
    assert time.monotonic() - started < REPORT_WITHIN
    assert flag is False
    assert message.startswith("Could not reach a worker with the ping task 'tarvel.remote.ping' "
                              "through broker redis://:***@127.0.0.1:")
    with pytest.raises(ConnectionError) as caught:
        client.execute(request_bytes("1"))
    for text in (message, str(caught.value), repr(client)):
        assert redis_server.password not in text
        assert "***" in text


def test_the_worker_log_never_shows_the_password(remote, celery_worker, redis_server):
    client = remote()
    assert client.ping()[0]
    client.execute(request_bytes("raise RuntimeError('boom')"))
    log = celery_worker.log()
    assert "tarvel.remote.execute" in log and "redis://:**@127.0.0.1" in log
    assert redis_server.password not in log
    assert redis_server.password not in redis_server.log_path.read_text(errors="replace")
