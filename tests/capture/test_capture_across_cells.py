"""Capture that spans cells: set up in one cell, the user's cells, torn down
in another, as the executor runs a component.

IPython 9.1 and later save each standard stream's write when a cell starts
and put it back when the cell ends, which takes off a capture installed by an
earlier cell; the capture puts its writes back at the start of each cell.
Each case runs in a terminal shell (cells through run_cell) and in a real
kernel (cells through jupyter_client), with whichever IPython is installed.
"""
import textwrap

import pytest


IMPORTS = """
import io, sys
from tarvel_core.capture import TarvelCaptureManager
"""

# What the streams and the shell's pre_execute callbacks look like from
# inside a cell, whatever the shell's own per-cell write wrapping.
DESCRIBE = '''
def _unwrapped(write):
    # IPython >= 9.1: the cell's own write wraps the one in place when the
    # cell began.
    while getattr(write, "__qualname__", "").endswith("_tee.<locals>.write"):
        cells = dict(zip(write.__code__.co_freevars, write.__closure__))
        write = cells["original_write"].cell_contents
    return write

def describe():
    return {
        "stdout": _unwrapped(sys.stdout.write),
        "stderr": _unwrapped(sys.stderr.write),
        "pre_execute": list(get_ipython().events.callbacks["pre_execute"]),
        "info": TarvelCaptureManager().logger.info,
    }
'''

SETUP_A = """
a_out = []
a = TarvelCaptureManager({"component_id": "a"})
a.wrap_methods(outputs=a_out, send_to_front=SEND_A, verbose=False)
"""
SETUP_B = """
b_out = []
b = TarvelCaptureManager({"component_id": "b"})
b.wrap_methods(outputs=b_out, send_to_front=True, verbose=False)
"""

# name: (cells, texts captured by a, texts captured by b, text shown)
RUNS = {
    "one manager, held back": (
        [SETUP_A.replace("SEND_A", "False"), "print('one')", "print('two', file=sys.stderr)", "a.unwrap_methods()"],
        [("stdout", "one\n"), ("stderr", "two\n")],
        None,
        "",
    ),
    "one manager, shown": (
        [SETUP_A.replace("SEND_A", "True"), "print('one')", "a.unwrap_methods()"],
        [("stdout", "one\n")],
        None,
        "one\n",
    ),
    "nested across cells": (
        [
            SETUP_A.replace("SEND_A", "False"),
            "print('one')",
            SETUP_B,
            "print('two')",
            "b.unwrap_methods()",
            "print('three')",
            "a.unwrap_methods()",
        ],
        # b forwards into a: a sees all three, in order.
        [("stdout", "one\ntwo\nthree\n")],
        [("stdout", "two\n")],
        "",
    ),
}


def texts(records):
    """The stream texts of the records, consecutive texts of one stream
    joined: how many records hold them is the capture's own affair (in a
    kernel, displays a nested manager forwards come between them)."""
    joined = []
    for r in records:
        if r["type"] != "stream":
            continue
        if joined and joined[-1][0] == r["name"]:
            joined[-1] = (r["name"], joined[-1][1] + r["text"])
        else:
            joined.append((r["name"], r["text"]))
    return joined


TERMINAL_DRIVER = """
shell.run_cell({imports!r} + {describe!r}, store_history=True)
before = shell.user_ns["describe"]()
for cell in {cells!r}:
    outcome = shell.run_cell(cell, store_history=True)
    assert outcome.success, (cell, outcome.error_in_exec)
check = shell.run_cell("after = describe(); print('after')", store_history=True)
assert check.success
after = shell.user_ns["after"]
for key in before:
    assert after[key] == before[key], (key, before[key], after[key])
ns = shell.user_ns
dump = lambda items: [item.model_dump(exclude_defaults=True) for item in items]
report = {{"a": dump(ns["a_out"]), "b": dump(ns["b_out"]) if "b_out" in ns else None}}
# IPython >= 9 records each cell's output by its number.
history = getattr(shell.history_manager, "outputs", None)
if history is not None:
    report["history"] = {{n: "".join("".join(o.bundle["stream"]) for o in outs) for n, outs in history.items()}}
result = report
"""


@pytest.mark.parametrize("cells, in_a, in_b, shown", RUNS.values(), ids=RUNS.keys())
def test_capture_across_cells_in_a_terminal_shell(tmp_path, fresh_interpreter, cells, in_a, in_b,
                                                  shown):
    code = "import sys\n" + TERMINAL_DRIVER.format(imports=IMPORTS, describe=DESCRIBE, cells=cells)
    terminal = fresh_interpreter(terminal=True, cwd=tmp_path)
    report = terminal.run(code)
    assert terminal.close() == 0, terminal.errors()
    before = terminal.output()
    assert texts(report["a"]) == in_a
    assert (report["b"] and texts(report["b"])) == in_b
    assert before == shown + "after\n", "only what the capture forwards, then the cell after it"
    if "history" in report:
        # Numbered from 1: the imports cell, then the cells of the run, then the check.
        expected = {str(len(cells) + 2): "after\n"}
        if shown:
            expected[str(cells.index("print('one')") + 2)] = shown
        assert report["history"] == expected, "forwarded output filed under another cell"


