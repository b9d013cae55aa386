"""A signed notebook side, and an intruder who holds only the Redis password.

Imported by an interpreter that holds the signing keys.  The intruder takes
run messages off the queue before the worker does (the worker is told to
stop consuming meanwhile; its main process still answers pings), answers
them itself or pushes copies back.
"""
import contextlib
import json
import pathlib
import threading
import uuid

import cloudpickle
import redis
from celery import Celery

from remote_probe import component
from tarvel_core.executors import TarvelRemoteRunwright
from tarvel_core.executors.runwrights.remote_executor.config import create_app
from tarvel_core.misc.models import TarvelExecutionRequestModel

WAIT = 30  # seconds: the bound of every wait here
QUEUE = "celery"


class Touches:
    """Unpickling this creates the file at ``path``: code the intruder chose."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return pathlib.Path.touch, (pathlib.Path(self.path),)


@contextlib.contextmanager
def worker_paused(url):
    """The worker takes nothing from the queue inside the block."""
    control = create_app(broker=url, backend=url).control
    assert control.cancel_consumer(QUEUE, reply=True, timeout=WAIT, limit=1), "no worker paused"
    try:
        yield
    finally:
        assert control.add_consumer(QUEUE, reply=True, timeout=WAIT, limit=1), "not resumed"


def in_thread(call):
    """Start ``call``; a join function answering ("returned"|"raised", value)."""
    outcome = []

    def body():
        try:
            outcome.append(("returned", call()))
        except Exception as exc:
            outcome.append(("raised", f"{type(exc).__name__}: {exc}"))

    thread = threading.Thread(target=body)
    thread.start()

    def join():
        thread.join(WAIT)
        assert outcome, "the run did not end in time"
        return outcome[0]

    return join


def take_message(url):
    """The next run message, taken off the queue as the intruder sees it."""
    popped = redis.Redis.from_url(url, socket_timeout=WAIT + 5).brpop(QUEUE, timeout=WAIT)
    assert popped, "no run message arrived"
    return popped[1]


def forged_answer(url, marker):
    """A component whose run the intruder answers; then a genuine run."""
    report = {}
    with worker_paused(url):
        comp = component("6 * 7", url, identifier="forged")
        join = in_thread(lambda: comp.execute(send_to_front=False))
        task_id = json.loads(take_message(url))["headers"]["id"]
        intruder = Celery("intruder", broker=url, backend=url, set_as_current=False)
        intruder.conf.update(result_serializer="json", accept_content=["json"])
        intruder.backend.store_result(task_id, cloudpickle.dumps(Touches(marker)), "SUCCESS")
        report["forged"] = join()
        report["forged status"] = comp.status.value
    comp = component("6 * 7", url, identifier="genuine")
    report["genuine"] = comp.execute(send_to_front=False)
    report["genuine status"] = comp.status.value
    report["ran"] = pathlib.Path(marker).exists()
    return report


def answer_of_another_run(url):
    """A component whose run gets the genuine, signed answer of an earlier run."""
    listener = redis.Redis.from_url(url, socket_timeout=WAIT + 5).pubsub()
    listener.psubscribe("celery-task-meta-*")
    genuine = component("'earlier'", url, identifier="earlier")
    genuine.execute(send_to_front=False)
    # The run has ended: what it published is waiting, its final answer last.
    seen = []
    while (message := listener.get_message(timeout=1)) is not None or not seen:
        assert len(seen) < 100, "no end to the earlier run's messages"
        if message and message["type"] == "pmessage":
            seen.append(message["data"])
    signed = seen[-1]
    listener.close()
    report = {}
    with worker_paused(url):
        comp = component("'this run'", url, identifier="copied")
        join = in_thread(lambda: comp.execute(send_to_front=False))
        task_id = json.loads(take_message(url))["headers"]["id"]
        intruder = redis.Redis.from_url(url, socket_timeout=WAIT + 5)
        intruder.set(f"celery-task-meta-{task_id}", signed)
        intruder.publish(f"celery-task-meta-{task_id}", signed)
        report["copied"] = join()
        report["copied status"] = comp.status.value
    return report


def copied(raw):
    """The run message ``raw`` as the intruder pushes it again: a fresh id, no expiry."""
    message = json.loads(raw)
    fresh = str(uuid.uuid4())
    message["headers"].update(id=fresh, expires=None)
    message["properties"].update(correlation_id=fresh, delivery_tag=str(uuid.uuid4()))
    return fresh, json.dumps(message)


def request(cell):
    return cloudpickle.dumps(TarvelExecutionRequestModel(cell_code=cell))


def replayed_runs(url, tally):
    """A run whose message is pushed back with a copy, and one copied after it expired."""
    cell = f"open({tally!r}, 'a').write('ran\\n')\n7"
    queue = redis.Redis.from_url(url, socket_timeout=WAIT + 5)
    report = {}
    with worker_paused(url):
        client = TarvelRemoteRunwright(identifier="r-1", name="replayed", backend=url,
                                       broker=url)
        join = in_thread(lambda: cloudpickle.loads(client.execute(request(cell))).result.last_output)
        raw = take_message(url)
        report["copy"], copy = copied(raw)
        queue.lpush(QUEUE, raw, copy)  # the original first, then its copy
    report["run"] = join()

    with worker_paused(url):
        client = TarvelRemoteRunwright(identifier="r-2", name="expired", backend=url,
                                       broker=url, execute_timeout=1)
        join = in_thread(lambda: client.execute(request(cell)))
        raw = take_message(url)
        report["timed out"] = join()  # the run's stamp has expired by now
        report["expired copy"], copy = copied(raw)
        queue.lpush(QUEUE, copy)
    return report
