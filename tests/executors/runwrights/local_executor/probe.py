"""Runs executor requests inside a test interpreter and reports, as plain data,
what came back and what the run left behind in the process.

Imported only by the interpreters that the fixtures of this folder start, so
that every setting (terminal shell, no shell, kernel shell) is probed the same
way.
"""
import logging
import sys

from IPython import get_ipython

from tarvel_core.common.info import APP_NAME
from tarvel_core.executors.runwrights.local_executor import executor
from tarvel_core.misc.models import TarvelExecutionRequestModel

# A cell whose run's capture manager refuses its tear-down: the manager's
# unwrap removes capture and then fails, so the tear-down cell fails with
# capture gone.
TEAR_DOWN_REFUSED = """
a = 2
def _refusing_unwrap(unwrap=_tarvel_capture_manager.unwrap_methods):
    unwrap()
    raise RuntimeError("tear-down refused")
_tarvel_capture_manager.unwrap_methods = _refusing_unwrap
"""

# A cell that makes the next cell of the shell (the tear-down cell) meet a
# keyboard interrupt before it runs, as a notebook's "Interrupt kernel" can.
INTERRUPT_IN_TEAR_DOWN = """
def _interrupt(lines):
    if lines and lines[0].startswith("_tarvel_capture_manager.unwrap_methods()"):
        get_ipython().input_transformers_post.remove(_interrupt)
        raise KeyboardInterrupt
    return lines
get_ipython().input_transformers_post.append(_interrupt)
x = 1
"""

GENERATED = ("_tarvel_capture_manager", "_tarvel_captured", "TarvelCaptureManager")


def capture_logger():
    return logging.getLogger(f"{APP_NAME}.TarvelCaptureManager")


def patched_operations():
    """The process-wide operations that capture replaces, as they stand now."""
    return {
        "stdout.write": sys.stdout.write,
        "stderr.write": sys.stderr.write,
        "logger.info": capture_logger().info,
    }


class HostLog:
    """Records what the executor does with the private kernel hosts it opens."""

    def __init__(self):
        self.events = []
        log = self

        class RecordingKernel(executor.TarvelIPythonKernel):
            def open(self, *args, **kwargs):
                log.events.append(("open", args, kwargs))
                return super().open(*args, **kwargs)

            def close(self):
                log.events.append(("close",))
                return super().close()

        self.kernel_class = RecordingKernel

    def __enter__(self):
        self._saved = executor.TarvelIPythonKernel
        executor.TarvelIPythonKernel = self.kernel_class
        return self

    def __exit__(self, *exc):
        executor.TarvelIPythonKernel = self._saved


def describe_namespace(before, after):
    """How the namespace after a run differs from the one before it."""
    changed = sorted(k for k in before if k in after and after[k] is not before[k])
    return {
        "missing": sorted(set(before) - set(after)),
        "extra": sorted(set(after) - set(before)),
        "rebound": changed,
    }


def describe(response):
    result = response.result
    captured = result.captured
    return {
        "status": int(response.status),
        "message": response.message,
        "fields_set": sorted(result.model_fields_set),
        "exception_msg": result.exception_msg,
        "module_statements": result.module_statements,
        "non_module_outputs": None
        if result.non_module_outputs is None
        else {k: repr(v) for k, v in result.non_module_outputs.items()},
        "last_output": repr(result.last_output),
        "captured": None
        if captured is None
        else [item.model_dump(exclude_defaults=True) for item in captured],
        "summary": None if result.outputs_summary is None else result.outputs_summary.model_dump(),
    }


def request(cell_code, **fields):
    return TarvelExecutionRequestModel(cell_code=cell_code, **fields)


def run(cell_code, *, identifier="cid", name="comp", execute=None, **fields):
    """Execute one request; report the answer and what the run left behind.

    ``execute`` holds the keywords of ``execute`` besides the request.
    """
    shell = get_ipython()
    before = dict(shell.user_ns) if shell is not None else {}
    hidden_before = dict(shell.user_ns_hidden) if shell is not None else {}
    operations_before = patched_operations()
    runwright = executor.TarvelRunwright(identifier=identifier, name=name)
    response = runwright.execute(request(cell_code, **fields), **(execute or {}))
    report = describe(response)
    report["response"] = response
    report["shell"] = shell
    if shell is not None:
        report["namespace"] = describe_namespace(before, shell.user_ns)
        report["hidden_unchanged"] = shell.user_ns_hidden == hidden_before
        report["generated_left"] = [n for n in GENERATED if n in shell.user_ns]
    report["capture_removed"] = patched_operations() == operations_before
    return report


def plain(report):
    """The JSON-friendly part of a report."""
    return {k: v for k, v in report.items() if k not in ("response", "shell")}


def process_state(shell):
    """What a run must leave in the process as it found it."""
    hook = shell.displayhook
    return {
        "operations": patched_operations(),
        "shell": get_ipython(),
        "__main__": sys.modules["__main__"],
        "_": shell.user_ns.get("_"),
        "hook unders": (hook._, hook.__, hook.___),
        "hook exec_result": hook.exec_result,
        "Out": dict(shell.user_ns["Out"]),
        "output reprs": dict(shell.history_manager.output_hist_reprs),
        "execution_count": shell.execution_count,
        "call_pdb": shell.call_pdb,
        "xmode": shell.InteractiveTB.mode,
        # The shell notes every cell's text for its crash report: left out.
        "shell attributes": sorted(set(vars(shell)) - {"_last_input_line"}),
        "hook attributes": sorted(vars(hook)),
        "namespace": dict(shell.user_ns),
        "hidden": dict(shell.user_ns_hidden),
    }


IDENTITY = ("shell", "__main__", "_", "hook exec_result")


def changed(before, after):
    """The parts of ``process_state`` that a run changed."""
    differ = []
    for key, old in before.items():
        new = after[key]
        if key == "namespace":
            same = describe_namespace(old, new) == {"missing": [], "extra": [], "rebound": []}
        elif key == "hook unders":
            same = all(a is b for a, b in zip(old, new))
        elif key in IDENTITY:
            same = new is old
        else:
            same = new == old
        if not same:
            differ.append(key)
    return differ
