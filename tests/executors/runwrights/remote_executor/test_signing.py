"""Message signing end to end: a signing worker serves signed clients only."""
import json

import pytest

from tarvel_core.executors import TarvelRemoteRunwright
from tests.conftest import run_python

SIGNED_DB = 1


SIGNED_CLIENT = """
import json
from tarvel_core.executors import TarvelRemoteRunwright
import cloudpickle
from tarvel_core.misc.models import TarvelExecutionRequestModel
url = {url!r}
client = TarvelRemoteRunwright(identifier="c-s", name="signed", backend=url, broker=url)
flag, message = client.ping()
response = cloudpickle.loads(client.execute(
    cloudpickle.dumps(TarvelExecutionRequestModel(cell_code="6 * 7"))))
print("ANSWER " + json.dumps([flag, message, response.result.last_output]))
"""


def test_a_signing_worker_serves_signed_clients_only(signing_worker, redis_server, tmp_path):
    url = redis_server.url(SIGNED_DB)
    proc = run_python(SIGNED_CLIENT.format(url=url), cwd=tmp_path, env=signing_worker.keys,
                      timeout=60)
    answer = json.loads(proc.stdout.rsplit("ANSWER ", 1)[1])
    assert answer == [True, "Connection succesful.", 42]

    unsigned = TarvelRemoteRunwright(identifier="c-u", name="unsigned", backend=url, broker=url,
                                     ping_timeout=1)
    flag, message = unsigned.ping()
    assert flag is False and message.startswith("No worker answered")
    assert "untrusted content" in signing_worker.log()
