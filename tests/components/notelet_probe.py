"""Component runs as the tests observe them, importable in any interpreter
the tests start (a terminal shell, a process without a shell, a Jupyter
kernel), so that failures there show assertion detail.
"""
import os
import pathlib
import time

from IPython.core.interactiveshell import InteractiveShell

from tarvel_core.components import TarvelComponentNotelet
from tarvel_core.misc import TarvelStepmark
from tarvel_core.misc.models import TarvelComponentModel

WAIT = 30  # seconds: the bound of every wait in a cell or a worker


def component(code, identifier="c1", name="comp"):
    return TarvelComponentNotelet(component=TarvelComponentModel(id=identifier, name=name, code=code))


def forget_inherited_shell():
    """Pool initialiser of a worker forked from a kernel: the kernel's shell
    came along with the fork but its sockets and threads did not, so the
    worker must count as a process without a shell of its own."""
    InteractiveShell.clear_instance()


def wait_for_file(path, timeout=WAIT):
    """Bounded wait, used inside cells, for a file another party creates."""
    deadline = time.monotonic() + timeout
    path = pathlib.Path(path)
    while not path.exists():
        if time.monotonic() > deadline:
            raise TimeoutError(f"{path} did not appear within {timeout} s")
        time.sleep(0.01)


def rendezvous(folder, mine, theirs, timeout=WAIT):
    """Announce `mine`, then wait for `theirs`: only runs that overlap in
    time both get past this point."""
    pathlib.Path(folder, mine).touch()
    wait_for_file(os.path.join(folder, theirs), timeout)
    return mine


def state(comp):
    """What a component shows of itself, as plain data."""
    return {
        "status": comp.status.value,
        "last_output": repr(comp.last_output),
        "exception_msg": comp.exception_msg,
        "outputs": sorted(comp.outputs or {}),
        "inputs": comp.in_and_out.inputs,
        "imports": comp.in_and_out.imports,
    }


def is_running(comp):
    return comp.status == TarvelStepmark.RUNNING


def run_sync(code, watch=(), identifier="c1", name="comp", **kwargs):
    """Execute a component here; report its state, what it wrote, and which
    of the `watch` names the shell's namespace holds afterwards (by type)."""
    import contextlib
    import io

    from IPython import get_ipython

    comp = component(code, identifier, name)
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        value = comp.execute(**kwargs)
    shell = get_ipython()
    user_ns = shell.user_ns if shell is not None else {}
    return {
        **state(comp),
        "returned": repr(value),
        "stdout": out.getvalue(),
        "stderr": err.getvalue(),
        "pushed": {n: type(user_ns[n]).__name__ for n in watch if n in user_ns},
    }


def machinery_failure():
    """A component whose run fails in the machinery, not in its cell: a
    code that is not text cannot become a request."""
    comp = TarvelComponentNotelet(component=TarvelComponentModel.model_construct(
        id="m1", name="broken", code=5, metadata=None))
    try:
        comp.execute(send_to_front=False)
    except Exception as exc:  # the test reports what left execute
        raised = type(exc).__name__
    else:
        raised = None
    return {"raised": raised, **state(comp)}
