"""Real API servers on loopback: one that records what the connector sends,
one that misbehaves."""
import functools
import http.server
import ipaddress
import json
import logging
import socket
import ssl
import threading
import zlib
from dataclasses import dataclass, field
from http.cookies import SimpleCookie

import pytest

from tarvel_core.common import mixins
from tests.harness import self_signed_certificate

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


# ------------------------------------------------ a server that misbehaves

# The pace of a trickle: each byte comes well within the client's 3 s per
# read, so only a deadline on the whole post ends it.
TRICKLE_INTERVAL = 0.2
FLOOD_CHUNK = 64 * 1024
BOMB_INFLATED = 64 * 1024 * 1024


@functools.cache
def gzip_bomb():
    """A gzip body of some 64 kB that inflates to 64 MB."""
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = bytes(1024 * 1024)
    return b"".join(packer.compress(zeros) for _ in range(BOMB_INFLATED // len(zeros))) + packer.flush()

OK_HEAD = b"HTTP/1.1 200 OK\r\n"


def _head(*lines):
    return OK_HEAD + b"".join(line + b"\r\n" for line in lines) + b"\r\n"


@dataclass
class Misbehaving:
    """A raw HTTP server on loopback whose answer is chosen by the path:
    /trickle-status, /trickle-headers, /header-flood, /trickle-body,
    /endless-body, /gzip-bomb, /late (a whole answer after 1 s); over http
    or https (`tls_url`, with a certificate the client is told to trust).  It counts
    the requests that arrived and the bytes of answer the kernel took from it
    (what the client could have read)."""

    base: str
    tls: ssl.SSLContext
    stop: threading.Event = field(default_factory=threading.Event)
    lock: threading.Lock = field(default_factory=threading.Lock)
    paths: list = field(default_factory=list)
    sent: int = 0

    def url(self, path):
        return self.base + path

    def tls_url(self, path):
        return self.base.replace("http://", "https://") + path

    def _count(self, n):
        with self.lock:
            self.sent += n

    def _send(self, conn, data):
        conn.sendall(data)
        self._count(len(data))

    def _trickle(self, conn, data):
        for byte in data:
            if self.stop.wait(TRICKLE_INTERVAL):
                return
            self._send(conn, bytes([byte]))

    def answer(self, conn, path):
        if path == "/trickle-status":
            self._trickle(conn, b"HTTP/1.1 200 OK\r\n" * 1000)
        elif path == "/trickle-headers":
            self._send(conn, OK_HEAD)
            self._trickle(conn, b"X-Slow: " + b"s" * 60000 + b"\r\n")
        elif path == "/header-flood":
            self._send(conn, OK_HEAD)
            while not self.stop.is_set():
                self._send(conn, b"X-Many: " + b"m" * 1000 + b"\r\n")
        elif path == "/trickle-body":
            self._send(conn, _head(b"Content-Length: 1000000"))
            self._trickle(conn, b"b" * 1000000)
        elif path == "/endless-body":
            self._send(conn, _head(b"Transfer-Encoding: chunked"))
            chunk = b"%x\r\n%s\r\n" % (FLOOD_CHUNK, b"e" * FLOOD_CHUNK)
            while not self.stop.is_set():
                self._send(conn, chunk)
        elif path == "/gzip-bomb":
            bomb = gzip_bomb()
            self._send(conn, _head(b"Content-Encoding: gzip", b"Content-Length: %d" % len(bomb)))
            self._send(conn, bomb)
        elif path == "/late":
            if not self.stop.wait(1):
                self._send(conn, _head(b"Content-Length: 0"))

    def handle(self, conn):
        conn.settimeout(HOLD_LIMIT)
        request = b""
        try:
            if conn.recv(1, socket.MSG_PEEK) == b"\x16":  # a TLS handshake
                conn = self.tls.wrap_socket(conn, server_side=True)
            while b"\r\n\r\n" not in request:
                data = conn.recv(65536)
                if not data:
                    return
                request += data
            path = request.split(b" ", 2)[1].decode()
            with self.lock:
                self.paths.append(path)
            self.answer(conn, path)
        except OSError:  # the client went away: what it is meant to do
            pass
        finally:
            conn.close()


@pytest.fixture(scope="session")
def loopback_certificate(tmp_path_factory):
    """A self-signed certificate for 127.0.0.1 and its key, as PEM files."""
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec

    key = ec.generate_private_key(ec.SECP256R1())
    cert = self_signed_certificate(
        key, "127.0.0.1",
        (x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), False),
        (x509.BasicConstraints(ca=True, path_length=None), True))
    folder = tmp_path_factory.mktemp("tls")
    cert_path, key_path = folder / "cert.pem", folder / "key.pem"
    cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                           serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return cert_path, key_path


@pytest.fixture
def misbehaving_server(monkeypatch, loopback_certificate):
    for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                 "ALL_PROXY", "CURL_CA_BUNDLE"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("no_proxy", "127.0.0.1")
    # The client trusts the server's certificate as a user's environment says.
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(loopback_certificate[0]))
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(*loopback_certificate)
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(0.05)
    server = Misbehaving(base=f"http://127.0.0.1:{listener.getsockname()[1]}", tls=tls)
    handlers = []

    def serve():
        while not server.stop.is_set():
            try:
                conn, _ = listener.accept()
            except TimeoutError:
                continue
            handler = threading.Thread(target=server.handle, args=(conn,))
            handler.start()
            handlers.append(handler)

    acceptor = threading.Thread(target=serve)
    acceptor.start()
    try:
        yield server
    finally:
        server.stop.set()
        acceptor.join(SERVER_STOP_TIMEOUT)
        listener.close()
        for handler in handlers:
            handler.join(SERVER_STOP_TIMEOUT)
        assert not any(t.is_alive() for t in [acceptor, *handlers]), "the test server did not stop"
