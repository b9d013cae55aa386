"""The connector's configuration: endpoint, header and cookie strings."""
import traceback

import pytest

from tarvel_core.callbacks import TarvelFlowhook
from tarvel_core.callbacks import flowbrief
from tarvel_core.common.mixins import LoggingMixin

ENDPOINT = "http://Jupyter.local:8888/tarvel/api/progress?x=1#top"


def test_class_shape():
    assert TarvelFlowhook.__bases__ == (LoggingMixin,)
    assert TarvelFlowhook.__module__ == "tarvel_core.callbacks.flowbrief"
    assert TarvelFlowhook.__doc__ == "Connector for communicating from Python kernel to API server."
    assert flowbrief.TarvelFlowhook is TarvelFlowhook
    members = [n for n in vars(TarvelFlowhook) if not n.startswith("__") or n in ("__init__", "__call__")]
    assert members == ["__init__", "__call__", "endpoint", "header", "cookie", "base_url",
                       "cookies", "headers", "set_config"]
    docs = {n: getattr(TarvelFlowhook, n).__doc__ for n in members[2:8]}
    assert docs == {
        "endpoint": "Endpoint of API.",
        "header": "A token to access Jupyter server.",
        "cookie": "Cookies to access Jupyter server.",
        "base_url": "Base url of Jupyter server.",
        "cookies": "Cookies to access Jupyter server.",
        "headers": "Headers required for API.",
    }
    assert TarvelFlowhook.set_config.__doc__ == "Set config."
    assert TarvelFlowhook.__call__.__doc__.startswith("Post data as JSON to the endpoint")


def test_annotations_are_text():
    hook = TarvelFlowhook
    optional = "Optional[str]"
    assert hook.__init__.__annotations__ == {
        "endpoint": "str", "header": optional, "cookie": optional, "return": "None"}
    assert hook.set_config.__annotations__ == hook.__init__.__annotations__
    assert hook.__call__.__annotations__ == {"data": "TarvelFlowhookDataModel", "return": "None"}
    for name, value in (("endpoint", "str"), ("header", optional), ("cookie", optional)):
        prop = getattr(hook, name)
        assert prop.fget.__annotations__ == {"return": "str"}
        assert prop.fset.__annotations__ == {name: value, "return": "None"}
    assert hook.base_url.fget.__annotations__ == {"return": "str"}
    assert hook.base_url.fset is hook.cookies.fset is hook.headers.fset is None
    assert hook.cookies.fget.__annotations__ == hook.headers.fget.__annotations__ == {
        "return": "Dict[str, str]"}


def test_endpoint_alone():
    hook = TarvelFlowhook(ENDPOINT)
    assert vars(hook) == {"_endpoint": ENDPOINT, "_base_url": "http://Jupyter.local:8888",
                          "_headers": {}, "_cookies": {}}
    assert (hook.header, hook.cookie, hook.headers, hook.cookies) == ("", "", {}, {})


@pytest.mark.parametrize(
    "endpoint, base_url",
    [
        ("", "://"),
        ("HTTPS://user:pw@Host:1/p", "https://user:pw@Host:1"),
        ("http://[::1]:8888/api?x=1", "http://[::1]:8888"),
    ],
)
def test_base_url(endpoint, base_url):
    assert TarvelFlowhook(endpoint).base_url == base_url


# Endpoints no post can reach: without a scheme ("localhost" reads as one),
# without a host, or of a scheme the client cannot post to.
@pytest.mark.parametrize(
    "endpoint",
    ["localhost:8888/api", "127.0.0.1:8888/api", "http:host/path", "http:///api",
     "//host/api", "ftp://127.0.0.1/x", "file:///tmp/x"],
)
def test_an_endpoint_no_post_can_reach_is_refused(endpoint):
    refused = "the endpoint must be a URL that starts with http:// or https:// and a host"
    with pytest.raises(ValueError, match=refused) as info:
        TarvelFlowhook(endpoint, header="A=1")
    assert endpoint not in str(info.value)
    hook = TarvelFlowhook("http://h/a", header="A=1")
    before = vars(hook).copy()
    with pytest.raises(ValueError, match=refused):
        hook.endpoint = endpoint
    with pytest.raises(ValueError, match=refused):
        hook.set_config(endpoint, header="B=2")
    assert vars(hook) == before


# Name-value strings: (text, entries read, joined form shown back, whether
# it is a header string that can be sent as well)
PARSER_CASES = [
    ("a=1;;b=2; ; ", {"a": "1", "b": "2"}, "a=1; b=2", True),
    ("  a=1  ;   ", {"a": "1"}, "a=1", True),
    ("a = 1", {"a ": " 1"}, "a = 1", False),
    ("a=1\t", {"a": "1\t"}, "a=1\t", True),
    ("tok=x=y", {"tok": '"x=y"'}, 'tok="x=y"', True),
    ("tok==", {"tok": '"="'}, 'tok="="', True),
    ("a=1; b=2; a=3", {"a": "3", "b": "2"}, "a=3; b=2", True),
    ("a=", {"a": ""}, "a=", True),
    ("a=caf\u00e9", {"a": "caf\u00e9"}, "a=caf\u00e9", True),
    ("", {}, "", True),
]


