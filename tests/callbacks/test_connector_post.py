"""What the connector sends to a real API server, and how a post fails."""
import logging
import os
import shutil
import subprocess
import sys
import time
import tracemalloc

import optuna
import pytest

from tarvel_core.callbacks import TarvelFlowhook
from tarvel_core.callbacks.parameters_optimizer import TarvelHPOTallyfeedCallback
from tarvel_core.misc import TarvelFlowhookProcedure, TarvelFlowhookStatus
from tarvel_core.misc.models import TarvelFlowhookDataModel
from tests.harness import Interpreter

# What requests adds of its own to every post.
CLIENT_HEADERS = {"host", "user-agent", "accept-encoding", "accept", "connection", "content-length"}
SESSION = "sid=s3cr3t-session; _xsrf=2|x5rf-t0ken"
TOKEN = "2|x5rf-t0ken"
SECRETS = ("s3cr3t-session", "x5rf-t0ken", "b3arer-key")
# A post's deadline is 3 s; what it may take beyond that on a loaded machine.
DEADLINE_LIMIT = 4.5
# What a post may hold at its peak, whatever the answer (a decoded answer
# of the gzip bomb alone is 64 MB).
HELD_LIMIT = 4 * 1024 * 1024


def record(**successful):
    return TarvelFlowhookDataModel(
        procedure=TarvelFlowhookProcedure.HPO_TRIAL_EXECUTED,
        status=TarvelFlowhookStatus.SUCCESSFUL,
        msg="",
        successful=successful,
    )


def test_headers_cookies_and_body_sent(api_server):
    hook = TarvelFlowhook(api_server.url("/ok"), header="Authorization=token b3arer-key; X-Tool=tarvel",
                          cookie=SESSION)
    sent = record(trials=4, parameters={"x": 2}, values=[0.5])
    assert hook(sent) is None
    (got,) = api_server.requests()
    assert (got.method, got.path) == ("POST", "/ok")
    ours = [(n, v) for n, v in got.headers if n.lower() not in CLIENT_HEADERS]
    assert ours == [("Authorization", "token b3arer-key"), ("X-Tool", "tarvel"),
                    ("Cookie", SESSION), ("X-XSRFToken", TOKEN)]
    assert got.header_values("Cookie") == [SESSION]
    assert got.cookies == {"sid": "s3cr3t-session", "_xsrf": TOKEN}
    assert got.header_values("Content-Type") == []
    assert got.body.decode() == sent.json()
    assert got.record == {"procedure": "HPO:trial_executed", "status": "successful", "msg": "",
                          "successful": {"trials": 4, "parameters": {"x": 2}, "values": [0.5]}}


def test_a_post_sends_the_configuration_current_at_its_start(api_server):
    hook = TarvelFlowhook(api_server.url("/ok"), header="A=1", cookie=SESSION)
    hook(record())
    hook.set_config(api_server.url("/ok?second"), header="Content-Type=application/json", cookie="")
    hook(record())
    first, second = api_server.requests()
    assert first.header_values("X-XSRFToken") == [TOKEN]
    assert second.path == "/ok?second"
    assert second.header_values("Content-Type") == ["application/json"]
    assert second.header_values("Cookie") == second.header_values("X-XSRFToken") == []


# Posts that fail or are refused return None and leave no trace.
@pytest.mark.parametrize(
    "endpoint, arrived",
    [
        pytest.param(lambda s: s.closed_url, [], id="closed-port"),
        pytest.param(lambda s: s.url("/error"), ["/error"], id="status-500"),
        pytest.param(lambda s: "", [], id="empty-endpoint"),
    ],
)
def test_failures_are_swallowed(api_server, closed_port_url, endpoint, arrived):
    api_server.closed_url = closed_port_url
    hook = TarvelFlowhook(endpoint(api_server), cookie=SESSION)
    assert hook(record()) is None
    assert [r.path for r in api_server.requests()] == arrived


def test_a_redirect_is_not_followed(api_server):
    hook = TarvelFlowhook(api_server.url("/redirect"), cookie=SESSION)
    assert hook(record()) is None
    assert [r.path for r in api_server.requests()] == ["/redirect"]


