"""The remote client against a real Redis and a real Celery worker."""
import base64
import concurrent.futures
import logging
import multiprocessing
import os
import pathlib
import pickle
import re
import signal
import socket
import sys
import threading
import time

import cloudpickle
import pytest

from tarvel_core.executors import TarvelRemoteRunwright
from tarvel_core.misc.models import TarvelExecutionRequestModel

# Every wait a test makes is bounded by the client's own time-outs; this is
# how long a failure may take to be reported at most.
REPORT_WITHIN = 5.0
HERE = pathlib.Path(__file__).resolve().parent
PROBE_PRELUDE = f"import sys\nsys.path.insert(0, {str(HERE)!r})\nimport remote_probe\n"


@pytest.fixture
def url_of_worker(redis_server, celery_worker):
    return redis_server.url(0)


@pytest.fixture
def no_password_in_logs(caplog, redis_server):
    """Every log line written in this process during the test, checked for the password."""
    caplog.set_level(logging.DEBUG)
    yield caplog
    assert redis_server.password not in caplog.text


def request_bytes(cell_code, **fields):
    return cloudpickle.dumps(TarvelExecutionRequestModel(cell_code=cell_code, **fields))


def local_response(cell_code, fields, start_interpreter):
    """The response of the same request run by the local executor in a fresh interpreter."""
    payload = base64.b64encode(request_bytes(cell_code, **fields)).decode()
    encoded = start_interpreter().run(
        f"""
        import base64
        from tarvel_core.executors import TarvelRunwright
        answer = TarvelRunwright(identifier="c-1", name="component").execute_with_serialized(
            base64.b64decode({payload!r}))
        result = base64.b64encode(answer).decode()
        """
    )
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
def test_a_remote_run_answers_what_the_local_executor_answers(case, remote, fresh_interpreter,
                                                              no_password_in_logs):
    cell_code, fields, status = RUNS[case]
    remote_answer = cloudpickle.loads(remote().execute(request_bytes(cell_code, **fields)))
    assert int(remote_answer.status) == status
    assert fields_of(remote_answer) == fields_of(local_response(cell_code, fields, fresh_interpreter))


def test_an_exception_inside_the_task_comes_back_as_an_error_response(remote,
                                                                      no_password_in_logs):
    response = cloudpickle.loads(remote().execute(b"no pickle at all"))
    assert int(response.status) == 500
    lines = response.result.exception_msg
    assert lines[0] == "Traceback (most recent call last):"
    assert lines[-2:] == ["_pickle.UnpicklingError: invalid load key, 'n'.", ""]
    assert response.message == "\n".join(lines)


@pytest.mark.parametrize(
    "args, message",
    [(("c-1", "component", "text"), "argument 'request' must be bytes, not str"),
     (("c-1", "component"), "missing a required argument: 'request'")],
    ids=["wrong-type", "missing"],
)
def test_argument_errors_leave_the_task_as_exceptions(args, message, redis_server,
                                                      celery_worker):
    from tarvel_core.executors.runwrights.remote_executor.config import (
        EXECUTE_TASK_NAME,
        RUN_STAMP,
        create_app,
        run_stamp,
    )

    url = redis_server.url(0)
    result = create_app(broker=url, backend=url).send_task(
        EXECUTE_TASK_NAME, args=args, kwargs={RUN_STAMP: run_stamp(60)})
    try:
        with pytest.raises(TypeError, match=message):
            result.get(timeout=30)
        assert result.state == "FAILURE"
    finally:
        result.forget()
        result.backend.remove_pending_result(result)


def test_the_client_travels_to_a_pool_worker_and_runs_from_there(remote, no_password_in_logs):
    client = remote()
    clone = pickle.loads(pickle.dumps(client))
    assert vars(clone) == vars(client)
    ctx = multiprocessing.get_context("fork")
    with ctx.Pool(1) as pool:
        pending = pool.apply_async(client.execute, (request_bytes("21 * 2"), None, False, False))
        answer = pending.get(timeout=60)
    assert cloudpickle.loads(answer).result.last_output == 42


def test_the_components_urls_win_over_the_environments(remote, redis_server, fresh_interpreter):
    # A notebook whose environment names another broker (Celery lets these
    # variables override its settings) still reaches the component's own.
    elsewhere = redis_server.unreachable_url()
    url = redis_server.url(0)
    elsewhere_env = {"CELERY_BROKER_URL": elsewhere, "CELERY_RESULT_BACKEND": elsewhere}
    ping, last = fresh_interpreter(env=elsewhere_env).run(
        f"""
        import cloudpickle
        from tarvel_core.executors import TarvelRemoteRunwright
        from tarvel_core.misc.models import TarvelExecutionRequestModel
        client = TarvelRemoteRunwright(identifier="env-1", name="env", backend={url!r},
                                       broker={url!r})
        ping = client.ping()
        answer = client.execute(cloudpickle.dumps(TarvelExecutionRequestModel(cell_code="5 + 5")))
        result = [ping, cloudpickle.loads(answer).result.last_output]
        """,
        timeout=60,
    )
    assert ping == [True, "Connection succesful."]
    assert last == 10


