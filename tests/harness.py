"""Fresh interpreters for tests, and the streams that stand in for stdout.

The shell singleton leaks across a process, so whatever needs a particular
setting (a terminal IPython shell, no shell at all, a private kernel host)
runs in an interpreter of its own.  Such an interpreter is fed snippets of
test code one at a time and answers each on a pipe of its own, apart from
whatever the code prints; the snippet leaves its answer in `result`, and
the test asserts on that answer, so a failure shows pytest's detail.  The
logic a snippet calls lives in importable helper modules: the checkout is on
the child's path, so `import tests.<folder>.<module>` works there.
"""
import json
import os
import pathlib
import select
import subprocess
import sys
import textwrap
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
ANSWER_TIMEOUT = 60
EXIT_TIMEOUT = 30

TERMINAL_PRELUDE = """
from IPython.terminal.interactiveshell import TerminalInteractiveShell
shell = TerminalInteractiveShell.instance()
"""


def child_pythonpath():
    """The PYTHONPATH of a child that starts in another folder.

    Relative entries (src in a development tree) must point where they
    point here.
    """
    path = os.environ.get("PYTHONPATH")
    if not path:
        return {}
    return {"PYTHONPATH": os.pathsep.join(os.path.abspath(p) for p in path.split(os.pathsep))}


def child_env(**extra):
    """This process's environment for a child, with `extra` over it; a name
    `extra` gives as None is left out."""
    env = {**os.environ, **child_pythonpath(), **extra}
    return {name: value for name, value in env.items() if value is not None}


# Runs in the child: executes each snippet it reads on stdin in one lasting
# global namespace and writes a JSON answer (the snippet's `result`, or the
# traceback) on its own pipe.  A snippet that exits ends the interpreter.
DRIVER = r"""
import json, os, sys, traceback
answers = os.fdopen(int(sys.argv[1]), "w")
sys.path[:0] = sys.argv[2:]
scope = {"__name__": "__probe__"}
for line in sys.stdin:
    scope.pop("result", None)
    try:
        exec(compile(json.loads(line), "<snippet>", "exec"), scope)
        answer = {"value": scope.get("result")}
    except SystemExit:
        raise  # an ordinary exit (a forked child's too), with the exit hooks
    except BaseException:
        answer = {"error": traceback.format_exc()}
    answers.write(json.dumps(answer, default=repr) + "\n")
    answers.flush()
"""


class Interpreter:
    """A fresh interpreter that runs snippets of test code on request.

    Its standard output and standard error go to files in `folder`; `cwd`
    (the folder by default) is where it runs; `path` entries come before
    the checkout on its module path; `env` is laid over this process's
    environment.
    """

    def __init__(self, folder, prelude="", *, cwd=None, path=(), env=None):
        folder = pathlib.Path(folder)
        folder.mkdir(parents=True, exist_ok=True)
        self._stdout_path = folder / "interpreter-stdout.txt"
        self._stderr_path = folder / "interpreter-stderr.txt"
        read_end, write_end = os.pipe()
        with open(self._stdout_path, "w") as stdout, open(self._stderr_path, "w") as stderr:
            self.proc = subprocess.Popen(
                [sys.executable, "-c", DRIVER, str(write_end), *map(str, path), str(ROOT)],
                stdin=subprocess.PIPE,
                stdout=stdout,
                stderr=stderr,
                pass_fds=(write_end,),
                cwd=folder if cwd is None else cwd,
                env=child_env(**(env or {})),
                text=True,
            )
        os.close(write_end)
        self._answers = read_end
        self._pending = b""
        self.returncode = None
        try:
            if prelude:
                self.run(prelude)
        except BaseException:
            self.close()
            raise

    def output(self):
        """Everything the interpreter wrote to its standard output so far."""
        return self._stdout_path.read_text()

    def errors(self):
        """Everything the interpreter wrote to its standard error so far."""
        return self._stderr_path.read_text()

    def _both(self):
        return f"--- stdout\n{self.output()[-4000:]}\n--- stderr\n{self.errors()[-4000:]}"

    def _read_answer(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self._pending:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self._answers], [], [], max(left, 0))
            if not ready:
                pytest.fail(f"no answer within {timeout} s\n{self._both()}")
            chunk = os.read(self._answers, 65536)
            if not chunk:
                pytest.fail(f"interpreter exited {self.proc.wait(EXIT_TIMEOUT)}\n{self._both()}")
            self._pending += chunk
        line, self._pending = self._pending.split(b"\n", 1)
        return json.loads(line)

    def run(self, code, timeout=ANSWER_TIMEOUT):
        """Run ``code``; return the value it left in ``result``, passed through JSON.

        A snippet that raises fails the test with its traceback.
        """
        self.proc.stdin.write(json.dumps(textwrap.dedent(code)) + "\n")
        self.proc.stdin.flush()
        answer = self._read_answer(timeout)
        if "error" in answer:
            pytest.fail(answer["error"] + "\n" + self._both())
        return answer["value"]

    def close(self, timeout=EXIT_TIMEOUT):
        """End the interpreter as its input ends; its exit status.

        One that does not exit within ``timeout`` is killed (a negative
        status).  Closing again returns the same status.
        """
        if self.returncode is not None:
            return self.returncode
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=EXIT_TIMEOUT)
        os.close(self._answers)
        self.returncode = self.proc.returncode
        return self.returncode