@pytest.mark.parametrize("cells, in_a, in_b, shown", RUNS.values(), ids=RUNS.keys())
def test_capture_across_cells_in_a_kernel(jupyter_kernel, cells, in_a, in_b, shown):
    jupyter_kernel.run_ok(IMPORTS + DESCRIBE + "\nbefore = describe()")
    seen = []
    for cell in cells:
        for msg in jupyter_kernel.run_ok(textwrap.dedent(cell)):
            if msg["msg_type"] == "stream":
                seen.append(msg["content"]["text"])
    assert "".join(seen) == shown, "held-back output reached the front end"
    messages = jupyter_kernel.run_ok(
        """
        after = describe()
        for key in before:
            assert after[key] == before[key], (key, before[key], after[key])
        print('after')
        """
    )
    assert [m["content"]["text"] for m in messages if m["msg_type"] == "stream"] == ["after\n"]
    # In a kernel shell, what b forwards also reaches a as display data; the
    # stream records are compared here.
    captured = jupyter_kernel.value(
        "[[r.model_dump() for r in a_out], [r.model_dump() for r in b_out] if 'b_out' in dir() else None]"
    )
    assert texts(captured[0]) == in_a
    assert (captured[1] and texts(captured[1])) == in_b


def test_writes_go_back_only_on_the_streams_still_in_place(tmp_path, fresh_interpreter):
    # A cell that points sys.stdout at its own file: later cells print into
    # that file untouched, and the capture keeps sys.stderr.
    code = "import sys\n" + textwrap.dedent(
        f"""
        import io
        shell.run_cell({IMPORTS!r}, store_history=True)
        cells = [
            "captured = []\\nm = TarvelCaptureManager()\\nm.wrap_methods(captured, False, False)",
            "real = sys.stdout\\nsys.stdout = own = io.StringIO()",
            "print('into the file')\\nprint('held', file=sys.stderr)",
            "sys.stdout = real",
            "m.unwrap_methods()",
        ]
        for cell in cells:
            assert shell.run_cell(cell, store_history=True).success, cell
        ns = shell.user_ns
        own = ns["own"]
        assert own.write == io.StringIO.write.__get__(own), "a write was put on the cell's own file"
        assert ns["own"].getvalue() == "into the file\\n"
        assert [(r.name, r.text) for r in ns["captured"]] == [("stderr", "held\\n")]
        owners = [getattr(f, "__self__", None) for f in shell.events.callbacks["pre_execute"]]
        assert not any(owner is ns["m"] for owner in owners), "the callback stayed registered"
        """
    )
    fresh_interpreter(terminal=True, cwd=tmp_path).run(code)


def test_an_interrupt_in_the_last_unwrap_still_removes_the_capture(tmp_path, fresh_interpreter):
    # The interrupt lands where the removal calls back into the shell (its
    # event manager): the streams are already back, and the callback left
    # registered removes itself when the next cell starts.
    code = "import sys\n" + textwrap.dedent(
        f"""
        shell.run_cell({IMPORTS!r}, store_history=True)
        before = (sys.stdout.write, sys.stderr.write, list(shell.events.callbacks["pre_execute"]))
        for cell in ["captured = []\\nm = TarvelCaptureManager()\\nm.wrap_methods(captured, False, False)",
                     "print('held')"]:
            assert shell.run_cell(cell, store_history=True).success, cell
        events = shell.events
        def interrupted(*args, **kwargs):
            del events.unregister
            raise KeyboardInterrupt
        events.unregister = interrupted
        result = shell.run_cell("m.unwrap_methods()", store_history=True)
        assert isinstance(result.error_in_exec, KeyboardInterrupt), result.error_in_exec
        assert "unregister" not in vars(events), "the interrupt did not land in the removal"
        assert (sys.stdout.write, sys.stderr.write) == before[:2], "capture stayed installed"
        assert shell.run_cell("print('after')", store_history=True).success
        assert list(shell.events.callbacks["pre_execute"]) == before[2], "the callback stayed registered"
        assert [r.text for r in shell.user_ns["captured"]] == ["held\\n"]
        """
    )
    terminal = fresh_interpreter(terminal=True, cwd=tmp_path)
    terminal.run(code)
    assert terminal.close() == 0, terminal.errors()
    assert terminal.output().endswith("after\n"), "the traceback of the interrupt, then the next cell"
