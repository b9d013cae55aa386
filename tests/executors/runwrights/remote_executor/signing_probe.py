"""A signed notebook side, and an intruder who holds only the Redis password.

Imported by an interpreter that holds the signing keys.  The intruder takes
run messages off the queue before the worker does (the worker is told to
stop consuming meanwhile; its main process still answers pings), answers
them itself or pushes copies back.
"""
import contextlib
import json
import pathlib
import subprocess
import sys
import threading
import time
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
def worker_paused(url, hostname=None):
    """The worker (the one named, when given) takes nothing from the queue inside the block."""
    control = create_app(broker=url, backend=url).control
    to = {"destination": [hostname]} if hostname else {}
    assert control.cancel_consumer(QUEUE, reply=True, timeout=WAIT, limit=1, **to), \
        "no worker paused"
    try:
        yield
    finally:
        assert control.add_consumer(QUEUE, reply=True, timeout=WAIT, limit=1, **to), \
            "not resumed"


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


def copied(raw, task_id=None):
    """The run message ``raw`` as the intruder pushes it again: under ``task_id``
    (a fresh id when None), with no expiry."""
    message = json.loads(raw)
    task_id = task_id or str(uuid.uuid4())
    message["headers"].update(id=task_id, expires=None)
    message["properties"].update(correlation_id=task_id, delivery_tag=str(uuid.uuid4()))
    return task_id, json.dumps(message)


def task_id_of(raw):
    return json.loads(raw)["headers"]["id"]


def swapped_runs(url):
    """Two queued runs whose messages the intruder pushes back under each other's ids."""
    queue = redis.Redis.from_url(url, socket_timeout=WAIT + 5)
    comps, joins, raws = {}, {}, {}
    with worker_paused(url):
        for name in ("A", "B"):
            comps[name] = comp = component(f"'answer of {name}'", url, identifier=f"swap-{name}")
            joins[name] = in_thread(lambda comp=comp: comp.execute(send_to_front=False))
            raws[name] = take_message(url)
        queue.lpush(QUEUE, copied(raws["A"], task_id_of(raws["B"]))[1],
                    copied(raws["B"], task_id_of(raws["A"]))[1])
    report = {name: joins[name]() for name in joins}
    report.update({f"{name} status": comp.status.value for name, comp in comps.items()})
    return report


HELD_CLIENT = """
import sys, cloudpickle
from tarvel_core.executors import TarvelRemoteRunwright
from tarvel_core.misc.models import TarvelExecutionRequestModel
client = TarvelRemoteRunwright(identifier="stale", name="stale", backend=sys.argv[1],
                               broker=sys.argv[1])
client.execute(cloudpickle.dumps(TarvelExecutionRequestModel(cell_code=sys.argv[2])))
"""


def stale_code(url):
    """A run of edited code answered by a held message of the code before the edit.

    The first run's notebook goes away while its request waits in the queue
    (as an interrupted run would leave it); the intruder keeps that message
    and pushes it under the id of the next run's.
    """
    with worker_paused(url):
        first = subprocess.Popen([sys.executable, "-c", HELD_CLIENT, url,
                                  "'computed by code v1'"])
        try:
            held = take_message(url)
        finally:
            first.kill()
            first.wait(WAIT)
        comp = component("'computed by code v2'", url, identifier="stale")
        join = in_thread(lambda: comp.execute(send_to_front=False))
        task_id = task_id_of(take_message(url))
        redis.Redis.from_url(url, socket_timeout=WAIT + 5).lpush(QUEUE, copied(held, task_id)[1])
    return {"v2": join(), "v2 status": comp.status.value}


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


def run_on_two_workers(url, first, second, tally):
    """A run taken by worker ``first``, whose copy the intruder then hands to ``second``."""
    cell = f"open({tally!r}, 'a').write('ran\\n')\n7"
    queue = redis.Redis.from_url(url, socket_timeout=WAIT + 5)
    app = create_app(broker=url, backend=url)
    report = {}
    with worker_paused(url, second):
        with worker_paused(url, first):
            client = TarvelRemoteRunwright(identifier="r-3", name="twice", backend=url,
                                           broker=url)
            join = in_thread(lambda: cloudpickle.loads(client.execute(request(cell)))
                             .result.last_output)
            raw = take_message(url)
            queue.lpush(QUEUE, raw)
        report["run"] = join()
    with worker_paused(url, first):
        copy_id, copy = copied(raw)
        queue.lpush(QUEUE, copy)
        # The copy reaches the second worker only, which runs it or refuses it.
        outcome = app.AsyncResult(copy_id)
        deadline = time.monotonic() + WAIT
        while outcome.state not in ("REVOKED", "SUCCESS", "FAILURE"):
            assert time.monotonic() < deadline, "the copy was neither run nor refused"
            time.sleep(0.05)  # polling the state another process writes, bounded
        report["copy"] = outcome.state
    return report