def test_a_silent_server_is_given_up_after_the_time_out(api_server):
    hook = TarvelFlowhook(api_server.url("/silent"), cookie=SESSION)
    start = time.monotonic()
    assert hook(record()) is None
    elapsed = time.monotonic() - start
    assert api_server.holding.is_set()
    assert 2.5 <= elapsed < 6


# However the server answers, a post ends by its deadline (about 3 s) and
# holds little: the body of an answer is never read.  (path, shortest and
# longest time the post may take)
MISBEHAVIOURS = [
    ("/trickle-status", 2.5, DEADLINE_LIMIT),
    ("/trickle-headers", 2.5, DEADLINE_LIMIT),
    ("/header-flood", 0, 2),
    ("/trickle-body", 0, 2),
    ("/endless-body", 0, 2),
    ("/gzip-bomb", 0, 2),
    ("/late", 1, 2.5),  # an answer within the deadline is waited for
]


@pytest.mark.parametrize("scheme", ["http", "https"])
@pytest.mark.parametrize("path, shortest, longest", MISBEHAVIOURS)
def test_a_post_ends_by_its_deadline_and_holds_little(misbehaving_server, scheme, path, shortest,
                                                      longest):
    url = misbehaving_server.url(path) if scheme == "http" else misbehaving_server.tls_url(path)
    hook = TarvelFlowhook(url, cookie=SESSION)
    tracemalloc.start()
    try:
        start = time.monotonic()
        assert hook(record()) is None
        elapsed = time.monotonic() - start
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert misbehaving_server.paths == [path]
    assert shortest <= elapsed < longest
    assert peak < HELD_LIMIT


def test_a_trickling_server_holds_a_study_for_the_deadlines_only(misbehaving_server, request):
    request.addfinalizer(lambda level=optuna.logging.get_verbosity(): optuna.logging.set_verbosity(level))
    optuna.logging.set_verbosity(optuna.logging.WARNING)
    study = optuna.create_study()
    hook = TarvelFlowhook(misbehaving_server.url("/trickle-headers"), cookie=SESSION)
    start = time.monotonic()
    study.optimize(lambda trial: trial.suggest_float("x", 0, 1), n_trials=2,
                   callbacks=[TarvelHPOTallyfeedCallback(hook)])
    elapsed = time.monotonic() - start
    assert [t.state for t in study.trials] == [optuna.trial.TrialState.COMPLETE] * 2
    assert misbehaving_server.paths == ["/trickle-headers"] * 2
    assert elapsed < 2 * DEADLINE_LIMIT


# A forked child has none of its parent's threads: its posts keep their
# deadline all the same, also when the parent was posting at the fork.
FORKED_POST = """
import os, select, time, warnings
from tarvel_core.callbacks import TarvelFlowhook
from tarvel_core.misc import TarvelFlowhookProcedure, TarvelFlowhookStatus
from tarvel_core.misc.models import TarvelFlowhookDataModel

record = TarvelFlowhookDataModel(procedure=TarvelFlowhookProcedure.HPO_TRIAL_EXECUTED,
                                 status=TarvelFlowhookStatus.SUCCESSFUL, msg="")
TarvelFlowhook(LATE)(record)
read, write = os.pipe()
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)  # threads at the fork
    pid = os.fork()
if pid == 0:
    start = time.monotonic()
    TarvelFlowhook(TRICKLE)(record)
    os.write(write, repr(time.monotonic() - start).encode())
    os._exit(0)
os.close(write)
ready, _, _ = select.select([read], [], [], WAIT)
result = float(os.read(read, 100)) if ready else None
os.close(read)
if not ready:
    os.kill(pid, 9)
os.waitpid(pid, 0)
"""


def test_a_forked_child_keeps_the_deadline(misbehaving_server, tmp_path):
    code = (FORKED_POST.replace("LATE", repr(misbehaving_server.url("/late")))
            .replace("TRICKLE", repr(misbehaving_server.url("/trickle-headers")))
            .replace("WAIT", repr(3 * DEADLINE_LIMIT)))
    interpreter = Interpreter(tmp_path)
    try:
        elapsed = interpreter.run(code)
    finally:
        interpreter.close()
    assert elapsed is not None and elapsed < DEADLINE_LIMIT
    assert misbehaving_server.paths == ["/late", "/trickle-headers"]


class NotJson:
    def json(self):
        raise RuntimeError("not serialisable")


