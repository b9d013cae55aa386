"""Client that runs a component's request on a remote Celery worker.

The client reaches the worker's tasks by name through a Celery application
built from the shared settings module, with the component's broker and result
backend.  Every wait is bounded, so an unreachable broker or a worker that
never answers ends in an answer or a clear error.  URLs carry passwords: what
the client says about them shows each password masked.
"""
import os
import threading
from urllib.parse import unquote, urlsplit

from celery.exceptions import TimeoutError as CeleryTimeoutError
from celery.exceptions import WorkerLostError

from tarvel_core.executors.runwrights.remote_executor.config import (
    EXECUTE_TASK_NAME,
    PING_TASK_NAME,
    create_app,
    settings_module,
)

MASK = "***"

# The client gives up on an unreachable broker or backend after a few quick
# tries instead of retrying for ever, as a worker would.
_CLIENT_SETTINGS = {
    "broker_connection_timeout": 2.0,
    "broker_connection_max_retries": 1,
    "broker_transport_options": {
        "max_retries": 1,
        "interval_start": 0,
        "interval_step": 0.2,
        "interval_max": 0.2,
    },
    "task_publish_retry_policy": {
        "max_retries": 1,
        "interval_start": 0,
        "interval_step": 0.2,
        "interval_max": 0.2,
    },
    "redis_socket_connect_timeout": 2.0,
    "result_backend_transport_options": {
        "retry_policy": {"max_retries": 1, "interval_start": 0, "interval_step": 0.2,
                         "interval_max": 0.2},
    },
}

# One application per process and configuration: a ping and the run that
# follows share a connection, and a forked pool worker builds its own.
_apps = {}
_apps_lock = threading.Lock()


def _env_seconds(name, default):
    value = os.environ.get(name)
    return float(value) if value else default


def _passwords(*urls):
    found = set()
    for url in urls:
        if not url:
            continue
        for part in url.split(";"):  # failover lists
            try:
                password = urlsplit(part.strip()).password
            except ValueError:
                continue
            if password:
                found.update({password, unquote(password)})
    return found


def redact_url(url):
    """``url`` with its password masked (None stays None)."""
    if url is None:
        return None
    text = str(url)
    for password in _passwords(text):
        text = text.replace(":" + password + "@", ":" + MASK + "@")
    return text


def redact(text, *urls):
    """``text`` with every password of ``urls`` masked."""
    text = str(text)
    for password in sorted(_passwords(*urls), key=len, reverse=True):
        text = text.replace(password, MASK)
    return text


def _check(value, kind, arg, none_ok=False):
    if type(value) is kind or (none_ok and value is None):
        return
    expected = kind.__name__ + (" or None" if none_ok else "")
    raise TypeError(f"argument '{arg}' must be {expected}, not {type(value).__name__}")


class TarvelRemoteRunwright:
    """Runs one component's requests on a remote Celery worker."""

    def __init__(self, identifier, name, backend=None, broker=None, *, ping_timeout=None,
                 execute_timeout=None):
        _check(identifier, str, "identifier")
        _check(name, str, "name")
        _check(backend, str, "backend", none_ok=True)
        _check(broker, str, "broker", none_ok=True)
        self._id = identifier
        self._name = name
        self._backend = backend
        self._broker = broker
        self.ping_timeout = (_env_seconds("TARVEL_REMOTE_PING_TIMEOUT", 10.0)
                             if ping_timeout is None else float(ping_timeout))
        self.execute_timeout = (_env_seconds("TARVEL_REMOTE_EXECUTE_TIMEOUT", 86400.0)
                                if execute_timeout is None else float(execute_timeout))
        for arg in ("ping_timeout", "execute_timeout"):
            if not getattr(self, arg) > 0:
                raise ValueError(f"argument '{arg}' must be a positive number of seconds")

    def __repr__(self):
        return (f"{type(self).__name__}(identifier={self._id!r}, name={self._name!r}, "
                f"backend={redact_url(self._backend)!r}, broker={redact_url(self._broker)!r})")

    def _redact(self, text):
        return redact(text, self._broker, self._backend, *self._configured_urls())

    def _configured_urls(self):
        conf = self._app().conf
        return conf.broker_url, conf.result_backend

    def _where(self):
        broker, backend = self._configured_urls()
        return f"broker {redact_url(broker)}, result backend {redact_url(backend)}"

    def _app(self):
        key = (os.getpid(), settings_module(), self._broker, self._backend)
        with _apps_lock:
            app = _apps.get(key)
            if app is None:
                app = _apps[key] = create_app(broker=self._broker, backend=self._backend,
                                              **_CLIENT_SETTINGS)
            return app

    def ping(self):
        """Ask a worker to answer; (True, its message) or (False, what was tried)."""
        tried = f"ping task {PING_TASK_NAME!r} through {self._where()}"
        result = None
        try:
            result = self._app().send_task(PING_TASK_NAME, expires=self.ping_timeout)
            flag, message = result.get(timeout=self.ping_timeout)
        except CeleryTimeoutError:
            return False, f"No worker answered the {tried} within {self.ping_timeout:g} s."
        except Exception as exc:  # whatever keeps a worker out of reach is the answer
            return False, self._redact(f"Could not reach a worker with the {tried}: "
                                       f"{type(exc).__name__}: {exc}")
        finally:
            _forget(result)
        return bool(flag), message

    def execute(self, request, display_sub_port=None, send_to_front=False, verbose=False):
        """Run the pickled request on a worker and answer the pickled response."""
        _check(request, bytes, "request")
        _check(display_sub_port, int, "display_sub_port", none_ok=True)
        args = (self._id, self._name, request, display_sub_port, bool(send_to_front),
                bool(verbose))
        what = f"component {self._name!r} ({self._id})"
        result = None
        try:
            try:
                result = self._app().send_task(EXECUTE_TASK_NAME, args=args,
                                               expires=self.execute_timeout)
            except Exception as exc:
                raise ConnectionError(self._redact(
                    f"Could not send {what} to a remote worker through {self._where()}: "
                    f"{type(exc).__name__}: {exc}")) from None
            try:
                response = result.get(timeout=self.execute_timeout)
            except CeleryTimeoutError:
                raise TimeoutError(
                    f"No answer for {what} from a remote worker within "
                    f"{self.execute_timeout:g} s ({self._where()}).") from None
            except WorkerLostError as exc:
                raise RuntimeError(self._redact(
                    f"The remote worker running {what} was lost: {exc}")) from None
        finally:
            _forget(result)
        if type(response) is not bytes:
            raise TypeError(f"the remote worker answered {type(response).__name__} for "
                            f"{what}, not bytes")
        return response


def _forget(result):
    """Drop a read (or abandoned) result from the backend."""
    if result is None:
        return
    try:
        result.forget()
    except Exception:  # the backend is gone: its own expiry removes the result
        pass
