"""The remote client on its own: passwords masked in every URL, bad arguments refused."""
import math
import time

import pytest

from tarvel_core.executors import TarvelRemoteRunwright
from tarvel_core.executors.remote import redact, redact_url


@pytest.mark.parametrize(
    "url, shown",
    [
        ("redis://:s3cret@host:6379/0", "redis://:***@host:6379/0"),
        ("redis://user:s3cret@host:6379/0", "redis://user:***@host:6379/0"),
        ("rediss://:p%40ss@host:6380/0?ssl_cert_reqs=required",
         "rediss://:***@host:6380/0?ssl_cert_reqs=required"),
        ("redis://:one@a:1/0;redis://:two@b:2/0", "redis://:***@a:1/0;redis://:***@b:2/0"),
        ("redis://host:6379/0", "redis://host:6379/0"),
        ("redis://h:1/0?password=s3cret&db=1", "redis://h:1/0?password=***&db=1"),
        ("redis://:p[a@h:1/0", "***"),
        (None, None),
    ],
    ids=["password", "user-and-password", "quoted-password", "failover-list", "none-to-mask",
         "password-in-query", "unreadable", "no-url"],
)
def test_redact_url(url, shown):
    assert redact_url(url) == shown


@pytest.mark.parametrize(
    "text, urls",
    [
        ("Error connecting with password s3cret", ("redis://:s3cret@h:1/0",)),
        ("auth p@ss refused", ("redis://:p%40ss@h:1/0",)),
        ("s3cret and other", ("redis://:other@h:1/0", "redis://:s3cret@h:1/0")),
    ],
    ids=["plain", "unquoted-form", "both-urls"],
)
def test_redact_masks_every_password_of_the_urls_anywhere_in_a_text(text, urls):
    masked = redact(text, *urls)
    assert "s3cret" not in masked and "p@ss" not in masked and "other" not in masked
    assert "***" in masked


def test_the_clients_repr_masks_its_urls():
    client = TarvelRemoteRunwright(identifier="c-1", name="component",
                                   backend="redis://:b4ck@h:1/1", broker="redis://:br0k@h:1/0")
    assert repr(client) == ("TarvelRemoteRunwright(identifier='c-1', name='component', "
                            "backend='redis://:***@h:1/1', broker='redis://:***@h:1/0')")


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"identifier": 1}, TypeError, "argument 'identifier' must be str, not int"),
        ({"broker": b"redis://h"}, TypeError, "argument 'broker' must be str or None, not bytes"),
        ({"ping_timeout": 0}, ValueError, "argument 'ping_timeout' must be a positive number"),
        ({"execute_timeout": -1}, ValueError, "argument 'execute_timeout' must be a positive"),
    ],
    ids=["identifier", "broker", "ping-timeout", "execute-timeout"],
)
def test_bad_construction_is_refused_clearly(kwargs, error, message):
    with pytest.raises(error, match=message):
        TarvelRemoteRunwright(**{"identifier": "c-1", "name": "component", **kwargs})


@pytest.mark.parametrize(
    "args, message",
    [(("text",), "argument 'request' must be bytes, not str"),
     ((b"", True), "argument 'display_sub_port' must be int or None, not bool")],
    ids=["request", "port"],
)
def test_bad_execute_arguments_are_refused_before_anything_is_sent(args, message):
    client = TarvelRemoteRunwright(identifier="c-1", name="component",
                                   broker="redis://127.0.0.1:1/0", backend="redis://127.0.0.1:1/0")
    with pytest.raises(TypeError, match=message):
        client.execute(*args)


SECRET = "s3cr"

