"""A component run in a running terminal IPython shell: the main road, the
four failure exits, the namespace put back after every answer, and bad input.
"""
import re

import pytest

COLOUR = re.compile(r"\x1b\[[0-9;]*m")
OWNER_CELL = "a = 1\nb = 'owner'\nsaved_list = [1, 2]"


@pytest.fixture
def shell(terminal):
    """The module's terminal shell, holding the owner's variables of OWNER_CELL."""
    terminal.run(
        f"""
        shell.run_cell({OWNER_CELL!r}, store_history=False)
        result = None
        """
    )
    return terminal


def run(shell, cell, **fields):
    return shell.run(f"result = probe.plain(probe.run({cell!r}, **{fields!r}))")


def assert_namespace_restored(report):
    assert report["namespace"] == {"missing": [], "extra": [], "rebound": []}
    assert report["hidden_unchanged"]
    assert report["generated_left"] == []
    assert report["capture_removed"]


def test_main_road_answers_ok_with_the_harvest_and_restores_the_namespace(shell):
    report = run(shell, "a = 'rebound'\nc = a * 2\nprint('hello')\nc")
    assert report["status"] == 200
    assert report["message"] is None
    assert report["exception_msg"] is None
    # The owner's names were out of reach: only what the cell bound comes back.
    assert report["non_module_outputs"] == {"a": "'rebound'", "c": "'reboundrebound'"}
    assert report["last_output"] == "'reboundrebound'"
    assert report["captured"][:1] == [{"type": "stream", "name": "stdout", "text": "hello\n"}]
    assert_namespace_restored(report)
    assert shell.run("result = [shell.user_ns[n] for n in ('a', 'b', 'saved_list')]") == [
        1, "owner", [1, 2]
    ]


def test_the_cell_sees_only_housekeeping_names_and_its_inputs(shell):
    report = run(
        shell,
        "seen = sorted(n for n in dir() if not n.startswith('_'))",
        non_module_inputs={"x": 1},
    )
    assert report["status"] == 200
    assert report["non_module_outputs"]["seen"] == repr(
        # Keep-list names, the input, and the class the set-up cell imported.
        sorted(["In", "Out", "exit", "get_ipython", "open", "quit", "x", "TarvelCaptureManager"])
    )
    assert_namespace_restored(report)


@pytest.mark.parametrize(
    "module_statements, expected",
    [
        (None, "[]"),
        ({}, "[]"),
        # A name is bound by "name = statement"; a dotted path runs bare, after it.
        ({"np": "__import__('json')", "a.b": "order = [np.__name__]"}, "['json']"),
    ],
    ids=["none", "empty", "name-then-dotted-path"],
)
def test_replay_cell_runs_the_parents_statements_in_order(shell, module_statements, expected):
    report = run(
        shell,
        "got = globals().get('order', [])",
        module_statements=module_statements,
    )
    assert report["status"] == 200
    assert report["non_module_outputs"]["got"] == expected
    assert_namespace_restored(report)


@pytest.mark.parametrize(
    "fields, seen",
    [
        ({"non_module_inputs": {"v": "input"}}, "input"),
        ({"non_module_inputs": {"v": "input"}, "parameters": {"v": "parameter"}}, "parameter"),
        (
            {
                "non_module_inputs": {"v": "input"},
                "parameters": {"v": "parameter"},
                "credentials": {"v": "credential"},
            },
            "credential",
        ),
    ],
    ids=["input", "parameter-over-input", "credential-over-all"],
)
def test_credentials_win_over_parameters_over_inputs(shell, fields, seen):
    report = run(shell, "seen = v", **fields)
    assert report["non_module_outputs"]["seen"] == repr(seen)
    assert_namespace_restored(report)


def test_setup_cell_carries_the_exact_id_and_the_flags_in_order(shell):
    identifier = 'id "with" a \\ backslash\nand a line break'
    report = shell.run(
        f"""
        r = probe.run(
            "meta = _tarvel_capture_manager.metadata\\n"
            "flags = (_tarvel_capture_manager.send_to_front, _tarvel_capture_manager.verbose)",
            identifier={identifier!r},
            execute={{"send_to_front": False, "verbose": True}},
        )
        out = r["response"].result.non_module_outputs
        result = [r["status"], out["meta"], list(out["flags"])]
        """
    )
    assert report == [200, {"component_id": identifier}, [False, True]]


