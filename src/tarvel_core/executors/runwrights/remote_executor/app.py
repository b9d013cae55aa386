"""The Celery application a remote worker runs.

Start a worker with::

    celery -A tarvel_core.executors.runwrights.remote_executor.app worker --loglevel=INFO

Broker, result backend and signing come from the settings module (see
``celeryconfig``) or from ``CELERY_CONFIG_MODULE``.
"""
import contextlib
import heapq
import logging
import math
import os
import sys
import threading
import time
import warnings

import redis
from celery import states
from celery.exceptions import SecurityError
from celery.signals import worker_process_init
from celery.worker.request import Request
from kombu import serialization

from tarvel_core.executors.runwrights.remote_executor.config import (
    EXECUTE_TASK_NAME,
    PING_TASK_NAME,
    RUN_RESPONSE,
    RUN_STAMP,
    create_app,
    taken_key,
)
from tarvel_core.executors.runwrights.remote_executor.tasks import (
    TarvelRemoteComponentExecuteTask,
    TarvelRemotePingTask,
)

log = logging.getLogger(__name__)

app = create_app()


def _refuse_signed(data):
    raise SecurityError("the message is signed, and this worker does not check signatures: "
                        "give it the signing settings the notebooks have "
                        "(TARVEL_SECURITY_KEY, TARVEL_SECURITY_CERTIFICATE, "
                        "TARVEL_SECURITY_CERT_STORE)")


if not app.conf.security_key:
    # Signed messages travel as raw data that a worker without signing would
    # hand on undecoded, to fail later for no reason it could give.
    serialization.registry.register("auth", None, _refuse_signed,
                                    content_type="application/data",
                                    content_encoding="utf-8")


class _RunsSeen:
    """The run stamps this worker process has taken, each kept until it expires.

    With a Redis result backend, the backend also remembers the taken
    requests, for every worker.
    """

    def __init__(self):
        self._lock = threading.Lock()
        self._seen = set()
        self._expiries = []  # heap of (expires, id)

    def take(self, stamp, now):
        """Whether ``stamp`` is taken for the first time (and now it is)."""
        with self._lock:
            while self._expiries and self._expiries[0][0] < now:
                self._seen.discard(heapq.heappop(self._expiries)[1])
            if stamp["id"] in self._seen:
                return False
            self._seen.add(stamp["id"])
            heapq.heappush(self._expiries, (stamp["expires"], stamp["id"]))
        return True


_runs_seen = _RunsSeen()


def _refusal(stamp, hostname):
    """Why a run with ``stamp`` must not run (None: it may, and now ``hostname`` has taken it)."""
    if not (isinstance(stamp, dict) and isinstance(stamp.get("id"), str)
            and type(stamp.get("expires")) in (int, float)):
        return "it carries no valid run stamp"
    now = time.time()
    if not stamp["expires"] >= now:
        return "it expired"
    # This worker's own memory first: it holds even if the record in the
    # backend, which whoever holds the backend's password can remove, is gone.
    if not _runs_seen.take(stamp, now):
        return _ALREADY_TAKEN
    client = getattr(app.backend, "client", None)
    if not isinstance(client, redis.Redis):
        return None
    try:
        # Set only if absent, for as long as the request is valid: whichever
        # worker of the deployment gets a copy later finds it taken.
        taken = client.set(taken_key(stamp["id"]), hostname or "", nx=True,
                           ex=max(1, math.ceil(stamp["expires"] - now)))
    except redis.RedisError as exc:
        return (f"whether it was taken before could not be checked "
                f"({type(exc).__name__}: {exc})")
    return None if taken else _ALREADY_TAKEN


_ALREADY_TAKEN = "it has already been taken (a replayed request)"


class _RunOnceRequest(Request):
    """A run request, checked in the worker's main process before any pool process gets it.

    The message's own id and expiry are not signed; the run stamp inside its
    body is, so a copied message pushed again, on this worker or another one,
    or one kept past its time, is refused whatever its headers say.
    """

    def revoked(self):
        if super().revoked():
            return True
        if getattr(self, "_stamp_checked", False):
            return False
        self._stamp_checked = True
        reason = _refusal(self.kwargs.get(RUN_STAMP), self.hostname)
        if reason is None:
            return False
        log.warning("Refused run request %s[%s]: %s.", self.name, self.id, reason)
        self._announce_revoked("refused: " + reason, False, None, False)
        return True


