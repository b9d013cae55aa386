"""A store the component cannot open is a clear error, never a crash: another
user's files, no free file descriptor, and an interrupt while a store opens.

Each case runs in a child process, whose exit status shows that it lived."""
import json
import os
import pathlib
import shutil
import sys
import tempfile

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import diskcache_helpers as helpers  # noqa: E402

from tests.harness import run_checked  # noqa: E402

# Another local user, as a real second user id.
NOBODY = 65534

# The child's common part: a written directory's would-be adopter and a
# component with a result to write there, and the component log's lines.
CHILD = """
import json, logging, os, signal, sys
sys.path.insert(0, {here!r})
import diskcache_helpers as helpers
from tarvel_core.common.info import APP_NAME
DIRECTORY = {directory!r}
log = []
handler = logging.Handler()
handler.emit = lambda record: log.append(record.getMessage())
logging.getLogger(APP_NAME + ".TarvelComponentNotelet").addHandler(handler)
signal.signal(signal.SIGINT, signal.default_int_handler)

def attempt(call):
    try:
        return ["returned", call()]
    except BaseException as e:
        return [type(e).__name__, str(e)]
"""

# Load and write while no store of the directory can be opened.
LOAD_AND_WRITE = """
loader = helpers.component()
writer = helpers.succeeded(helpers.component(), last_output=7)
with cannot_open():
    answer = {
        "load": attempt(lambda: loader.load_diskcache(DIRECTORY)),
        "log": log[-1:],
        "write": attempt(lambda: writer.write_diskcache(DIRECTORY)),
        "clear": attempt(lambda: writer.clear_diskcache()),
    }
answer["load afterwards"] = attempt(lambda: loader.load_diskcache(DIRECTORY))
for comp in (loader, writer):
    comp._metadata.diskcache = False  # the directory is the test's
print(json.dumps(answer))
"""

NO_DESCRIPTOR = """
import contextlib, resource
@contextlib.contextmanager
def cannot_open():
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    taken = []
    try:
        while True:
            taken.append(os.open(os.devnull, os.O_RDONLY))
    except OSError:
        pass
    try:
        yield
    finally:
        for fd in taken:
            os.close(fd)
"""

# The directory's files belong to another user, mode 600: a child started
# as root becomes that other user for good once everything is imported (a
# child of a test not run as root finds the files' modes cleared instead).
ANOTHER_USER = """
import contextlib
@contextlib.contextmanager
def cannot_open():
    if os.geteuid() == 0:
        os.setgroups([])
        os.setgid({nobody})
        os.setuid({nobody})
    yield
""".format(nobody=NOBODY)


@pytest.fixture
def written():
    """A written directory that another user can reach (pytest's own
    folders are private to the user who runs it)."""
    folder = tempfile.mkdtemp(prefix="tarvel-unopenable-")
    try:
        os.chmod(folder, 0o777)
        directory = os.path.join(folder, "cache")
        # No module statements: an adopter with a shell evaluates them.
        comp = helpers.succeeded(helpers.component(), last_output=7, modules={})
        comp.write_diskcache(directory)
        comp._metadata.diskcache = False  # the test removes it
        yield folder, directory
    finally:
        shutil.rmtree(folder)


def _store_files(directory):
    return [os.path.join(directory, sub, "cache.db") for sub in ("", "non_module_outputs")]


def _run_child(folder, directory, prelude, body):
    script = CHILD.format(here=str(HERE), directory=directory) + prelude + body
    child = run_checked([sys.executable, "-c", script], cwd=folder, timeout=120)
    assert child.returncode == 0, (child.returncode, child.stderr[-3000:])
    return json.loads(child.stdout.splitlines()[-1])


@pytest.mark.parametrize("cause", ["another user", "no free descriptor"])
def test_a_store_that_cannot_be_opened_is_refused_or_raised(written, cause):
    folder, directory = written
    if cause == "another user":
        prelude = ANOTHER_USER
        for path in _store_files(directory):
            os.chmod(path, 0o600 if os.geteuid() == 0 else 0)
    else:
        prelude = NO_DESCRIPTOR
    answer = _run_child(folder, directory, prelude, LOAD_AND_WRITE)
    assert answer["load"] == ["returned", False]
    assert answer["log"] and "cannot be opened" in answer["log"][0]
    assert answer["write"][0] == "OSError"
    assert f"the disk cache '{directory}' cannot be opened" in answer["write"][1]
    assert answer["clear"][0] == "OSError"
    if cause == "another user":
        assert answer["load afterwards"] == ["returned", False]
    else:
        # With descriptors to spare the same directory is adopted.
        assert answer["load afterwards"] == ["returned", True]


# An interrupt (a real SIGINT) at each opening of a database in turn, until
# an operation opens none that late: it reaches the caller every time, and a
# load leaves the component adopted with every variable in the namespace, or
# not adopted at all.
INTERRUPTED = """
from IPython.core.interactiveshell import InteractiveShell
shell = InteractiveShell.instance()
armed = [0]

def at_connect(event, args):
    if event == "sqlite3.connect" and armed[0]:
        armed[0] -= 1
        if armed[0] == 0:
            signal.raise_signal(signal.SIGINT)

sys.addaudithook(at_connect)

def each_connect(operation):
    outcomes = []
    for n in range(1, 80):
        armed[0] = n
        outcome = attempt(operation)
        fired, armed[0] = armed[0] == 0, 0
        if not fired:
            return outcomes, outcome
        outcomes.append(outcome[0] + " " + check())
    raise AssertionError("an operation that opens databases without end")

def adoption():
    for name in list(shell.user_ns):
        if name in ("a", "b"):
            del shell.user_ns[name]
    loader = helpers.component()

    def load():
        adoption.loader = loader
        return loader.load_diskcache(DIRECTORY)
    return load

def adopted_or_not():
    loader = adoption.loader
    adopted = (loader.status, loader._spoolmark, loader._diskcache_dir) == (
        "successful", "cached", DIRECTORY)
    if adopted:
        pushed = {k: shell.user_ns.get(k) for k in ("a", "b")} == {"a": 1, "b": [1, 2, 3]}
        return "adopted" if pushed else "adopted without its variables"
    untouched = (loader.status, loader._spoolmark, loader._diskcache_dir) == (
        "invalid", "uncached", None)
    return "not adopted" if untouched else "half adopted"

check = adopted_or_not
load = adoption()
loads, last_load = each_connect(lambda: load())
writer = helpers.succeeded(helpers.component(), last_output=7)
check = lambda: ""
writes, last_write = each_connect(lambda: writer.write_diskcache(DIRECTORY))
writer._metadata.diskcache = False
print(json.dumps({"loads": loads, "last load": last_load,
                  "writes": writes, "last write": last_write}))
"""


def test_an_interrupt_while_a_store_opens_reaches_the_caller(written):
    folder, directory = written
    answer = _run_child(folder, directory, "", INTERRUPTED)
    assert answer["loads"] and set(answer["loads"]) <= {"KeyboardInterrupt not adopted",
                                                        "KeyboardInterrupt adopted"}
    assert answer["last load"] == ["returned", True]
    assert answer["writes"] and set(answer["writes"]) == {"KeyboardInterrupt "}
    assert answer["last write"] == ["returned", None]