def test_runs_from_several_threads_each_get_their_own_answer(remote, no_password_in_logs):
    # The pipeline runs components on threads of its own, all through one process's client.
    clients = [remote(identifier=f"t-{n}", name=f"thread {n}") for n in range(4)]
    with concurrent.futures.ThreadPoolExecutor(len(clients)) as pool:
        answers = list(pool.map(lambda pair: pair[0].execute(request_bytes(f"{pair[1]} * 10")),
                                zip(clients, range(len(clients))), timeout=60))
    assert [cloudpickle.loads(a).result.last_output for a in answers] == [0, 10, 20, 30]


class ExitsOnLoad:
    """A request whose unpickling raises SystemExit inside the task."""

    def __reduce__(self):
        return sys.exit, (3,)


@pytest.mark.parametrize("request_data", [request_bytes("import os\nos._exit(1)"),
                                          pickle.dumps(ExitsOnLoad())],
                         ids=["cell-ends-its-process", "system-exit-leaves-the-task"])
def test_a_worker_lost_mid_run_is_a_clear_failure(request_data, remote, no_password_in_logs):
    client = remote(name="crasher")
    started = time.monotonic()
    with pytest.raises(RuntimeError, match=r"remote worker running component 'crasher' \(c-1\) "
                                           r"was lost"):
        client.execute(request_data)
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


@pytest.mark.parametrize("heard_first", [True, False],
                         ids=["after-answering-during-the-run", "as-the-run-starts"])
