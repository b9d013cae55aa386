"""Client that runs a component's request on a remote Celery worker.

The client reaches the worker's tasks by name through a Celery application
built from the shared settings module, with the component's broker and result
backend.  Every wait is bounded, so an unreachable or stalled broker, or a
worker that never answers, ends in an answer or a clear error; a run the
client gives up on is revoked.  URLs carry passwords: what the client says
about them shows each password masked, and a URL whose password could not be
found for certain is refused.
"""
import logging
import math
import os
import threading
import time
from urllib.parse import unquote, unquote_plus, urlsplit

import redis
import redis.exceptions
from celery.exceptions import SecurityError, WorkerLostError
from celery.exceptions import TimeoutError as CeleryTimeoutError
from kombu.exceptions import ContentDisallowed, DecodeError, OperationalError

from tarvel_core.executors.runwrights.remote_executor.config import (
    EXECUTE_TASK_NAME,
    RUN_RESPONSE,
    RUN_STAMP,
    create_app,
    run_stamp,
    settings_module,
    taken_key,
)

MASK = "***"
PING_ANSWER = "Connection succesful."

# How long a worker running a component may stay silent before the run counts
# as lost: two checks in a row without an answer, the second asked at once.
_CONTROL_PING_TIMEOUT = 1.0
_MISSED_CHECKS_FOR_LOST = 2
# A worker heard from this recently is taken to be there without asking again:
# components run one after another, and each ping costs a round trip.
_HEARD_FRESH_FOR = 2.0
# Redis answers every command in milliseconds: this much silence on a socket
# is a stalled server, not a slow one.  (A request is written within it too:
# see _DEFAULT_MAX_REQUEST.)
_SOCKET_TIMEOUT = 3.0
_CONNECT_TIMEOUT = 2.0
# The longest limit anything below can wait for (a year); beyond it the
# expiry dates and socket waits overflow.
_MAX_SECONDS = 366 * 86400.0
# The largest request sent.  Bytes travel JSON-encoded inside a base64
# message; their encoded size can reach eight times their own, and Redis
# refuses a value above 512 MB.
_DEFAULT_MAX_REQUEST = 64 * 1024 * 1024

log = logging.getLogger(__name__)

_RETRY = {"max_retries": 1, "interval_start": 0, "interval_step": 0.2, "interval_max": 0.2}

# The client gives up on an unreachable broker or backend after a few quick
# tries instead of retrying for ever, as a worker would, and no socket waits
# for an answer longer than _SOCKET_TIMEOUT.
_CLIENT_SETTINGS = {
    "broker_connection_timeout": _CONNECT_TIMEOUT,
    "broker_connection_max_retries": 1,
    "broker_transport_options": {**_RETRY, "socket_timeout": _SOCKET_TIMEOUT,
                                 "socket_connect_timeout": _CONNECT_TIMEOUT},
    "task_publish_retry_policy": _RETRY,
    "redis_socket_timeout": _SOCKET_TIMEOUT,
    "redis_socket_connect_timeout": _CONNECT_TIMEOUT,
    "result_backend_transport_options": {"retry_policy": _RETRY},
}

# One application per process and configuration: the runs of a process share
# its connections, and a forked pool worker builds its own.
_apps = {}
_heard = {}  # application key -> when a worker last answered through it
_apps_lock = threading.Lock()


# ------------------------------------------------------------------ URLs

def _url_parts(url):
    return url.split(";")  # failover lists


def _is_secret_key(key):
    return "password" in unquote_plus(key).lower()


def _secrets_of(part):
    """The texts of ``part`` that must not show; None when it cannot be read safely."""
    try:
        split = urlsplit(part.strip())
    except ValueError:
        return None
    if "@" in split.path + split.query + split.fragment:
        return None  # a password with reserved characters: where it ends is a guess
    found = set()
    userinfo, at, _ = split.netloc.rpartition("@")
    if at:
        user, colon, password = userinfo.partition(":")
        found.add(password if colon else user)  # a lone user name may be the password
    for item in split.query.split("&"):
        key, equals, value = item.partition("=")
        if equals and _is_secret_key(key):
            found.add(value)
    return {form for text in found for form in (text, unquote(text), unquote_plus(text))
            if form}