# Set in each process of a prefork pool as it starts: there the worker's main
# process keeps answering pings while this one runs a cell.
_in_a_pool_process = False


@worker_process_init.connect
def _pool_process_started(**_):
    global _in_a_pool_process
    _in_a_pool_process = True


@contextlib.contextmanager
def _logging_as_in_a_notebook():
    """What the cell logs or warns is captured with what it writes, as in a notebook.

    Celery gives the root logger the worker's handlers, at the worker's level,
    and sends warnings to logging: what a cell logged or warned would land in
    the worker's log and never reach the notebook.  Inside the block the root
    logger has no handler and the level a fresh interpreter gives it, so
    ``logging.warning`` and a named logger's records go to standard error,
    as warnings do; the run captures standard error.  What the cell writes
    to the standard output descriptor itself is dropped: that descriptor
    leads to the worker's log.
    """
    root = logging.getLogger()
    handlers, level = root.handlers[:], root.level
    warnings_logged = getattr(warnings.showwarning, "__module__", None) == "logging"
    streams = sys.stdout, sys.stderr
    sys.stdout.flush()
    kept_stdout = os.dup(1)
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        try:
            os.dup2(devnull, 1)
        finally:
            os.close(devnull)
        # The interpreter's own streams, not Celery's stand-ins that log what
        # they are given: the run's capture tells standard error apart.
        if sys.__stdout__ is not None and sys.__stderr__ is not None:
            sys.stdout, sys.stderr = sys.__stdout__, sys.__stderr__
        root.handlers[:] = []
        root.setLevel(logging.WARNING)
        if warnings_logged:
            logging.captureWarnings(False)
        yield
    finally:
        if warnings_logged:
            logging.captureWarnings(True)
        for handler in root.handlers:  # what the cell's logging set up in the block
            if handler not in handlers:
                handler.close()
        root.handlers[:] = handlers
        root.setLevel(level)
        sys.stdout.flush()
        sys.stdout, sys.stderr = streams
        os.dup2(kept_stdout, 1)
        os.close(kept_stdout)


class _ExecuteTask(TarvelRemoteComponentExecuteTask):
    Request = _RunOnceRequest

    def __call__(self, *args, **kwargs):
        # Which worker runs it, and whether that worker answers pings while it
        # runs: if so, the notebook counts a worker that stops answering as
        # lost from the start of the run, not only once it has heard it.
        self.update_state(state=states.STARTED, meta={
            "pid": os.getpid(), "hostname": self.request.hostname,
            "answers_while_running": _in_a_pool_process})
        # Checked by the request; the run itself does not see it.  The answer
        # carries it back, so the notebook can tell its own request's answer
        # from any other, whatever id the message's headers gave.
        stamp = kwargs.pop(RUN_STAMP, None)
        with _logging_as_in_a_notebook():
            response = super().__call__(*args, **kwargs)
        return {RUN_STAMP: stamp, RUN_RESPONSE: response}


class _NoReturnValues(logging.Filter):
    """Keeps what a run answers (what the cell printed and computed) out of the log."""

    def filter(self, record):
        if isinstance(record.args, dict) and "return_value" in record.args:
            record.args = {**record.args, "return_value": "(not logged)"}
            record.data = record.args
        return True


logging.getLogger("celery.app.trace").addFilter(_NoReturnValues())


def _register(task_class, name):
    task = task_class()
    task.name = name
    return app.register_task(task)


ping = _register(TarvelRemotePingTask, PING_TASK_NAME)
# A ping is answered at once: no started record to watch it by.
ping.track_started = False
execute = _register(_ExecuteTask, EXECUTE_TASK_NAME)
# A run writes its started record itself, saying more than Celery's would.
execute.track_started = False
