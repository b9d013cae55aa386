"""A real API server on loopback that records what the connector sends."""
import http.server
import json
import logging
import socket
import threading
from dataclasses import dataclass, field
from http.cookies import SimpleCookie

import pytest

from tarvel_core.common import mixins

# A request the server holds unanswered waits at most this long for the test
# to end; the connector gives up long before (3 s).
HOLD_LIMIT = 20
SERVER_STOP_TIMEOUT = 10


@dataclass
class Received:
    method: str
    path: str
    headers: list  # (name, value) pairs, in the order and number they arrived
    body: bytes

    def header_values(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]

    @property
    def cookies(self):
        jar = SimpleCookie()
        for value in self.header_values("Cookie"):
            jar.load(value)
        return {name: morsel.value for name, morsel in jar.items()}

    @property
    def record(self):
        return json.loads(self.body)


@dataclass
class ApiServer:
    """Paths: /ok answers 200, /error 500, /redirect 302 to /ok, /silent
    never answers (until the test ends)."""

    base: str
    received: list = field(default_factory=list)
    lock: threading.Lock = field(default_factory=threading.Lock)
    release: threading.Event = field(default_factory=threading.Event)
    holding: threading.Event = field(default_factory=threading.Event)

    def url(self, path):
        return self.base + path

    def requests(self):
        with self.lock:
            return list(self.received)

    def records(self):
        return [r.record for r in self.requests()]


def _handler_for(server):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, format, *args):  # the test output stays clean
            pass

        def _record(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            with server.lock:
                server.received.append(
                    Received(self.command, self.path, list(self.headers.items()), body)
                )

        def _answer(self, status, headers=()):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def do_POST(self):
            self._record()
            if self.path == "/silent":
                server.holding.set()
                server.release.wait(HOLD_LIMIT)
                self.close_connection = True
            elif self.path == "/error":
                self._answer(500)
            elif self.path == "/redirect":
                self._answer(302, [("Location", server.url("/ok"))])
            else:
                self._answer(200)

        do_GET = do_POST

    return Handler


@pytest.fixture
def api_server(monkeypatch):
    # Loopback traffic never goes through a proxy of the environment.
    for name in ("http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("no_proxy", "127.0.0.1")
    server = ApiServer(base="")
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _handler_for(server))
    httpd.daemon_threads = True
    server.base = f"http://127.0.0.1:{httpd.server_address[1]}"
    thread = threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.05})
    thread.start()
    try:
        yield server
    finally:
        server.release.set()
        httpd.shutdown()
        httpd.server_close()
        thread.join(SERVER_STOP_TIMEOUT)
        assert not thread.is_alive(), "the test server did not stop"


@pytest.fixture
def closed_port_url():
    """A loopback URL where nothing listens."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    return f"http://127.0.0.1:{port}/api"


@pytest.fixture(autouse=True)
def connector_logs(tmp_path, monkeypatch):
    """Class loggers of this area write into the test's own folder, and the
    handlers a test gave them are closed afterwards."""
    monkeypatch.setattr(mixins, "FILE_LOGS_DIR", str(tmp_path / "logs"))
    yield tmp_path / "logs"
    root = mixins.ROOT_LOGGER_NAME
    for name in list(logging.Logger.manager.loggerDict):
        if name.startswith(root + ".TarvelFlowhook"):
            logger = logging.getLogger(name)
            for handler in list(logger.handlers):
                logger.removeHandler(handler)
                handler.close()
