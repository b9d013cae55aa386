"""A Redis that stops answering or dies: every wait of the client stays bounded.

These tests stop (SIGSTOP), kill and restart a server of their own, with a
worker of their own on it.
"""
import concurrent.futures
import contextlib
import os
import signal
import socket
import time

import cloudpickle
import pytest
import redis
import redis.exceptions

from tarvel_core.executors import TarvelRemoteRunwright
from tarvel_core.misc.models import TarvelExecutionRequestModel

from tests.executors.runwrights.remote_executor.conftest import (
    READY_TIMEOUT,
    running_redis,
    start_worker,
    stop,
    worker_env,
)

# Beyond its own limit, how long the client may take to report a stalled or
# lost server: a few socket time-outs.
SLACK = 10.0
WORKER_DB, EMPTY_DB = 0, 5


@pytest.fixture(scope="module")
def fragile(tmp_path_factory):
    """A server of this module, a worker on it, and a way to bring the server back."""
    workdir = tmp_path_factory.mktemp("fragile-redis")
    with contextlib.ExitStack() as servers:
        server = servers.enter_context(running_redis(workdir))
        broker = server.url(WORKER_DB)
        probe = TarvelRemoteRunwright(identifier="probe", name="probe", backend=broker,
                                      broker=broker, ping_timeout=1)
        worker = start_worker(workdir / "worker", broker, worker_env(broker), probe.ping)

        def restart():
            again = servers.enter_context(running_redis(workdir, server.port, server.password))
            server.proc = again.proc

        server.restart = restart
        try:
            yield server
        finally:
            stop(worker.proc)


def client(url, **limits):
    return TarvelRemoteRunwright(identifier="s-1", name="stalled", backend=url, broker=url,
                                 **limits)


def request(cell):
    return cloudpickle.dumps(TarvelExecutionRequestModel(cell_code=cell))


def timed(call):
    started = time.monotonic()
    try:
        return call(), time.monotonic() - started
    except Exception as exc:
        return exc, time.monotonic() - started


class Stopped:
    """The server stopped (SIGSTOP) inside the block: it keeps its connections, says nothing."""

    def __init__(self, server):
        self.pid = server.proc.pid

    def __enter__(self):
        os.kill(self.pid, signal.SIGSTOP)

    def __exit__(self, *exc_info):
        os.kill(self.pid, signal.SIGCONT)


def test_ping_and_execute_end_in_bounded_time_while_the_server_is_stalled(fragile):
    stalled = client(fragile.url(EMPTY_DB), ping_timeout=1, execute_timeout=2)
    with Stopped(fragile):
        (flag, message), pinged = timed(stalled.ping)
        failure, executed = timed(lambda: stalled.execute(request("1")))
    assert flag is False and pinged < 1 + SLACK
    assert message.startswith("Could not reach a worker with the ping through broker "
                              f"redis://:***@127.0.0.1:{fragile.port}/5")
    assert isinstance(failure, ConnectionError) and executed < 2 + SLACK
    assert str(failure).startswith("Could not send component 'stalled' (s-1) on a remote "
                                   "worker: lost the connection to broker")
    assert "Timeout" in str(failure)
    assert fragile.password not in message + str(failure)


class HeldRun:
    """A run whose cell holds the worker until the test lets it go."""

    def __init__(self, remote_client, tmp_path):
        self.holder = socket.create_server(("127.0.0.1", 0))
        self.pid_file = tmp_path / "held.pid"
        cell = ("import os, socket\n"
                f"open({str(self.pid_file)!r}, 'w').write(str(os.getpid()))\n"
                f"conn = socket.create_connection(('127.0.0.1', {self.holder.getsockname()[1]}))\n"
                "conn.settimeout(60)\n"
                "try:\n"
                "    conn.recv(1)\n"
                "except ConnectionError:\n"
                "    pass\n")
        self.pool = concurrent.futures.ThreadPoolExecutor(1)
        self.started = time.monotonic()
        self.future = self.pool.submit(timed, lambda: remote_client.execute(request(cell)))

    def wait_started(self):
        deadline = time.monotonic() + READY_TIMEOUT
        while not (self.pid_file.exists() and self.pid_file.read_text()):
            assert time.monotonic() < deadline, "the held run never started"
            time.sleep(0.02)  # polling a file the worker writes, within the deadline

    def close(self):
        self.holder.close()
        self.pool.shutdown(wait=True)