# Passwords written the ways users write them, quoted or not: each is either
# masked everywhere the client shows it or the URL is refused at construction.
URLS = {
    "brackets": (f"redis://:{SECRET}[x]@h:1/0", "refused"),
    "open-bracket": (f"redis://:{SECRET}[@h:1/0", "refused"),
    "slash-and-hash": (f"redis://:p@{SECRET}/word#1@127.0.0.1:6379/0", "refused"),
    "bracketed-ipv4": (f"redis://:{SECRET}@[127.0.0.1]:6379/0", "refused"),
    "fullwidth-at": (f"redis://:{SECRET}\uff20x@h:1/0", "refused"),
    "fullwidth-slash": (f"redis://:{SECRET}\uff0fx@h:1/0", "refused"),
    "query-password": (f"redis://h:1/0?password={SECRET}", "redis://h:1/0?password=***"),
    "quoted-reserved": (f"redis://:{SECRET}%40%2F%23%5B@h:1/0", "redis://:***@h:1/0",
                        f"{SECRET}@/#["),
    "colon-in-password": (f"redis://u:{SECRET}:x@h:1/0", "redis://u:***@h:1/0", f"{SECRET}:x"),
    "user-only": (f"redis://{SECRET}@h:1/0", "redis://***@h:1/0"),
    "failover-second": (f"redis://h:1/0;redis://:{SECRET}[@h:2/0", "refused"),
}


@pytest.mark.parametrize("case", URLS)
def test_a_password_never_shows_whatever_its_url_looks_like(case):
    url, shown, password = (*URLS[case], SECRET)[:3]
    for role in ("broker", "backend"):
        if shown == "refused":
            with pytest.raises(ValueError, match=f"argument '{role}' is not a URL") as caught:
                TarvelRemoteRunwright(identifier="c-1", name="component", **{role: url})
            text = str(caught.value) + repr(caught.value.__context__)
        else:
            client = TarvelRemoteRunwright(identifier="c-1", name="component", **{role: url})
            assert f"{role}={shown!r}" in repr(client)
            # What a library's error may say: the URL itself, or the password as it reads it.
            text = repr(client) + redact(f"error with {url}: auth {password} failed", url)
        assert SECRET not in text


@pytest.mark.parametrize(
    "kwargs, env, message",
    [
        ({"ping_timeout": math.inf}, {}, "argument 'ping_timeout' must be a positive number"),
        ({"execute_timeout": math.nan}, {}, "argument 'execute_timeout' must be a positive"),
        ({"check_interval": 1e12}, {}, "argument 'check_interval' must be a positive number"),
        ({"ping_timeout": True}, {}, "argument 'ping_timeout' must be a positive number"),
        ({"ping_timeout": "soon"}, {}, "argument 'ping_timeout' must be a positive number"),
        ({"max_request": 0}, {}, "argument 'max_request' must be a positive number of bytes"),
        ({}, {"TARVEL_REMOTE_PING_TIMEOUT": "inf"}, "TARVEL_REMOTE_PING_TIMEOUT must be"),
        ({}, {"TARVEL_REMOTE_EXECUTE_TIMEOUT": "-5"}, "TARVEL_REMOTE_EXECUTE_TIMEOUT must be"),
    ],
    ids=["infinite", "nan", "beyond-a-year", "bool", "text", "no-bytes", "env-infinite",
         "env-negative"],
)
def test_limits_that_cannot_work_are_refused_at_construction(kwargs, env, message,
                                                             monkeypatch):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    with pytest.raises(ValueError, match=message):
        TarvelRemoteRunwright(identifier="c-1", name="component", **kwargs)


def test_a_request_above_the_limit_fails_at_once_saying_its_size():
    # Nothing listens at this broker: a request that passes the size check
    # is sent and fails to connect instead.
    client = TarvelRemoteRunwright(identifier="c-1", name="component", max_request=1000,
                                   broker="redis://127.0.0.1:1/0", backend="redis://127.0.0.1:1/0")
    started = time.monotonic()
    with pytest.raises(ValueError, match=r"The request of component 'component' \(c-1\) is "
                                         r"too large to send: 1001 bytes, above the limit of "
                                         r"1000 bytes"):
        client.execute(b"x" * 1001)
    assert time.monotonic() - started < 0.5
    with pytest.raises(ConnectionError):
        client.execute(b"x" * 1000)