def _masked_part(part):
    if _secrets_of(part) is None:
        return MASK
    split = urlsplit(part.strip())
    netloc = split.netloc
    userinfo, at, host = netloc.rpartition("@")
    if at:
        user, colon, _ = userinfo.partition(":")
        netloc = (user + ":" + MASK if colon else MASK) + "@" + host
    query = "&".join(
        key + "=" + MASK if equals and _is_secret_key(key) else key + equals + value
        for key, equals, value in (item.partition("=") for item in split.query.split("&")))
    return split._replace(netloc=netloc, query=query).geturl()


def redact_url(url):
    """``url`` with its passwords masked (None stays None)."""
    if url is None:
        return None
    return ";".join(_masked_part(part) for part in _url_parts(str(url)))


def redact(text, *urls):
    """``text`` with every password of ``urls`` masked."""
    text = str(text)
    secrets = set()
    for url in filter(None, urls):
        for part in _url_parts(url):
            found = _secrets_of(part)
            if found is None:  # what cannot be read is masked whole
                found = {part.strip(), part.strip().partition("://")[2].rpartition("@")[0]}
            text = text.replace(part.strip(), _masked_part(part)) if part.strip() else text
            secrets |= found
    for secret in sorted(filter(None, secrets), key=len, reverse=True):
        text = text.replace(secret, MASK)
    return text


def _check_url(value, arg):
    if value is not None and any(_secrets_of(part) is None for part in _url_parts(value)):
        # The URL itself stays out of the message: it holds the password.
        raise ValueError(f"argument '{arg}' is not a URL whose password can be told apart: "
                         "percent-encode reserved characters in the password "
                         "(@ / ? # [ ] and characters that normalise to them) and give "
                         "the host in plain form")


# ------------------------------------------------------------- arguments

def _check(value, kind, arg, none_ok=False):
    if type(value) is kind or (none_ok and value is None):
        return
    expected = kind.__name__ + (" or None" if none_ok else "")
    raise TypeError(f"argument '{arg}' must be {expected}, not {type(value).__name__}")


def _limit(value, arg, variable, default, convert=float, maximum=_MAX_SECONDS,
           unit="seconds"):
    """A limit given or taken from the environment, refused unless it can work."""
    source = f"argument '{arg}'"
    if value is None:
        value = os.environ.get(variable) or default
        source = f"{variable}" if variable in os.environ else source
    try:
        if isinstance(value, bool):
            raise TypeError
        number = convert(value)
    except (TypeError, ValueError):
        number = None
    if number is None or not (0 < number <= maximum) or not math.isfinite(number):
        raise ValueError(f"{source} must be a positive number of {unit} up to {maximum:g}, "
                         f"not {value!r}")
    return number