def test_a_server_stalled_mid_run_ends_the_wait_in_bounded_time(fragile, tmp_path):
    held = HeldRun(client(fragile.url(WORKER_DB), execute_timeout=60, check_interval=1),
                   tmp_path)
    try:
        held.wait_started()
        with Stopped(fragile):
            stopped_at = time.monotonic()
            failure, waited = held.future.result(timeout=60)
    finally:
        held.close()
    assert held.started + waited - stopped_at < 1 + SLACK  # one check, then socket time-outs
    assert isinstance(failure, ConnectionError), failure
    assert str(failure).startswith("Could not wait for component 'stalled' (s-1) on a remote "
                                   "worker: lost the connection to broker")


def test_a_server_that_dies_mid_run_is_a_connection_error_and_its_return_heals(fragile,
                                                                               tmp_path):
    url = fragile.url(WORKER_DB)
    held = HeldRun(client(url, execute_timeout=60, check_interval=1), tmp_path)
    try:
        held.wait_started()
        fragile.proc.kill()
        fragile.proc.wait(timeout=30)
        failure, _ = held.future.result(timeout=60)
    finally:
        held.close()
    assert isinstance(failure, ConnectionError), failure
    assert str(failure).startswith("Could not wait for component 'stalled' (s-1) on a remote "
                                   "worker: lost the connection to broker")
    assert "must be restarted" not in str(failure)

    # The same server comes back: this process and the worker reconnect.
    fragile.restart()
    again = client(url, ping_timeout=1)
    deadline = time.monotonic() + READY_TIMEOUT
    while not again.ping()[0]:
        assert time.monotonic() < deadline, "the worker did not come back"
    answer = cloudpickle.loads(again.execute(request("6 * 7")))
    assert answer.result.last_output == 42


def restarted_with_its_worker(server, url):
    """Kill the server, start it again on its port, and wait until the worker is back."""
    from tarvel_core.executors.runwrights.remote_executor.config import create_app

    server.proc.kill()
    server.proc.wait(timeout=30)
    server.restart()
    deadline = time.monotonic() + READY_TIMEOUT
    while True:
        try:
            # A new application each time: no connection from before.
            if create_app(broker=url, backend=url).control.ping(timeout=1, limit=1):
                return
        except redis.exceptions.ConnectionError:
            pass  # the first connection after the restart may still be refused
        assert time.monotonic() < deadline, "the worker did not come back"


@pytest.mark.parametrize("pinged", [True, False], ids=["ping-then-run", "run-at-once"])
def test_the_first_run_after_the_server_restarted_while_idle_works(pinged, fragile):
    from tarvel_core.executors import remote as client_module

    url = fragile.url(WORKER_DB)
    idle = client(url, ping_timeout=2)
    assert idle.ping()[0]
    assert cloudpickle.loads(idle.execute(request("1"))).result.last_output == 1
    # The server goes and comes back while this client keeps its connections.
    restarted_with_its_worker(fragile, url)
    client_module._heard.clear()  # asked, not taken as heard from a moment ago
    if pinged:
        assert idle.ping() == (True, "Connection succesful.")
    assert cloudpickle.loads(idle.execute(request("6 * 7"))).result.last_output == 42


def test_a_server_out_of_memory_is_named_as_such(fragile):
    url = fragile.url(WORKER_DB)
    full = client(url, ping_timeout=2, execute_timeout=10)
    admin = redis.Redis(host="127.0.0.1", port=fragile.port, password=fragile.password,
                        socket_timeout=30)
    admin.config_set("maxmemory", 1)  # every write is now above the limit
    try:
        failure, took = timed(lambda: full.execute(request("1")))
    finally:
        admin.config_set("maxmemory", 0)
        admin.close()
    assert isinstance(failure, ConnectionError), failure
    assert str(failure).startswith(
        "Could not send component 'stalled' (s-1) on a remote worker: the broker or result "
        "backend is out of memory (Redis refuses writes above its 'maxmemory') (broker "
        f"redis://:***@127.0.0.1:{fragile.port}/0"), failure
    assert took < SLACK
    assert fragile.password not in str(failure)
