"""Components run through a process pool from terminal IPython (`ipython
script.py`): the result of each run comes when the run ends, whatever the
pool's start method, and what the component printed reaches the terminal."""
import json
import subprocess
import sys
import pathlib

import pytest

from tests.components.conftest import HERE
from tests.harness import child_env

RUNS = 4

SCRIPT = f"""
import json, multiprocessing, sys, time
sys.path.insert(0, {str(HERE)!r})
import notelet_probe
from tarvel_core.misc.relaytap import TarvelZMQDisplaySubscriber
from IPython import get_ipython

# A spawned worker loads this file again, as another module.
if __name__ == '__main__':
    subscriber = TarvelZMQDisplaySubscriber(get_ipython())
    subscriber.daemon = True
    subscriber.start()
    pool = multiprocessing.get_context(sys.argv[1]).Pool(1)
    seconds = []
    for n in range({RUNS}):
        comp = notelet_probe.component(f"print('from run {{n}}')\\n{{n}} * 2", f"t{{n}}", "terminal")
        start = time.monotonic()
        assert comp.execute_async(pool, display_sub_port=subscriber.port).wait(60) is None
        seconds.append(time.monotonic() - start)
        assert (comp.status.value, comp.last_output) == ("successful", n * 2), comp.status
    pool.terminate()
    pool.join()
    subscriber.stop()
    subscriber.join(30)
    print("RESULT", json.dumps(seconds), flush=True)
"""


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_each_result_comes_when_its_run_ends(tmp_path, method):
    script = tmp_path / "script.py"
    script.write_text(SCRIPT)
    ipython = pathlib.Path(sys.executable).with_name("ipython")
    done = subprocess.run(
        [str(ipython), "--no-banner", "--HistoryManager.enabled=False", str(script), method],
        capture_output=True, text=True, timeout=120, cwd=tmp_path,
        env=child_env(IPYTHONDIR=str(tmp_path / "ipython")))
    assert done.returncode == 0, done.stdout + done.stderr
    [seconds] = [json.loads(line.split(" ", 1)[1]) for line in done.stdout.splitlines()
                 if line.startswith("RESULT ")]
    # The end of a run that never comes is waited for 5 s; a run takes far less.
    assert max(seconds) < 3, seconds
    assert "may be incomplete" not in done.stderr + done.stdout
    # Once each: the worker writes nothing itself, the subscriber writes it.
    printed = [line for line in done.stdout.splitlines() if line.startswith("from run")]
    assert printed == [f"from run {n}" for n in range(RUNS)]
