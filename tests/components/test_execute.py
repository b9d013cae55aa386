"""Synchronous runs of a component in a terminal shell and in a process
without a shell: what they return, show, push and leave behind."""
import re

import pytest

from tarvel_core.misc import TarvelStepmark
from tarvel_core.misc.models import TarvelCacheModel, TarvelComponentOutputsSummaryModel

HEAD = "\x1b[0;31mTarvelPipelineError\x1b[0m: "
SETTINGS = ["terminal", "no_shell"]


@pytest.fixture(params=SETTINGS)
def interpreter(request):
    return request.getfixturevalue(request.param)


def run(interpreter, code, **kwargs):
    args = ", ".join(f"{k}={v!r}" for k, v in kwargs.items())
    return interpreter.run(f"result = notelet_probe.run_sync({code!r}, {args})")


class TestRoad:
    def test_a_single_expression(self, interpreter):
        got = run(interpreter, "1 + 1")
        assert got["status"] == "successful" and got["returned"] == "2"
        assert (got["inputs"], got["imports"]) == ([], [])
        # The representation, no line break added (a terminal shell's own
        # display hook may have shown the cell's result before).
        assert re.fullmatch(r"(Out\[\d+\]: 2\n)?2", got["stdout"])
        assert got["stderr"] == ""

    def test_inputs_statements_and_pushed_outputs(self, interpreter, request):
        tag = request.node.callspec.id.replace("-", "_")
        got = run(
            interpreter,
            f"import json\nmean_{tag} = statistics.mean(values) + offset\n"
            f"print('mean', mean_{tag})\nmean_{tag}",
            identifier="c2",
            module_statements={"statistics": '__import__("importlib").import_module("statistics")',
                               "os.path": '__import__("os.path", fromlist=["path"])'},
            non_module_inputs={"values": [1, 2, 3]},
            parameters={"offset": 10},
            watch=[f"mean_{tag}", "json", "statistics", "offset"],
        )
        assert got["status"] == "successful" and got["returned"] == "12"
        assert got["inputs"] == ["values"]
        assert got["imports"] == [
            'statistics = __import__("importlib").import_module("statistics")',
            '__import__("os.path", fromlist=["path"])',
        ]
        assert "mean 12" in got["stdout"] and got["stdout"].endswith("12")
        assert got["outputs"] == sorted(["json", "statistics", "values", f"mean_{tag}"])
        if request.node.callspec.id == "terminal":
            # Outputs land in the shell's namespace, modules as modules;
            # parameters are no outputs.
            assert got["pushed"] == {f"mean_{tag}": "int", "json": "module",
                                     "statistics": "module"}
        else:
            assert got["pushed"] == {}

    @pytest.mark.parametrize("send_to_front", [True, False])
    def test_a_failing_cell(self, interpreter, send_to_front):
        got = run(interpreter, "failing_value = 1\n1 / 0", send_to_front=send_to_front,
                  watch=["failing_value"])
        assert got["status"] == "failed" and got["returned"] == "None"
        assert got["pushed"] == {} and got["outputs"] == []
        lines = got["exception_msg"]
        assert any("ZeroDivisionError" in line for line in lines)
        if send_to_front:
            assert got["stderr"].count("\n".join(lines)) == 1
        else:
            assert got["stderr"] == "" and got["stdout"] == ""

    def test_bad_inputs_change_nothing(self, interpreter):
        got = interpreter.run("""
            comp = notelet_probe.component("1")
            result = []
            for kwargs in ({"module_statements": []}, {"non_module_inputs": "x"},
                           {"parameters": 3}):
                try:
                    comp.execute(**kwargs)
                except TypeError as exc:
                    result.append((str(exc), comp.status.value))
        """)
        assert [status for _, status in got] == ["invalid"] * 3
        for (message, _), arg in zip(got, ["module_statements", "non_module_inputs", "parameters"]):
            assert f"argument '{arg}'" in message

    def test_a_machinery_failure_ends_the_run(self, interpreter):
        got = interpreter.run("result = notelet_probe.machinery_failure()")
        assert got["raised"] == "ValidationError"
        assert got["status"] == "failed"
        assert got["exception_msg"][1].startswith("\x1b[0;31mValidationError\x1b[0m")


def test_a_refused_ping_ends_failed_without_waiting(no_shell):
    got = no_shell.run("""
        import time
        from tarvel_core.misc.models import (TarvelComponentMetadataModel as Meta,
                                             TarvelComponentRemoteConfigModel as Remote)
        comp = notelet_probe.component("1 + 1", "r1", "far")
        comp.metadata = Meta(remoteExecution=Remote(backend="redis://127.0.0.1:9/0",
                                                    broker="redis://127.0.0.1:9/0"))
        started = time.monotonic()
        returned = comp.execute()
        result = {"returned": returned, "seconds": time.monotonic() - started,
                  **notelet_probe.state(comp)}
    """)
    assert got["returned"] is None and got["status"] == "failed"
    assert got["seconds"] < 20
    assert got["exception_msg"][3].startswith(
        HEAD + "An error occurred creating TarvelRemoteRunwright: ")


class TestOutputs:
    def load(self, comp, statements, objects):
        comp.load_memory_cache(TarvelCacheModel(
            module_statements=statements, non_module_outputs=objects, last_output=None,
            captured=[], outputs_summary=TarvelComponentOutputsSummaryModel()))

    def test_modules_come_back_and_objects_win(self, make_component):
        import os.path

        comp = make_component()
        self.load(comp, {"path": '__import__("os.path", fromlist=["path"])',
                         "shadowed": '__import__("importlib").import_module("json")'},
                  {"shadowed": 7, "x": [1]})
        outputs = comp.outputs
        assert outputs == {"path": os.path, "shadowed": 7, "x": [1]}
        assert list(outputs) == ["path", "shadowed", "x"]
        assert comp.outputs is not outputs

    def test_no_outputs(self, make_component):
        comp = make_component()
        self.load(comp, {}, {})
        assert comp.outputs is None

    @pytest.mark.parametrize("status", [TarvelStepmark.RUNNING, TarvelStepmark.FAILED,
                                        TarvelStepmark.INVALID])
    def test_hidden_while_not_successful(self, make_component, status):
        comp = make_component()
        self.load(comp, {}, {"x": 1})
        comp._status = status
        assert comp.outputs is None


def test_text_is_shown_as_its_representation(no_shell):
    got = run(no_shell, "'abc'")
    assert got["stdout"] == "'abc'" and got["returned"] == "'abc'"


class TestDisplayGates:
    """Nothing is shown for a status whose results are not current."""

    def test_nothing_to_show(self, make_component, capsys):
        from tarvel_core.misc.models import TarvelCapturedModel

        comp = make_component()
        comp.load_memory_cache(TarvelCacheModel(
            module_statements={}, non_module_outputs={}, last_output="held",
            captured=[TarvelCapturedModel(type="stream", name="stdout", text="held")],
            outputs_summary=TarvelComponentOutputsSummaryModel()))
        for status in (TarvelStepmark.INVALID, TarvelStepmark.RUNNING):
            comp._status = status
            comp.show_captured()
            comp.show_last_output()
            comp.show_exception_msg()
        comp._status = TarvelStepmark.SUCCESSFUL
        comp.show_exception_msg()  # not FAILED: no lines to show
        assert capsys.readouterr() == ("", "")
