"""Message signing end to end: a signing worker serves signed clients only.

Its answers are trusted only under its signature, and each signed run
request runs once, before it expires.
"""
import pathlib
import re
import time

import pytest

from tarvel_core.executors import TarvelRemoteRunwright
from tests.executors.runwrights.remote_executor.conftest import self_signed
from tests.harness import kept_for_the_module

HERE = pathlib.Path(__file__).resolve().parent
PRELUDE = f"import sys\nsys.path.insert(0, {str(HERE)!r})\nimport signing_probe\n"

SIGNED_CLIENT = """
from tarvel_core.executors import TarvelRemoteRunwright
import cloudpickle
from tarvel_core.misc.models import TarvelExecutionRequestModel
url = {url!r}
client = TarvelRemoteRunwright(identifier="c-s", name="signed", backend=url, broker=url)
flag, message = client.ping()
response = cloudpickle.loads(client.execute(
    cloudpickle.dumps(TarvelExecutionRequestModel(cell_code="6 * 7"))))
result = [flag, message, response.result.last_output]
"""


def test_a_signing_worker_serves_signed_clients_only(signing_worker, fresh_interpreter):
    url = signing_worker.broker
    unsigned = TarvelRemoteRunwright(identifier="c-u", name="unsigned", backend=url, broker=url,
                                     ping_timeout=1)
    flag, message = unsigned.ping()
    assert flag is False and message.startswith("No worker answered")

    # The worker takes messages in order: once the signed run is answered, the
    # unsigned ping before it has been refused.
    signed = fresh_interpreter(env=signing_worker.keys)
    answer = signed.run(SIGNED_CLIENT.format(url=url), timeout=60)
    assert answer == [True, "Connection succesful.", 42]
    assert "untrusted content" in signing_worker.log()


@pytest.fixture(scope="module")
def signed_side(signing_worker, tmp_path_factory):
    """An interpreter holding the signing keys, with the probes loaded, kept for the module."""
    yield from kept_for_the_module(tmp_path_factory, "signed-side", PRELUDE,
                                   env=signing_worker.keys)


def wait_for_log(worker, text, timeout=30):
    deadline = time.monotonic() + timeout
    while text not in worker.log():
        assert time.monotonic() < deadline, f"{text!r} not in the worker's log:\n{worker.log()}"
        time.sleep(0.05)  # polling a file another process writes, within the deadline


def test_a_forged_result_is_refused_and_runs_nothing(signing_worker, signed_side, tmp_path):
    marker = tmp_path / "forged-result-ran"
    got = signed_side.run(f"result = signing_probe.forged_answer({signing_worker.broker!r}, "
                          f"{str(marker)!r})", timeout=90)
    kind, message = got["forged"]
    assert kind == "raised"
    assert message.startswith("PermissionError: Refused the answer for component 'remote' "
                              "(forged): it is not signed by a trusted worker")
    assert got["forged status"] == "failed"
    assert got["ran"] is False and not marker.exists()
    # A genuine answer, signed by the worker, is taken as before.
    assert (got["genuine"], got["genuine status"]) == (42, "successful")


def test_a_replayed_or_expired_run_request_is_refused(signing_worker, signed_side, tmp_path):
    tally = tmp_path / "runs"
    got = signed_side.run(f"result = signing_probe.replayed_runs({signing_worker.broker!r}, "
                          f"{str(tally)!r})", timeout=90)
    assert got["run"] == ["returned", 7]
    assert got["timed out"][0] == "raised" and got["timed out"][1].startswith("TimeoutError")
    wait_for_log(signing_worker, f"Refused run request tarvel.remote.execute[{got['copy']}]: "
                                 "it has already been taken")
    wait_for_log(signing_worker, f"Refused run request tarvel.remote.execute"
                                 f"[{got['expired copy']}]: it expired")
    assert tally.read_text() == "ran\n"


def test_the_signed_answer_of_another_run_is_refused(signing_worker, signed_side):
    got = signed_side.run(f"result = signing_probe.answer_of_another_run("
                          f"{signing_worker.broker!r})", timeout=90)
    kind, message = got["copied"]
    assert kind == "raised"
    assert message.startswith("PermissionError: Refused the answer for component 'remote' "
                              "(copied): it is the answer of another run")
    assert got["copied status"] == "failed"


@pytest.mark.parametrize("case, runs", [("swapped_runs", ("A", "B")), ("stale_code", ("v2",))],
                         ids=["ids-of-two-queued-runs-swapped", "held-request-of-edited-code"])
def test_a_signed_answer_to_another_request_under_this_runs_id_is_refused(
        case, runs, signing_worker, signed_side):
    got = signed_side.run(f"result = signing_probe.{case}({signing_worker.broker!r})",
                          timeout=120)
    for run in runs:
        kind, message = got[run]
        assert kind == "raised", got
        assert re.match(r"PermissionError: Refused the answer for component 'remote' \(\S+\): "
                        r"it is the answer of another run", message), message
        assert got[f"{run} status"] == "failed"


def test_a_copied_request_runs_once_whichever_worker_gets_the_copy(
        signing_worker, second_signing_worker, signed_side, tmp_path):
    tally = tmp_path / "runs"
    got = signed_side.run(f"result = signing_probe.run_on_two_workers("
                          f"{signing_worker.broker!r}, {signing_worker.hostname!r}, "
                          f"{second_signing_worker.hostname!r}, {str(tally)!r})", timeout=120)
    assert got == {"run": ["returned", 7], "copy": "REVOKED"}
    assert tally.read_text() == "ran\n"
    assert "it has already been taken" in second_signing_worker.log()


PING = """
from tarvel_core.executors import TarvelRemoteRunwright
result = TarvelRemoteRunwright(identifier="p", name="pinger", backend={url!r}, broker={url!r},
                               ping_timeout=1).ping()
"""


def test_a_missing_certificate_store_is_named(signing_worker, fresh_interpreter, tmp_path):
    missing = str(tmp_path / "no-such-store")
    keys = {**signing_worker.keys, "TARVEL_SECURITY_CERT_STORE": missing}
    got = fresh_interpreter(env=keys).run(PING.format(url=signing_worker.broker), timeout=60)
    assert got == [False, f"Message signing: the certificate store {missing!r} does not exist "
                          "(TARVEL_SECURITY_CERT_STORE names the directory of the trusted "
                          "certificates)."]


def test_a_signing_notebook_and_a_worker_that_does_not_sign_say_so(
        celery_worker, redis_server, fresh_interpreter, tmp_path):
    keys = self_signed(tmp_path)
    flag, message = fresh_interpreter(env=keys).run(PING.format(url=redis_server.url(0)),
                                                    timeout=60)
    assert flag is False
    assert message.endswith("within 1 s. Messages are signed here: a worker that does not "
                            "sign, or does not trust this notebook's certificate, refuses "
                            "them and says why in its log.")
    wait_for_log(celery_worker, "the message is signed, and this worker does not check "
                                "signatures")
