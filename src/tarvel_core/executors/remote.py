"""Client that runs a component's request on a remote Celery worker.

The client reaches the worker's tasks by name through a Celery application
built from the shared settings module, with the component's broker and result
backend.  Every wait is bounded, so an unreachable broker or a worker that
never answers ends in an answer or a clear error.  URLs carry passwords: what
the client says about them shows each password masked.
"""
import logging
import os
import threading
import time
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

# How long a worker that answered while running a component may stay silent
# before the run counts as lost: two checks in a row without an answer.
_CONTROL_PING_TIMEOUT = 1.0
_MISSED_CHECKS_FOR_LOST = 2

log = logging.getLogger(__name__)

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
                 execute_timeout=None, check_interval=None):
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
        self.check_interval = (_env_seconds("TARVEL_REMOTE_CHECK_INTERVAL", 10.0)
                               if check_interval is None else float(check_interval))
        for arg in ("ping_timeout", "execute_timeout", "check_interval"):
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
        answered = False
        try:
            result = self._app().send_task(PING_TASK_NAME, expires=self.ping_timeout)
            reply = result.get(timeout=self.ping_timeout)
            answered = True
            flag, message = reply
        except CeleryTimeoutError:
            return False, f"No worker answered the {tried} within {self.ping_timeout:g} s."
        except Exception as exc:  # whatever keeps a worker out of reach is the answer
            return False, self._redact(f"Could not reach a worker with the {tried}: "
                                       f"{type(exc).__name__}: {exc}")
        finally:
            _release(result, answered)
        return bool(flag), message

    def execute(self, request, display_sub_port=None, send_to_front=False, verbose=False):
        """Run the pickled request on a worker and answer the pickled response."""
        _check(request, bytes, "request")
        _check(display_sub_port, int, "display_sub_port", none_ok=True)
        args = (self._id, self._name, request, display_sub_port, bool(send_to_front),
                bool(verbose))
        what = f"component {self._name!r} ({self._id})"
        # Failures are raised once the result is let go: an error kept by the
        # caller must not keep the result (and its subscription) alive.
        result = failure = None
        answered = False
        try:
            result = self._app().send_task(EXECUTE_TASK_NAME, args=args,
                                           expires=self.execute_timeout)
            response = self._wait(result, what)
            answered = True
        except CeleryTimeoutError:
            failure = TimeoutError(f"No answer for {what} from a remote worker within "
                                   f"{self.execute_timeout:g} s ({self._where()}).")
        except WorkerLostError as exc:
            failure = RuntimeError(self._redact(f"The remote worker running {what} was lost: "
                                                f"{exc}"))
        except Exception as exc:
            if result is not None:  # the task itself raised: its own error says it all
                raise
            failure = ConnectionError(self._redact(
                f"Could not send {what} to a remote worker through {self._where()}: "
                f"{type(exc).__name__}: {exc}"))
        finally:
            _release(result, answered)
            result = None
        if failure is not None:
            raise failure
        if type(response) is not bytes:
            raise TypeError(f"the remote worker answered {type(response).__name__} for "
                            f"{what}, not bytes")
        return response

    def _wait(self, result, what):
        """The task's answer, within the execute time-out.

        Between checks the worker named in the task's started record is
        pinged: once it has answered during this run, two checks in a row
        without an answer mean the worker is gone.  A worker that never
        answers while busy (a solo pool) is left to the time-out.
        """
        deadline = time.monotonic() + self.execute_timeout
        seen_alive = False
        missed = 0
        while True:
            left = deadline - time.monotonic()
            if left <= 0:  # (a zero time-out would mean no time-out to Celery)
                raise CeleryTimeoutError()
            waited = min(left, self.check_interval)
            try:
                return result.get(timeout=waited)
            except CeleryTimeoutError:
                if waited >= left:
                    raise
            worker = _running_on(result)
            if worker is None:
                continue
            if self._app().control.ping(destination=[worker], timeout=_CONTROL_PING_TIMEOUT):
                if not seen_alive:
                    log.debug("worker %s answers while running %s", worker, what)
                seen_alive, missed = True, 0
            elif seen_alive:
                missed += 1
                if missed >= _MISSED_CHECKS_FOR_LOST:
                    raise WorkerLostError(f"worker {worker} stopped answering while running it")


def _running_on(result):
    """The worker running the task, once it has said so (None before)."""
    meta = result.backend.get_task_meta(result.id)
    info = meta.get("result")
    if meta.get("status") == "STARTED" and isinstance(info, dict):
        return info.get("hostname")
    return None


def _release(result, answered):
    """Drop a read or abandoned result from the backend, and its subscription.

    Done here, while the backend is known to be there: left to the result's
    own finaliser, the unsubscription would run whenever the result is
    collected, perhaps long after the server is gone, and fail noisily.
    """
    if result is None:
        return
    backend = result.backend
    try:
        result.forget()
        if not answered:
            backend.remove_pending_result(result)
    except Exception:  # the backend is out of reach: its own expiry removes the result
        pass
    finally:
        result.backend = None