FAILURES = {
    "replay": dict(
        cell="x = 1",
        fields={"module_statements": {"m": "undefined_in_replay"}},
        error="NameError",
    ),
    # A parameter that takes the builtins away leaves the set-up cell no import.
    "set-up": dict(cell="x = 1", fields={"parameters": {"__builtins__": {}}}, error="ImportError"),
    "cell": dict(cell="a = 'changed'\nprint('lost')\n1 / 0", error="ZeroDivisionError"),
    "tear-down": dict(cell_expr="probe.TEAR_DOWN_REFUSED", error="RuntimeError: tear-down refused"),
    "usage-error": dict(cell="%no_such_magic", error="UsageError"),
    "syntax-error": dict(cell="def (", error="SyntaxError"),
}


def cell_source(case_fields):
    """The cell of a table entry as source text for the interpreter."""
    return case_fields.get("cell_expr") or repr(case_fields["cell"])


@pytest.mark.parametrize("case", list(FAILURES), ids=list(FAILURES))
def test_failure_exits_answer_500_with_the_traceback_and_restore(shell, case):
    case_fields = FAILURES[case]
    snippet = f"""
        import sys
        r = probe.run({cell_source(case_fields)}, execute={case_fields.get('execute', {})!r}, **{case_fields.get('fields', {})!r})
        lines = r["exception_msg"]
        rendered = r["shell"].InteractiveTB.stb2text(lines)
        result = dict(probe.plain(r), rendered=rendered)
    """
    report = shell.run(snippet)
    assert report["status"] == 500
    assert report["fields_set"] == ["exception_msg"]
    assert report["captured"] is None and report["non_module_outputs"] is None
    # A terminal shell keeps no traceback lines: they are rendered from the
    # failed cell's exception, so the user still sees why it failed.
    assert report["exception_msg"], "a failure must carry error lines"
    assert case_fields["error"] in COLOUR.sub("", "".join(report["exception_msg"]))
    assert report["message"] == report["rendered"]
    assert_namespace_restored(report)


def test_usage_error_lines_are_the_shells_own_message(shell):
    report = run(shell, "%no_such_magic")
    assert report["exception_msg"] == ["UsageError: Line magic function `%no_such_magic` not found."]


@pytest.mark.parametrize("verbose", [False, True])
def test_verbose_failure_log_is_free_of_colour_escapes(shell, verbose):
    report = shell.run(
        f"""
        import io, sys
        saved_stderr, sys.stderr = sys.stderr, io.StringIO()
        try:
            r = probe.run("1 / 0", execute={{"verbose": {verbose}}})
        finally:
            log, sys.stderr = sys.stderr.getvalue(), saved_stderr
        result = dict(probe.plain(r), log=log)
        """
    )
    assert report["status"] == 500
    assert "\x1b[" in report["message"]
    log_lines = [line for line in report["log"].splitlines() if line.startswith("[ComponentID=cid] ")]
    if not verbose:
        assert log_lines == []
        return
    # The failure-log cell logs the traceback with its colour escapes gone.
    logged = "\n".join(line[len("[ComponentID=cid] "):] for line in log_lines)
    assert "ZeroDivisionError: division by zero" in logged
    assert_namespace_restored(report)


BAD_INPUT = [
    ({"display_sub_port": True}, {}, "argument 'display_sub_port' must be int or None, not bool"),
    ({"display_sub_port": "8000"}, {}, "argument 'display_sub_port' must be int or None, not str"),
    ({}, {"cell_code": 5}, "request.cell_code must be str or None, not int"),
    ({}, {"module_statements": [("np", "x")]}, "request.module_statements must be dict or None, not list"),
    ({}, {"non_module_inputs": "x"}, "request.non_module_inputs must be dict or None, not str"),
    ({}, {"parameters": "OrderedDict"}, "request.parameters must be dict or None, not collections.OrderedDict"),
    ({}, {"credentials": 1}, "request.credentials must be dict or None, not int"),
]


@pytest.mark.parametrize("execute, fields, message", BAD_INPUT)
def test_bad_input_raises_a_type_error_and_touches_nothing(shell, execute, fields, message):
    report = shell.run(
        f"""
        import collections
        fields = {fields!r}
        if fields.get("parameters") == "OrderedDict":
            fields["parameters"] = collections.OrderedDict(x=1)
        before = dict(shell.user_ns)
        request = probe.TarvelExecutionRequestModel.model_construct(
            **{{"cell_code": "a = 99", **fields}})
        runwright = probe.executor.TarvelRunwright(identifier="cid", name="comp")
        try:
            runwright.execute(request, **{execute!r})
        except TypeError as exc:
            error = str(exc)
        else:
            error = None
        result = dict(error=error, namespace=probe.describe_namespace(before, shell.user_ns))
        """
    )
    assert report["error"] == message
    assert report["namespace"] == {"missing": [], "extra": [], "rebound": []}