@pytest.mark.parametrize("text, entries, joined, header_too", PARSER_CASES)
def test_name_value_strings(text, entries, joined, header_too):
    hook = TarvelFlowhook("http://h/", cookie=text)
    assert hook.cookies == entries
    assert list(hook.cookies) == list(entries)
    assert hook.cookie == joined
    assert hook.headers == ({"Cookie": joined} if joined else {})
    if header_too:
        hook = TarvelFlowhook("http://h/", header=text)
        assert hook.headers == entries
        assert list(hook.headers) == list(entries)
        assert hook.header == joined


# Strings no request could carry, refused with the piece and the reason:
# (setting, text, message).  Every text holds the secret "s3cr3t".
UNSENDABLE = [
    ("header", "A=1; Authorization=token s3cr3t\n",
     "piece 2 of the header string has a line break in its value"),
    ("cookie", "sid=s3cr3t\r", "piece 1 of the cookie string has a line break in its value"),
    ("header", "A=s3cr3t\r\nX-Evil: 1", "piece 1 of the header string has a line break in its value"),
    ("header", "X-s3cr3t\nB=1", "piece 1 of the header string has a line break in its name"),
    ("header", "A=caf\u00e9; B=s3cr3t\u20ac",
     "piece 2 of the header string has a character outside Latin-1 in its value"),
    ("cookie", "sid=s3cr3t\u0394", "piece 1 of the cookie string has a character outside Latin-1 in its value"),
    ("header", "X-s3cr3t-caf\u00e9=1", "piece 1 of the header string has a character outside ASCII in its name"),
    ("cookie", "s3cr3t\u20ac=1", "piece 1 of the cookie string has a character outside Latin-1 in its name"),
    ("header", "=s3cr3t", "piece 1 of the header string has an empty name"),
    ("cookie", "a=1; ; =s3cr3t", "piece 3 of the cookie string has an empty name"),
    ("header", "Authorization: token=s3cr3t", "piece 1 of the header string has ':' in its name"),
    ("cookie", "s3cr3t:x=1", "piece 1 of the cookie string has ':' in its name"),
    ("header", "\tA=s3cr3t", "piece 1 of the header string starts its name with white space"),
    ("cookie", "\ts3cr3t=1", "piece 1 of the cookie string starts its name with white space"),
    ("header", "Authorization= s3cr3t", "piece 1 of the header string starts its value with white space"),
    ("cookie", "sid=1; _xsrf=\xa0s3cr3t", "piece 2 of the cookie string starts its value with white space"),
]


@pytest.mark.parametrize("target, text, message", UNSENDABLE)
def test_a_string_that_can_never_be_sent_is_refused(target, text, message):
    hook = TarvelFlowhook("http://h/", header="A=1", cookie=SESSION)
    before = vars(hook).copy(), hook.headers, hook.cookies
    with pytest.raises(ValueError) as info:
        setattr(hook, target, text)
    assert str(info.value) == message
    assert (vars(hook), hook.headers, hook.cookies) == before
    with pytest.raises(ValueError, match=message):
        hook.set_config("http://other/", **{target: text})
    assert (vars(hook), hook.headers, hook.cookies) == before
    with pytest.raises(ValueError, match=message) as info:
        TarvelFlowhook("http://h/", **{target: text})
    assert "s3cr3t" not in str(info.value)


def test_what_only_the_cookie_header_carries_is_accepted_there():
    # Inside the "Cookie" value a space after "=" is harmless, and only the
    # "_xsrf" value stands alone as a header value.
    hook = TarvelFlowhook("http://h/", cookie="sid= 1; _xsrf=tok")
    assert hook.headers == {"Cookie": "sid= 1; _xsrf=tok", "X-XSRFToken": "tok"}


def test_reading_the_joined_form_back_quotes_again():
    hook = TarvelFlowhook("http://h/", cookie="tok=x=y")
    hook.cookie = hook.cookie
    assert hook.cookies == {"tok": '""x=y""'}


SESSION = "sid=abc; _xsrf=2|tok"


def test_session_headers_follow_the_cookies():
    hook = TarvelFlowhook("http://h/", header="A=1; B=2", cookie=SESSION)
    assert list(hook.headers.items()) == [
        ("A", "1"), ("B", "2"), ("Cookie", SESSION), ("X-XSRFToken", "2|tok")]
    hook.header = "C=3"
    assert list(hook.headers.items()) == [("C", "3"), ("Cookie", SESSION), ("X-XSRFToken", "2|tok")]
    hook.header = "Cookie=mine; X-XSRFToken=own; D=4"
    assert list(hook.headers.items()) == [("Cookie", "mine"), ("X-XSRFToken", "own"), ("D", "4")]
    hook.cookie = "sid=new"
    assert list(hook.headers.items()) == [("D", "4"), ("Cookie", "sid=new")]


