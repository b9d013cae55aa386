"""What the connector sends to a real API server, and how a post fails."""
import logging
import time

import pytest

from tarvel_core.callbacks import TarvelFlowhook
from tarvel_core.misc import TarvelFlowhookProcedure, TarvelFlowhookStatus
from tarvel_core.misc.models import TarvelFlowhookDataModel

# What requests adds of its own to every post.
CLIENT_HEADERS = {"host", "user-agent", "accept-encoding", "accept", "connection", "content-length"}
SESSION = "sid=s3cr3t-session; _xsrf=2|x5rf-t0ken"
TOKEN = "2|x5rf-t0ken"
SECRETS = ("s3cr3t-session", "x5rf-t0ken", "b3arer-key")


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
    "endpoint, header, arrived",
    [
        pytest.param(lambda s: s.closed_url, "", [], id="closed-port"),
        pytest.param(lambda s: s.url("/error"), "", ["/error"], id="status-500"),
        pytest.param(lambda s: "", "", [], id="empty-endpoint"),
        pytest.param(lambda s: s.base.replace("http://", ""), "", [], id="no-scheme"),
        pytest.param(lambda s: "ftp://127.0.0.1/x", "", [], id="unknown-scheme"),
        pytest.param(lambda s: s.url("/ok"), "A = leading-space", [], id="header-value-refused"),
        pytest.param(lambda s: s.url("/ok"), "\tA=tab-in-name", [], id="header-name-refused"),
    ],
)
def test_failures_are_swallowed(api_server, closed_port_url, endpoint, header, arrived):
    api_server.closed_url = closed_port_url
    hook = TarvelFlowhook(endpoint(api_server), header=header, cookie=SESSION)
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