def kept_for_the_module(tmp_path_factory, name, prelude="", **options):
    """An interpreter for the whole test module, closed after its last test."""
    interpreter = Interpreter(tmp_path_factory.mktemp(name), prelude, **options)
    try:
        yield interpreter
    finally:
        interpreter.close()


def run_checked(args, *, cwd=None, env=None, timeout=120):
    """Run a child whose exit status is the whole answer; the completed process.

    For what only an exit status and the child's own output can show, as a
    process that must end by itself.
    """
    return subprocess.run(args, cwd=cwd, env=child_env(**(env or {})), capture_output=True,
                          text=True, timeout=timeout)


def self_signed_certificate(key, common_name, *extensions):
    """A certificate of `key` for `common_name`, signed by that key, valid
    from a day ago to a day ahead; `extensions` are (extension, critical)
    pairs."""
    import datetime

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes
    from cryptography.x509.oid import NameOID

    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
               .public_key(key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(days=1))
               .not_valid_after(now + datetime.timedelta(days=1)))
    for extension, critical in extensions:
        builder = builder.add_extension(extension, critical=critical)
    return builder.sign(key, hashes.SHA256())


class Recording:
    """Streams that stand in for sys.stdout and sys.stderr: one log, in
    order, of every write and flush on any of them.

    Entries are ``(name, "write", text)`` and ``(name, "flush")``.
    ``on_write`` is called with each text written, after it is logged.
    """

    def __init__(self, on_write=None):
        self.log = []
        self.changed = threading.Condition()
        self.on_write = on_write

    def stream(self, name):
        return RecordingStream(self, name)

    def _add(self, entry):
        with self.changed:
            self.log.append(entry)
            self.changed.notify_all()

    def wait_for(self, predicate, timeout):
        """Whether ``predicate()`` held within ``timeout`` seconds; checked as the log grows."""
        with self.changed:
            return self.changed.wait_for(predicate, timeout)

    def written(self, name=None):
        """The texts written so far (to stream ``name`` only, when given), joined."""
        with self.changed:
            return "".join(e[2] for e in self.log
                           if e[1] == "write" and (name is None or e[0] == name))


class RecordingStream:
    """One stream of a `Recording`."""

    def __init__(self, recording, name):
        self._recording = recording
        self.name = name

    def write(self, text):
        self._recording._add((self.name, "write", text))
        if self._recording.on_write:
            self._recording.on_write(text)
        return len(text)

    def flush(self):
        self._recording._add((self.name, "flush"))
