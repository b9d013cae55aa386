"""The remote client on its own: passwords masked in every URL, bad arguments refused."""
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
        (None, None),
    ],
    ids=["password", "user-and-password", "quoted-password", "failover-list", "none-to-mask",
         "no-url"],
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