@pytest.mark.parametrize("cookie", [None, "", "sid=1; _xsrf=", "sid=1"])
def test_no_xsrf_header_without_a_token(cookie):
    hook = TarvelFlowhook("http://h/", header="Cookie=c; X-XSRFToken=t", cookie=cookie)
    assert "X-XSRFToken" not in hook.headers
    assert ("Cookie" in hook.headers) == bool(cookie)


@pytest.mark.parametrize("cleared", [None, ""])
def test_clearing_the_cookie_removes_the_session_headers(cleared):
    hook = TarvelFlowhook("http://h/", header="A=1", cookie=SESSION)
    hook.header = "A=1; Cookie=named; X-XSRFToken=named"
    hook.cookie = cleared
    assert (hook.headers, hook.cookies, hook.cookie) == ({"A": "1"}, {}, "")


# A bad piece raises and changes nothing, wherever the string is assigned.
@pytest.mark.parametrize("target", ["header", "cookie"])
@pytest.mark.parametrize("bad", ["a=1; oops; b=2", "novalue", "a=1;\t"])
def test_a_bad_piece_changes_nothing(target, bad):
    hook = TarvelFlowhook("http://h/", header="A=1", cookie=SESSION)
    before = vars(hook).copy(), hook.headers, hook.cookies
    with pytest.raises(ValueError, match=f"of the {target} string has no '='") as info:
        setattr(hook, target, bad)
    assert "oops" not in str(info.value) and "novalue" not in str(info.value)
    assert (vars(hook), hook.headers, hook.cookies) == before
    with pytest.raises(ValueError):
        hook.set_config("http://other/", **{target: bad})
    assert (vars(hook), hook.headers, hook.cookies) == before


# Endpoints urlsplit itself refuses, each with a password: a character that
# NFKC normalisation turns into a URL delimiter, a broken IPv6 address.
@pytest.mark.parametrize("endpoint, reason", [
    ("http://user:S3CR3T\u2100@host/api", "NFKC"),         # ℀: "a/c"
    ("http://user:S3CR3T\uff03x@host/api", "NFKC"),        # fullwidth '#'
    ("http://user:S3CR3T\ufe56@host:8888/api", "NFKC"),    # small '?'
    ("http://user:S3CR3T@[::1/api", "no valid URL"),
])
def test_a_refusal_never_shows_the_password(endpoint, reason):
    hook = TarvelFlowhook("http://h/a")
    for refuse in (lambda: TarvelFlowhook(endpoint), lambda: setattr(hook, "endpoint", endpoint),
                   lambda: hook.set_config(endpoint)):
        with pytest.raises(ValueError, match=reason) as info:
            refuse()
        shown = "".join(traceback.format_exception(info.value))
        assert "S3CR3T" not in shown
    assert (hook.endpoint, hook.base_url) == ("http://h/a", "http://h")


def test_a_refused_endpoint_changes_nothing():
    hook = TarvelFlowhook("http://h/a")
    with pytest.raises(ValueError):
        hook.endpoint = "http://[::1/x"
    assert (hook.endpoint, hook.base_url) == ("http://h/a", "http://h")


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda: TarvelFlowhook(None), "endpoint"),
        (lambda: TarvelFlowhook(b"http://h/"), "endpoint"),
        (lambda: TarvelFlowhook("http://h/", header=1), "header"),
        (lambda: TarvelFlowhook("http://h/", cookie=[]), "cookie"),
        (lambda: TarvelFlowhook("http://h/").set_config(None), "endpoint"),
        (lambda: TarvelFlowhook("http://h/").set_config("http://h/", cookie=b""), "cookie"),
        (lambda: setattr(TarvelFlowhook("http://h/"), "endpoint", None), "endpoint"),
        (lambda: setattr(TarvelFlowhook("http://h/"), "header", 3), "header"),
    ],
)
def test_argument_types(call, argument):
    with pytest.raises(TypeError, match=f"argument '{argument}' must be str"):
        call()


def test_set_config_assigns_only_what_changed(monkeypatch):
    hook = TarvelFlowhook("http://h/a", header="A=1", cookie=SESSION)
    assigned = []
    for name in ("endpoint", "header", "cookie"):
        prop = getattr(TarvelFlowhook, name)

        def spy(self, value, prop=prop, name=name):
            assigned.append((name, value))
            prop.fset(self, value)

        monkeypatch.setattr(TarvelFlowhook, name, property(prop.fget, spy))
    hook.set_config("http://h/a", None, None)
    assert assigned == []
    hook.set_config("http://h/a", "A=1", SESSION)
    # The header reads back with the session entries, so "A=1" is new to it.
    assert assigned == [("header", "A=1")]
    assigned.clear()
    hook.set_config("http://h/b", "", "")
    assert assigned == [("endpoint", "http://h/b"), ("header", ""), ("cookie", "")]
    assert (hook.base_url, hook.headers, hook.cookies) == ("http://h", {}, {})


def test_returned_dictionaries_are_copies():
    hook = TarvelFlowhook("http://h/", header="A=1", cookie="s=1")
    hook.headers["A"] = "changed"
    hook.cookies.clear()
    assert (hook.headers, hook.cookies) == ({"A": "1", "Cookie": "s=1"}, {"s": "1"})
