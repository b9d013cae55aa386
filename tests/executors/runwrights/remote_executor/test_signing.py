"""Message signing end to end: a signing worker serves signed clients only."""
from tarvel_core.executors import TarvelRemoteRunwright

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