def test_a_display_port_is_ignored_while_a_shell_runs(shell):
    report = shell.run(
        """
        with probe.HostLog() as hosts:
            r = probe.run("x = 1", execute={"display_sub_port": 1})
        result = dict(probe.plain(r), hosts=hosts.events)
        """
    )
    assert report["status"] == 200
    assert report["hosts"] == []
    assert_namespace_restored(report)


def test_construction_checks_identifier_and_name(shell):
    errors = shell.run(
        """
        errors = []
        for args in ({"identifier": 1, "name": "n"}, {"identifier": "i", "name": None}):
            try:
                probe.executor.TarvelRunwright(**args)
            except TypeError as exc:
                errors.append(str(exc))
        runwright = probe.executor.TarvelRunwright(identifier="i", name="n")
        result = dict(errors=errors, state=vars(runwright))
        """
    )
    assert errors == {
        "errors": [
            "argument 'identifier' must be str, not int",
            "argument 'name' must be str, not NoneType",
        ],
        "state": {"_id": "i", "_name": "n"},
    }


@pytest.mark.parametrize(
    "cell, error",
    [
        # The harvest refuses a capture list that is not a list.
        ("_tarvel_captured = 'not a list'", "_tarvel_captured must be list or None, not str"),
        # A stored traceback of the wrong type fails the cell failure exit
        # while capture is still installed.
        (
            "get_ipython()._last_traceback = 'not a list'\n1 / 0",
            "ipython_shell._last_traceback must be list or None, not str",
        ),
    ],
    ids=["harvest", "failure-exit"],
)
def test_an_own_step_that_raises_still_restores_the_namespace_and_capture(shell, cell, error):
    report = shell.run(
        f"""
        before = dict(shell.user_ns)
        operations = probe.patched_operations()
        try:
            probe.run({cell!r})
        except TypeError as exc:
            error = str(exc)
        else:
            error = None
        shell.__dict__.pop("_last_traceback", None)
        result = dict(
            error=error,
            namespace=probe.describe_namespace(before, shell.user_ns),
            generated_left=[n for n in probe.GENERATED if n in shell.user_ns],
            capture_removed=probe.patched_operations() == operations,
        )
        """
    )
    assert report["error"] == error
    assert report["namespace"] == {"missing": [], "extra": [], "rebound": []}
    assert report["generated_left"] == []
    assert report["capture_removed"]


def test_module_binds_what_it_imports_and_defines_one_class():
    import ast
    import http
    import inspect
    import re as re_module

    import cloudpickle
    import IPython
    from IPython.core import inputtransformer2, interactiveshell

    import tarvel_core.executors as executors_package
    import tarvel_core.executors.runwrights.local_executor as local_package
    from tarvel_core.common import format_code
    from tarvel_core.executors.ipython_kernel import TarvelIPythonKernel
    from tarvel_core.executors.runwrights.local_executor import executor
    from tarvel_core.executors.runwrights.utils import convert_modules_to_statements
    from tarvel_core.misc import models

    expected = {
        "inspect": inspect, "re": re_module, "HTTPStatus": http.HTTPStatus,
        "cloudpickle": cloudpickle, "ast": ast, "get_ipython": IPython.get_ipython,
        "TransformerManager": inputtransformer2.TransformerManager,
        "ExecutionResult": interactiveshell.ExecutionResult,
        "InteractiveShell": interactiveshell.InteractiveShell,
        "format_code": format_code, "TarvelIPythonKernel": TarvelIPythonKernel,
        "convert_modules_to_statements": convert_modules_to_statements,
    }
    for name in ("TarvelCacheModel", "TarvelCapturedModel", "TarvelComponentOutputsSummaryModel",
                 "TarvelExecutionRequestModel", "TarvelExecutionResponseModel"):
        expected[name] = getattr(models, name)
    for name, value in expected.items():
        assert getattr(executor, name) is value, name
    cls = executor.TarvelRunwright
    assert (cls.__module__, cls.__qualname__, cls.__bases__) == (executor.__name__, "TarvelRunwright", (object,))
    assert executors_package.TarvelRunwright is cls and local_package.TarvelRunwright is cls
    classes = [v for v in vars(executor).values() if isinstance(v, type) and v.__module__ == executor.__name__]
    assert classes == [cls]