class TarvelRemoteRunwright:
    """Runs one component's requests on a remote Celery worker."""

    def __init__(self, identifier, name, backend=None, broker=None, *, ping_timeout=None,
                 execute_timeout=None, check_interval=None, max_request=None):
        _check(identifier, str, "identifier")
        _check(name, str, "name")
        _check(backend, str, "backend", none_ok=True)
        _check(broker, str, "broker", none_ok=True)
        _check_url(backend, "backend")
        _check_url(broker, "broker")
        self._id = identifier
        self._name = name
        self._backend = backend
        self._broker = broker
        self.ping_timeout = _limit(ping_timeout, "ping_timeout",
                                   "TARVEL_REMOTE_PING_TIMEOUT", 10.0)
        self.execute_timeout = _limit(execute_timeout, "execute_timeout",
                                      "TARVEL_REMOTE_EXECUTE_TIMEOUT", 86400.0)
        self.check_interval = _limit(check_interval, "check_interval",
                                     "TARVEL_REMOTE_CHECK_INTERVAL", 10.0)
        self.max_request = _limit(max_request, "max_request", "TARVEL_REMOTE_MAX_REQUEST",
                                  _DEFAULT_MAX_REQUEST, convert=int, maximum=2**40,
                                  unit="bytes")

    def __repr__(self):
        return (f"{type(self).__name__}(identifier={self._id!r}, name={self._name!r}, "
                f"backend={redact_url(self._backend)!r}, broker={redact_url(self._broker)!r})")

    def _redact(self, text):
        return redact(text, self._broker, self._backend, *self._configured_urls())

    def _configured_urls(self):
        conf = self._app().conf
        return (self._broker or conf.broker_write_url, self._backend or conf.result_backend)

    def _where(self):
        broker, backend = self._configured_urls()
        return f"broker {redact_url(broker)}, result backend {redact_url(backend)}"

    def _key(self):
        return (os.getpid(), settings_module(), self._broker, self._backend)

    def _app(self):
        key = self._key()
        with _apps_lock:
            app = _apps.get(key)
            if app is None:
                app = _apps[key] = create_app(broker=self._broker, backend=self._backend,
                                              **_CLIENT_SETTINGS)
            return app

    def _forget_app(self):
        """Drop this configuration's application: after a lost connection a new one starts clean."""
        with _apps_lock:
            _apps.pop(self._key(), None)
            _heard.pop(self._key(), None)

    def _heard_from_a_worker(self):
        _heard[self._key()] = time.monotonic()

    def ping(self):
        """Whether a worker is there: (True, its answer) or (False, what was tried).

        The worker's main process answers a control ping even while every
        one of its pool processes runs a cell: a busy worker answers, and
        the run waits its turn.
        """
        heard = _heard.get(self._key())
        if heard is not None and time.monotonic() - heard < _HEARD_FRESH_FOR:
            return True, PING_ANSWER
        try:
            self._app()
        except ValueError as exc:  # settings that cannot work: they say why
            return False, str(exc)
        tried = f"ping through {self._where()}"
        try:
            try:
                answers = self._app().control.ping(timeout=self.ping_timeout, limit=1)
            except Exception as exc:
                if not _stale_connection(exc):
                    raise
                # A connection kept from before the server restarted: once more on a new one.
                self._forget_app()
                answers = self._app().control.ping(timeout=self.ping_timeout, limit=1)
        except Exception as exc:  # whatever keeps a worker out of reach is the answer
            return False, self._redact(f"Could not reach a worker with the {tried}: "
                                       f"{_out_of_memory_note(exc)}"
                                       f"{type(exc).__name__}: {exc}")
        if not answers:
            signing = ("" if self._app().conf.task_serializer != "auth" else
                       " Messages are signed here: a worker that does not sign, or does not "
                       "trust this notebook's certificate, refuses them and says why in its "
                       "log.")
            return False, (f"No worker answered the {tried} within {self.ping_timeout:g} s."
                           + signing)
        self._heard_from_a_worker()
        return True, PING_ANSWER

    def execute(self, request, display_sub_port=None, send_to_front=False, verbose=False):
        """Run the pickled request on a worker and answer the pickled response."""
        _check(request, bytes, "request")
        _check(display_sub_port, int, "display_sub_port", none_ok=True)
        what = f"component {self._name!r} ({self._id})"
        if len(request) > self.max_request:
            raise ValueError(f"The request of {what} is too large to send: {len(request)} "
                             f"bytes, above the limit of {self.max_request} bytes.")
        args = (self._id, self._name, request, display_sub_port, bool(send_to_front),
                bool(verbose))
        # Failures are raised once the result is let go: an error kept by the
        # caller must not keep the result (and its subscription) alive.
        result = failure = None
        answered = abandoned = False
        stamp = run_stamp(self.execute_timeout)
        try:
            result = self._app().send_task(
                EXECUTE_TASK_NAME, args=args, kwargs={RUN_STAMP: stamp},
                expires=self.execute_timeout,
                # What the worker logs of a run: never the request itself.
                argsrepr=f"({self._id!r}, {self._name!r}, <{len(request)} bytes>)",
                kwargsrepr="{}")
            response = self._wait(result, what, stamp)
            answered = True
            self._heard_from_a_worker()
        except CeleryTimeoutError:
            abandoned = True
            failure = TimeoutError(f"No answer for {what} from a remote worker within "
                                   f"{self.execute_timeout:g} s ({self._where()}).")
        except _NoWorker:
            abandoned = True  # a worker that comes back later must not run it
            failure = RuntimeError(f"No remote worker answers any more: {what} was never "
                                   f"started ({self._where()}).")
        except _LostBeforeStart as exc:
            abandoned = True  # the worker, should it come back, must not run it
            failure = RuntimeError(self._redact(
                f"The remote worker {exc.worker} took {what} and was lost before it started "
                f"it: the run did not start ({self._where()})."))
        except WorkerLostError as exc:
            failure = RuntimeError(self._redact(f"The remote worker running {what} was lost: "
                                                f"{exc}"))
        except _OtherRun:
            failure = PermissionError(f"Refused the answer for {what}: it is the answer of "
                                      f"another run ({self._where()}). Nothing of it was "
                                      "loaded.")
        except (SecurityError, DecodeError, ContentDisallowed):
            if self._app().conf.result_serializer != "auth":
                raise  # unsigned results: a corrupt one says so itself
            failure = PermissionError(f"Refused the answer for {what}: it is not signed by a "
                                      f"trusted worker ({self._where()}). Nothing of it was "
                                      "loaded.")
        except Exception as exc:
            lost = _lost_connection(exc, self._app())
            if result is not None and not lost:
                raise  # the task itself raised: its own error says it all
            doing = "send" if result is None else "wait for"
            where = self._where()
            # The application's result consumer gives up for good once its
            # reconnection fails: the next run starts with a new one.
            self._forget_app()
            cause = lost or exc
            failure = ConnectionError(self._redact(
                f"Could not {doing} {what} on a remote worker: "
                + (f"{_OUT_OF_MEMORY} ({where})" if _out_of_memory(cause) else
                   f"lost the connection to {where}")
                + f": {type(cause).__name__}: {cause}"))
        except BaseException:  # an interrupt: nobody waits for the run any more
            abandoned = True
            raise
        finally:
            if abandoned:
                self._abandon(result)
            _release(result, answered)
            result = None
        if failure is not None:
            raise failure
        if type(response) is not bytes:
            raise TypeError(f"the remote worker answered {type(response).__name__} for "
                            f"{what}, not bytes")
        return response

    def _abandon(self, result):
        """Revoke a run nobody waits for: not started, it never starts; running, it ends."""
        if result is None:
            return
        try:
            # SIGKILL: a cell's shell takes the polite signals as exceptions of the cell.
            self._app().control.revoke(result.id, terminate=True, signal="SIGKILL")
        except Exception as exc:  # out of reach: the run's own expiry is what is left
            log.warning("Could not revoke the abandoned run %s: %s", result.id,
                        self._redact(f"{type(exc).__name__}: {exc}"))

    def _wait(self, result, what, stamp):
        """The task's answer, within the execute time-out.

        Between checks the worker named in the task's started record is
        pinged; a missed answer is asked again at once, and two in a row mean
        the worker is gone.  They count from the start of the run when the
        worker said it answers while running (a prefork pool), otherwise only
        once it has answered during this run: a worker that never answers
        while busy (a solo pool) is left to the time-out.  Before the run
        starts, two checks in a row without any worker answering mean that
        nobody will ever take it.
        """
        deadline = time.monotonic() + self.execute_timeout
        seen_alive = False
        missed = unserved = 0
        while True:
            left = deadline - time.monotonic()
            if left <= 0:  # (a zero time-out would mean no time-out to Celery)
                raise CeleryTimeoutError()
            waited = min(left, _CONTROL_PING_TIMEOUT if missed else self.check_interval)
            try:
                answer = result.get(timeout=waited)
            except CeleryTimeoutError:
                if waited >= left:
                    raise
            else:
                # A signed answer names its run inside what is signed: one
                # copied over from another run, or the run of another request
                # sent under this run's id, is not this run's answer.
                meta = getattr(result, "_cache", None) or {}
                if (meta.get("task_id", result.id) != result.id
                        or not isinstance(answer, dict) or answer.get(RUN_STAMP) != stamp):
                    raise _OtherRun()
                return answer.get(RUN_RESPONSE)
            worker, answers_while_running = _running_on(result)
            if worker is None:
                # A worker that took the request but has not started it yet
                # holds it where no other worker can take it: once that
                # worker is gone, the run never starts.
                taker = _taker(result.backend, stamp)
                if taker is not None:
                    if self._app().control.ping(destination=[taker],
                                                timeout=_CONTROL_PING_TIMEOUT):
                        missed = 0
                    else:
                        missed += 1
                        if missed >= _MISSED_CHECKS_FOR_LOST:
                            raise _LostBeforeStart(taker)
                    continue
                answered = self._app().control.ping(timeout=_CONTROL_PING_TIMEOUT, limit=1)
                unserved = 0 if answered else unserved + 1
                if unserved >= _MISSED_CHECKS_FOR_LOST:
                    raise _NoWorker()
                continue
            if self._app().control.ping(destination=[worker], timeout=_CONTROL_PING_TIMEOUT):
                if not seen_alive:
                    log.debug("worker %s answers while running %s", worker, what)
                seen_alive, missed = True, 0
            elif seen_alive or answers_while_running:
                missed += 1
                if missed >= _MISSED_CHECKS_FOR_LOST:
                    raise WorkerLostError(f"worker {worker} stopped answering while running it")


