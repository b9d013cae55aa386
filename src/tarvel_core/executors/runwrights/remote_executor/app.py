"""The Celery application a remote worker runs.

Start a worker with::

    celery -A tarvel_core.executors.runwrights.remote_executor.app worker --loglevel=INFO

Broker, result backend and signing come from the settings module (see
``celeryconfig``) or from ``CELERY_CONFIG_MODULE``.
"""
import heapq
import logging
import threading
import time

from celery.worker.request import Request

from tarvel_core.executors.runwrights.remote_executor.config import (
    EXECUTE_TASK_NAME,
    PING_TASK_NAME,
    RUN_STAMP,
    create_app,
)
from tarvel_core.executors.runwrights.remote_executor.tasks import (
    TarvelRemoteComponentExecuteTask,
    TarvelRemotePingTask,
)

log = logging.getLogger(__name__)

app = create_app()


class _RunsSeen:
    """The run stamps this worker has taken, each kept until it expires."""

    def __init__(self):
        self._lock = threading.Lock()
        self._seen = set()
        self._expiries = []  # heap of (expires, id)

    def refusal(self, stamp):
        """Why a run with ``stamp`` must not run (None: it may, and now it has been taken)."""
        if not (isinstance(stamp, dict) and isinstance(stamp.get("id"), str)
                and type(stamp.get("expires")) in (int, float)):
            return "it carries no valid run stamp"
        now = time.time()
        with self._lock:
            while self._expiries and self._expiries[0][0] < now:
                self._seen.discard(heapq.heappop(self._expiries)[1])
            if stamp["expires"] < now:
                return "it expired"
            if stamp["id"] in self._seen:
                return "it has already been taken (a replayed request)"
            self._seen.add(stamp["id"])
            heapq.heappush(self._expiries, (stamp["expires"], stamp["id"]))
        return None


_runs_seen = _RunsSeen()


class _RunOnceRequest(Request):
    """A run request, checked in the worker's main process before any pool process gets it.

    The message's own id and expiry are not signed; the run stamp inside its
    body is, so a copied message pushed again, or one kept past its time, is
    refused whatever its headers say.
    """

    def revoked(self):
        if super().revoked():
            return True
        if getattr(self, "_stamp_checked", False):
            return False
        self._stamp_checked = True
        reason = _runs_seen.refusal(self.kwargs.get(RUN_STAMP))
        if reason is None:
            return False
        log.warning("Refused run request %s[%s]: %s.", self.name, self.id, reason)
        self._announce_revoked("refused: " + reason, False, None, False)
        return True


class _ExecuteTask(TarvelRemoteComponentExecuteTask):
    Request = _RunOnceRequest

    def __call__(self, *args, **kwargs):
        kwargs.pop(RUN_STAMP, None)  # checked by the request; not the run's business
        return super().__call__(*args, **kwargs)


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