class RefusedJson:
    def json(self):
        raise ValueError("refused")


def test_errors_outside_the_transport_reach_the_caller(api_server):
    hook = TarvelFlowhook(api_server.url("/ok"))
    with pytest.raises(RuntimeError, match="not serialisable"):
        hook(NotJson())
    with pytest.raises(AttributeError):
        hook(None)
    assert hook(RefusedJson()) is None
    assert hook(data=record()) is None
    assert len(api_server.requests()) == 1


def test_secrets_are_never_logged(api_server, closed_port_url, caplog, connector_logs):
    caplog.set_level(logging.DEBUG)
    hook = TarvelFlowhook(api_server.url("/ok"), header="Authorization=b3arer-key", cookie=SESSION)
    hook(record())
    TarvelFlowhook(closed_port_url, cookie=SESSION)(record())
    with pytest.raises(ValueError) as info:
        hook.cookie = "sid=s3cr3t-session; x5rf-t0ken"
    logged = caplog.text + "".join(p.read_text() for p in connector_logs.glob("*.log"))
    for secret in SECRETS:
        assert secret not in logged
        assert secret not in str(info.value)


# One deadline covers the name lookup, every address of the name and the
# exchange.  The name is given by a hosts file or a resolver of the test's
# own, seen only by a child process in a mount namespace of its own; the
# addresses are loopback ones whose listening socket takes no connections
# (its backlog is full), the resolver is a UDP socket on 127.0.0.1:53 that
# never answers.
NAMED_POST = r"""
import socket, sys, time
from tarvel_core.callbacks import TarvelFlowhook
from tarvel_core.misc import TarvelFlowhookProcedure, TarvelFlowhookStatus
from tarvel_core.misc.models import TarvelFlowhookDataModel

def full_listener(family, address, port):
    listener = socket.socket(family)
    listener.bind((address, port))
    listener.listen(0)
    held = []
    for _ in range(4):  # fill the backlog: later connects wait
        s = socket.socket(family)
        s.setblocking(False)
        s.connect_ex((address, port))
        held.append(s)
    return listener, held

case = sys.argv[1]
if case == "addresses":
    first, _ = full_listener(socket.AF_INET6, "::1", 0)
    port = first.getsockname()[1]
    kept = [first, full_listener(socket.AF_INET, "127.0.0.2", port),
            full_listener(socket.AF_INET, "127.0.0.3", port)]
    endpoint = f"http://tarvel-api.test:{port}/api"
else:
    resolver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    resolver.bind(("127.0.0.1", 53))
    endpoint = "http://silent-resolver.test:8888/api"
hook = TarvelFlowhook(endpoint)
record = TarvelFlowhookDataModel(procedure=TarvelFlowhookProcedure.HPO_TRIAL_EXECUTED,
                                 status=TarvelFlowhookStatus.SUCCESSFUL, msg="", successful={})
start = time.monotonic()
assert hook(record) is None
print(time.monotonic() - start)
"""
HOSTS = "127.0.0.1 localhost\n::1 tarvel-api.test\n127.0.0.2 tarvel-api.test\n127.0.0.3 tarvel-api.test\n"
RESOLV = "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n"


@pytest.mark.skipif(not shutil.which("unshare") or os.geteuid() != 0,
                    reason="needs root and unshare for a hosts file of the test's own")
@pytest.mark.parametrize("case", ["addresses", "silent-resolver"])
def test_one_deadline_covers_the_lookup_and_every_address(tmp_path, case):
    (tmp_path / "hosts").write_text(HOSTS)
    (tmp_path / "resolv.conf").write_text(RESOLV)
    (tmp_path / "post.py").write_text(NAMED_POST)
    shell = (f"mount --bind {tmp_path / 'hosts'} /etc/hosts && "
             f"mount --bind {tmp_path / 'resolv.conf'} /etc/resolv.conf && "
             f'exec "$0" {tmp_path / "post.py"} {case}')
    done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", shell,
                           sys.executable], capture_output=True, text=True, timeout=60)
    if done.returncode != 0 and "mount" in done.stderr and "post.py" not in done.stderr:
        pytest.skip(f"no mount namespace here: {done.stderr.strip()}")
    assert done.returncode == 0, done.stderr
    assert float(done.stdout) < DEADLINE_LIMIT