class _OtherRun(SecurityError):
    """A signed answer, but one stored for another run."""


class _LostBeforeStart(Exception):
    """The worker that took a run stopped answering before it started it."""

    def __init__(self, worker):
        super().__init__(worker)
        self.worker = worker


class _NoWorker(Exception):
    """No worker answers while a run waits to be taken."""


def _lost_connection(exc, app):
    """The connection error behind ``exc`` when losing the broker or backend caused it."""
    errors = (OSError, OperationalError) + tuple(app.backend.connection_errors)
    # The result backend, failing to reconnect, raises a RuntimeError caused by the error.
    for candidate in (exc, exc.__cause__):
        if isinstance(candidate, errors):
            return candidate
    return None


def _causes(exc):
    """``exc`` and the exceptions that caused it, nearest first."""
    seen = []
    while exc is not None and exc not in seen and len(seen) < 10:
        seen.append(exc)
        exc = exc.__cause__ or exc.__context__
    return seen


def _stale_connection(exc):
    """Whether ``exc`` comes from a connection that the server closed or reset.

    Such a connection was kept from before the server restarted: nothing
    sent on it was taken, so trying again on a new one runs nothing twice.
    A time-out is not one: what was sent may still arrive.
    """
    return any(isinstance(cause, (redis.exceptions.ConnectionError, ConnectionResetError,
                                  BrokenPipeError))
               and not isinstance(cause, (redis.exceptions.TimeoutError, TimeoutError))
               for cause in _causes(exc))


def _out_of_memory(exc):
    return any(isinstance(cause, redis.exceptions.OutOfMemoryError)
               or "used memory > 'maxmemory'" in str(cause) for cause in _causes(exc))


_OUT_OF_MEMORY = ("the broker or result backend is out of memory (Redis refuses writes "
                  "above its 'maxmemory')")


def _out_of_memory_note(exc):
    return _OUT_OF_MEMORY + ": " if _out_of_memory(exc) else ""


def _taker(backend, stamp):
    """The worker that took the run request ``stamp`` (None before, or unknown)."""
    client = getattr(backend, "client", None)
    if not isinstance(client, redis.Redis):
        return None
    taker = client.get(taken_key(stamp["id"]))
    return taker.decode(errors="replace") if taker else None


def _running_on(result):
    """The worker running the task, once it has said so (None before), and
    whether it said it answers pings while running."""
    meta = result.backend.get_task_meta(result.id)
    info = meta.get("result")
    if meta.get("status") == "STARTED" and isinstance(info, dict):
        return info.get("hostname"), info.get("answers_while_running") is True
    return None, False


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