def test_a_worker_killed_whole_mid_run_is_reported_lost(heard_first, doomed_worker, tmp_path,
                                                        no_password_in_logs):
    # Killed as the run starts, the worker is gone before the first check.
    interval = 0.2 if heard_first else 5.0
    client = TarvelRemoteRunwright(identifier="c-9", name="doomed", backend=doomed_worker.broker,
                                   broker=doomed_worker.broker, check_interval=interval,
                                   execute_timeout=30)
    client_log = logging.getLogger("tarvel_core.executors.remote")
    seen = SeenAlive()
    client_log.addHandler(seen)
    # The cell holds its run open on a connection to this test until the test closes it.
    holder = socket.create_server(("127.0.0.1", 0))
    started_file = tmp_path / "started"
    cell = ("import socket\n"
            f"open({str(started_file)!r}, 'w').write('started')\n"
            f"conn = socket.create_connection(('127.0.0.1', {holder.getsockname()[1]}))\n"
            "conn.settimeout(60)\n"
            "conn.recv(1)\n")
    pool = concurrent.futures.ThreadPoolExecutor(1)
    try:
        sent = time.monotonic()
        running = pool.submit(client.execute, request_bytes(cell))
        if heard_first:
            assert seen.event.wait(30), "the client never saw the worker running the component"
        else:
            wait_until(lambda: started_file.exists(), "the run started")
            assert time.monotonic() - sent < interval, "the client checked before the kill"
        os.kill(doomed_worker.proc.pid, signal.SIGKILL)
        killed = time.monotonic()
        with pytest.raises(RuntimeError, match=r"remote worker running component 'doomed' "
                                               r"\(c-9\) was lost: worker \S+ stopped answering"):
            running.result(timeout=60)
        assert time.monotonic() - killed < interval + REPORT_WITHIN
        assert seen.event.is_set() is heard_first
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
    assert message.startswith("No worker answered the ping through "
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
    assert message.startswith("Could not reach a worker with the ping "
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


def wait_until(predicate, what, timeout=30):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, f"{what} not within {timeout} s"
        time.sleep(0.02)  # polling what another process does, within the deadline


def process_gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


class Occupier:
    """Runs cells that hold the worker's one pool process until the test lets them go."""

    def __init__(self, remote, tmp_path):
        self.remote = remote
        self.tmp_path = tmp_path
        self.holder = socket.create_server(("127.0.0.1", 0))
        self.pool = concurrent.futures.ThreadPoolExecutor(2)

    def cell(self, pid_file):
        return ("import os, socket\n"
                f"open({str(pid_file)!r}, 'w').write(str(os.getpid()))\n"
                f"conn = socket.create_connection(('127.0.0.1', {self.holder.getsockname()[1]}))\n"
                "conn.settimeout(60)\n"
                "try:\n"
                "    conn.recv(1)\n"
                "except ConnectionError:\n"
                "    pass  # let go\n"
                "'let go'")

    def start(self, name, **timeouts):
        """A held run in a thread; its future and the pid of the process running it."""
        pid_file = self.tmp_path / f"{name}.pid"
        client = self.remote(identifier=name, name=name, **timeouts)
        future = self.pool.submit(client.execute, request_bytes(self.cell(pid_file)))
        wait_until(lambda: pid_file.exists() and pid_file.read_text(), f"run {name} started")
        return future, int(pid_file.read_text())

    def let_go(self):
        self.holder.close()  # every held cell's recv ends

    def close(self):
        self.let_go()
        self.pool.shutdown(wait=True)


@pytest.fixture
def occupier(remote, tmp_path):
    occupier = Occupier(remote, tmp_path)
    try:
        yield occupier
    finally:
        occupier.close()


def test_a_run_that_times_out_is_terminated_on_the_worker(occupier, remote,
                                                          no_password_in_logs):
    running, pid = occupier.start("slow", execute_timeout=2)
    with pytest.raises(TimeoutError, match=r"No answer for component 'slow' \(slow\) from a "
                                           r"remote worker within 2 s"):
        running.result(timeout=30)
    wait_until(lambda: process_gone(pid), "the abandoned run's pool process ended")
    assert cloudpickle.loads(remote().execute(request_bytes("2 + 2"))).result.last_output == 4


def test_an_interrupted_run_is_revoked_before_it_starts(occupier, remote, tmp_path,
                                                        monkeypatch, no_password_in_logs):
    from celery.result import AsyncResult

    running, _ = occupier.start("holding")
    marker = tmp_path / "interrupted-ran"
    waiting = threading.Event()
    real_get = AsyncResult.get

    def get(self, *args, **kwargs):
        waiting.set()
        return real_get(self, *args, **kwargs)

    monkeypatch.setattr(AsyncResult, "get", get)
    interrupter = threading.Thread(target=lambda: waiting.wait(30) and signal.pthread_kill(
        threading.main_thread().ident, signal.SIGINT))
    interrupter.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            remote(identifier="i-1", name="interrupted").execute(
                request_bytes(f"open({str(marker)!r}, 'w').close()"))
    finally:
        interrupter.join(30)
    monkeypatch.undo()
    occupier.let_go()
    assert cloudpickle.loads(running.result(timeout=30)).result.last_output == "let go"
    # The worker takes runs in order: the one after the interrupted run has run.
    assert cloudpickle.loads(remote().execute(request_bytes("3"))).result.last_output == 3
    assert not marker.exists()


def test_a_busy_worker_is_not_taken_for_a_missing_one(occupier, url_of_worker, celery_worker,
                                                      fresh_interpreter):
    import redis

    queue = redis.Redis.from_url(url_of_worker, socket_timeout=30)
    running, _ = occupier.start("holding")
    # A notebook that has not heard from the worker yet pings it while its
    # only pool process is held; its run waits its turn.
    notebook = fresh_interpreter(PROBE_PRELUDE, env={"TARVEL_REMOTE_PING_TIMEOUT": "2"})
    let_go = threading.Thread(target=lambda: (
        # The busy worker leaves it in the queue until its pool process is free.
        wait_until(lambda: queue.llen("celery") > 0, "the waiting run reached the queue"),
        occupier.let_go()))
    let_go.start()
    try:
        got = notebook.run(f"result = remote_probe.run(remote_probe.component('6 * 7', "
                           f"{url_of_worker!r}, 'busy-1'))", timeout=60)
    finally:
        occupier.let_go()
        let_go.join(30)
    assert (got["status"], got["returned"]) == ("successful", "42")
    assert cloudpickle.loads(running.result(timeout=30)).result.last_output == "let go"


def test_nothing_the_cell_printed_or_computed_reaches_the_workers_log(remote, celery_worker):
    token = "tok" + os.urandom(8).hex()
    cell = f"print({token!r})\nvalue = {token!r} * 2\nvalue"
    answer = remote().execute(request_bytes(cell, non_module_inputs={"given": token}))
    assert cloudpickle.loads(answer).result.last_output == token * 2
    log = celery_worker.log()
    assert "tarvel.remote.execute" in log and "succeeded" in log
    for form in (token, token.encode().hex()):
        assert form not in log


def test_a_run_nobody_will_take_fails_once_no_worker_answers(doomed_worker, no_password_in_logs):
    client = TarvelRemoteRunwright(identifier="c-7", name="orphan", backend=doomed_worker.broker,
                                   broker=doomed_worker.broker, check_interval=0.2,
                                   execute_timeout=60)
    assert client.ping()[0]
    os.kill(doomed_worker.proc.pid, signal.SIGKILL)
    doomed_worker.proc.wait(30)
    started = time.monotonic()
    with pytest.raises(RuntimeError, match=r"No remote worker answers any more: component "
                                           r"'orphan' \(c-7\) was never started"):
        client.execute(request_bytes("1"))
    assert time.monotonic() - started < 10


def test_a_run_queued_behind_a_worker_that_is_then_killed_runs_on_another(doomed_worker,
                                                                          tmp_path):
    from tarvel_core.executors.runwrights.remote_executor.config import create_app
    from tests.executors.runwrights.remote_executor.conftest import (
        new_hostname,
        start_worker,
        stop,
        worker_env,
    )

    url = doomed_worker.broker
    control = create_app(broker=url, backend=url).control

    def make(identifier, name, **limits):
        return TarvelRemoteRunwright(identifier=identifier, name=name, backend=url, broker=url,
                                     **limits)

    hostname = new_hostname()
    other = start_worker(tmp_path / "other-worker", url, worker_env(url),
                         lambda: (bool(control.ping(destination=[hostname], timeout=1)), ""),
                         hostname)
    occupier = Occupier(make, tmp_path)
    try:
        # The doomed worker alone takes runs: its one pool process gets held.
        assert control.cancel_consumer("celery", destination=[hostname], reply=True, timeout=30)
        occupier.start("held", execute_timeout=60, check_interval=1)
        queued = occupier.pool.submit(make("q-1", "queued", execute_timeout=30,
                                           check_interval=1).execute, request_bytes("6 * 7"))
        # The doomed worker has heard of the queued run by the time it answers this.
        assert control.ping(destination=[doomed_worker.hostname], timeout=30)
        os.kill(doomed_worker.proc.pid, signal.SIGKILL)
        killed = time.monotonic()
        assert control.add_consumer("celery", destination=[hostname], reply=True, timeout=30)
        answer = queued.result(timeout=60)
        assert cloudpickle.loads(answer).result.last_output == 42
        assert time.monotonic() - killed < REPORT_WITHIN
        assert "tarvel.remote.execute" in other.log()
    finally:
        occupier.close()
        stop(other.proc)


def test_a_run_taken_by_a_worker_killed_before_starting_it_fails_clearly(redis_server,
                                                                        tmp_path):
    from tarvel_core.executors.runwrights.remote_executor.config import create_app
    from tests.executors.runwrights.remote_executor.conftest import (
        DOOMED_DB,
        new_hostname,
        start_worker,
        stop,
        worker_env,
    )

    # Settings of a deployment whose workers take a run while busy with another.
    (tmp_path / "doomed").mkdir()
    (tmp_path / "doomed" / "prefetching.py").write_text(
        "from tarvel_core.executors.runwrights.remote_executor.celeryconfig import *\n"
        "worker_disable_prefetch = False\n")
    url = redis_server.url(DOOMED_DB)
    control = create_app(broker=url, backend=url).control

    def started(name, env):
        hostname = new_hostname()
        return start_worker(tmp_path / name, url, env, lambda: (
            bool(control.ping(destination=[hostname], timeout=1)), ""), hostname)

    doomed = started("doomed", {**worker_env(url), "CELERY_CONFIG_MODULE": "prefetching"})
    other = None
    occupier = Occupier(lambda identifier, name, **limits: TarvelRemoteRunwright(
        identifier=identifier, name=name, backend=url, broker=url, **limits), tmp_path)
    try:
        occupier.start("held", execute_timeout=60, check_interval=1)
        queued = occupier.pool.submit(TarvelRemoteRunwright(
            identifier="q-2", name="taken", backend=url, broker=url, execute_timeout=30,
            check_interval=1).execute, request_bytes("6 * 7"))
        wait_until(lambda: re.search(r"tarvel\.remote\.execute\[\S+\] received.*\n"
                                     r"(.*\n)*.*tarvel\.remote\.execute\[\S+\] received",
                                     doomed.log()), "the doomed worker took the queued run")
        other = started("other", worker_env(url))  # idle, answering pings
        os.kill(doomed.proc.pid, signal.SIGKILL)
        killed = time.monotonic()
        with pytest.raises(RuntimeError, match=rf"The remote worker {re.escape(doomed.hostname)} "
                                               r"took component 'taken' \(q-2\) and was lost "
                                               r"before it started it"):
            queued.result(timeout=60)
        assert time.monotonic() - killed < 1 + REPORT_WITHIN
    finally:
        occupier.close()
        for worker in (doomed, other):
            if worker is not None:
                stop(worker.proc)
