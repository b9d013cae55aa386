"""`./run tests` hands pytest the options it was given, values included, and
turns only the remaining arguments that name files of the checkout into test
paths.  The script runs for real; the interpreter of its environment is a
stand-in that answers pytest's help from the real pytest and writes down the
arguments of the test run instead of running it."""
import json
import os
import pathlib
import shlex
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

STAND_IN = """#!/bin/sh
# pip and pytest's help go to the real interpreter's tools (pip only pretends);
# the test run itself writes its arguments down.
case "$1 $2" in
    "-m pip") exit 0 ;;
    "-m pytest") if [ "$3" = --help ]; then exec {python} -m pytest --help; fi
                 shift 2; exec {python} -c 'import json, sys; print(json.dumps(sys.argv[1:]))' "$@" ;;
    *) exec {python} "$@" ;;
esac
"""


@pytest.fixture(scope="module")
def stand_in_venv(tmp_path_factory):
    venv = tmp_path_factory.mktemp("venv")
    (venv / "bin").mkdir()
    python = venv / "bin" / "python"
    python.write_text(STAND_IN.format(python=shlex.quote(sys.executable)))
    python.chmod(0o755)
    return venv


def pytest_arguments(venv, *args):
    """The arguments `./run tests ARGS` gives pytest, after its own."""
    env = dict(os.environ, TARVEL_VENV=str(venv))
    env.pop("CI", None)
    done = subprocess.run([str(ROOT / "run"), "tests", *args], env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    argv = json.loads(done.stdout.strip().splitlines()[-1])
    own = ["-c", str(ROOT / "pyproject.toml"), "--rootdir", str(ROOT)]
    assert argv[:len(own)] == own
    return argv[len(own):]


TESTS = str(ROOT / "tests")


@pytest.mark.parametrize("args, expected", [
    # Values that are also names at the checkout's root stay values.
    (["-k", "run"], [TESTS, "-k", "run"]),
    (["-k", "bench"], [TESTS, "-k", "bench"]),
    (["-m", "src"], [TESTS, "-m", "src"]),
    (["--deselect", "tools", "-q"], [TESTS, "--deselect", "tools", "-q"]),
    (["-xk", "run"], [TESTS, "-xk", "run"]),
    (["-kx", "run"], [str(ROOT / "run"), "-kx"]),
    (["--timeout=5", "tests/test_stubs.py"], [str(ROOT / "tests/test_stubs.py"), "--timeout=5"]),
    # Flags take no value: a path after one is a path.
    (["-x", "tests/test_stubs.py::test_x", "-k", "tests"],
     [str(ROOT / "tests/test_stubs.py::test_x"), "-x", "-k", "tests"]),
], ids=lambda v: " ".join(v) if isinstance(v, list) else v)
def test_options_and_their_values_reach_pytest_untouched(stand_in_venv, args, expected):
    assert pytest_arguments(stand_in_venv, *args) == expected
