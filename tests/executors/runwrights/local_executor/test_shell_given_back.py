"""A run gives the owner's shell and process back as it found them, on every
way out, and nothing of the owner's shell settings reaches into the run."""
import pytest

REMOVED = (
    "Warning: the component's cell removed the executor's variables "
    "(_tarvel_capture_manager); the executor removed the output capture itself."
)

# case: (cell, request fields, how the run ends)
EXITS = {
    "success": ("x = 1\n'component output'", {}, 200),
    "replay-failure": ("x = 1", {"module_statements": {"m": "undefined"}}, 500),
    "set-up-failure": ("x = 1", {"parameters": {"__builtins__": {}}}, 500),
    "cell-failure": ("print('lost')\n1 / 0", {}, 500),
    "tear-down-failure": ("probe.TEAR_DOWN_REFUSED", {}, 500),
    "interrupt-in-the-cell": ("raise KeyboardInterrupt", {}, 500),
    "interrupt-in-the-tear-down": ("probe.INTERRUPT_IN_TEAR_DOWN", {}, "KeyboardInterrupt"),
    "interrupt-in-a-step": ("x = 1", {"interrupt_format": True}, "KeyboardInterrupt"),
    "own-step-raises": ("_tarvel_captured = 'not a list'", {}, "TypeError"),
    "cell-deletes-the-manager": ("del _tarvel_capture_manager\nx = 1", {}, 200),
    "cell-rebinds-the-manager": ("_tarvel_capture_manager = 5\nx = 1", {}, 200),
    "cell-resets-the-namespace": ("%reset -f\nx = 1", {}, 200),
    "cell-calls-exit": ("exit()", {}, 500),
    "cell-calls-quit": ("quit()", {}, 500),
    "cell-deletes-the-exit-guard": ("del get_ipython().ask_exit\nx = 1", {}, 200),
    "cell-fails-after-deleting-the-manager": ("del _tarvel_capture_manager\n1 / 0", {}, 500),
}

REMOVES_THE_MANAGER = {
    "cell-deletes-the-manager",
    "cell-rebinds-the-manager",
    "cell-resets-the-namespace",
    "cell-fails-after-deleting-the-manager",
}


def cell_source(cell):
    """The cell as source text for the interpreter: a probe's cell by its name."""
    return cell if cell.startswith("probe.") else repr(cell)


@pytest.mark.parametrize("case", list(EXITS), ids=list(EXITS))
def test_the_process_is_unchanged_after_every_exit(owner, case):
    cell, fields, outcome = EXITS[case]
    fields = dict(fields)
    interrupt_format = fields.pop("interrupt_format", False)
    report = owner.run(
        f"""
        # The owner's own cell leaves `_` and Out[n] as a notebook cell does.
        shell.run_cell("owner_value = 40 + 2\\nowner_value", store_history=True)
        before = probe.process_state(shell)
        saved_format = probe.executor.format_code
        if {interrupt_format}:
            def interrupting(code):
                raise KeyboardInterrupt
            probe.executor.format_code = interrupting
        try:
            r = probe.plain(probe.run({cell_source(cell)}, **{fields!r}))
        except BaseException as exc:
            r = {{"raised": type(exc).__name__}}
        finally:
            probe.executor.format_code = saved_format
        changed = probe.changed(before, probe.process_state(shell))
        # The display hook still serves the owner's next cell.
        shell.run_cell("7", store_history=True)
        result = dict(r, changed=changed, next_underscore=shell.user_ns["_"],
                      next_out=shell.user_ns["Out"].get(shell.execution_count - 1))
        """
    )
    assert report["changed"] == []
    assert (report["next_underscore"], report["next_out"]) == (7, 7)
    if isinstance(outcome, str):
        assert report["raised"] == outcome
        return
    assert report["status"] == outcome
    if case in REMOVES_THE_MANAGER:
        # The cell's own outcome, and a line saying what the cell did.
        if outcome == 200:
            assert report["captured"][-1] == {"type": "stream", "name": "stderr", "text": REMOVED + "\n"}
        else:
            assert report["exception_msg"][-1] == REMOVED
            assert "ZeroDivisionError" in report["message"]
    if case in ("cell-calls-exit", "cell-calls-quit"):
        assert "a component cannot shut down the kernel it runs in" in report["message"]


def test_last_output_does_not_depend_on_the_owners_last_cell(owner):
    report = owner.run(
        """
        results = []
        for owner_cell in ("quiet = 1;", "loud = 1"):
            shell.run_cell(owner_cell, store_history=True)
            results.append([probe.run(cell)["last_output"] for cell in ("5", "6;")])
        result = results
        """
    )
    # The component's own trailing ';' silences its last output, as in a notebook.
    assert report == [["5", "None"], ["5", "None"]]


def test_the_owners_running_cell_keeps_its_own_result(owner):
    report = owner.run(
        """
        shell.user_ns["_probe"] = probe
        res = shell.run_cell("_r = _probe.run('y = 2\\\\ny')\\n'owner result'", store_history=True)
        result = dict(cell=res.result, underscore=shell.user_ns["_"],
                      out=shell.user_ns["Out"][shell.execution_count - 1],
                      component=shell.user_ns["_r"]["last_output"])
        del shell.user_ns["_probe"], shell.user_ns["_r"]
        """
    )
    assert report == {
        "cell": "owner result",
        "underscore": "owner result",
        "out": "owner result",
        "component": "2",
    }


def test_pdb_on_never_stops_a_component_at_the_debugger(owner):
    report = owner.run(
        """
        entered = []
        shell.call_pdb = True
        shell.debugger = lambda force=False: entered.append(force)
        try:
            r = probe.plain(probe.run("1 / 0"))
        finally:
            del shell.debugger
            pdb_after = shell.call_pdb
            shell.call_pdb = False
        result = dict(status=r["status"], entered=entered, pdb_after=pdb_after)
        """
    )
    assert report == {"status": 500, "entered": [], "pdb_after": True}


def test_verbose_tracebacks_never_show_local_values(owner):
    report = owner.run(
        """
        import io, sys
        shell.InteractiveTB.set_mode(mode="Verbose")
        saved_stderr, sys.stderr = sys.stderr, io.StringIO()
        try:
            r = probe.plain(probe.run(
                "def check(value):\\n    secret_copy = value\\n    return 1 / 0\\ncheck(token)",
                credentials={"token": "hunter2-credential"},
                execute={"verbose": True},
            ))
        finally:
            log, sys.stderr = sys.stderr.getvalue(), saved_stderr
            mode_after = shell.InteractiveTB.mode
            shell.InteractiveTB.set_mode(mode="Context")
        result = dict(status=r["status"], message=r["message"],
                      lines="".join(r["exception_msg"]), log=log, mode_after=mode_after)
        """
    )
    assert report["status"] == 500
    assert "ZeroDivisionError" in report["message"]
    assert "[ComponentID=cid] " in report["log"]
    for where in ("message", "lines", "log"):
        assert "hunter2" not in report[where], where
    assert report["mode_after"] == "Verbose"


@pytest.mark.parametrize(
    "send_to_front, verbose, flags",
    [
        ("__import__('os').getpid()", 0, [True, False]),
        ("", [1], [False, True]),
        (None, "False", [False, True]),
    ],
)
def test_flags_enter_the_set_up_cell_as_literals(owner, send_to_front, verbose, flags):
    report = owner.run(
        f"""
        r = probe.run(
            "flags = (_tarvel_capture_manager.send_to_front, _tarvel_capture_manager.verbose)",
            execute={{"send_to_front": {send_to_front!r}, "verbose": {verbose!r}}},
        )
        result = [r["status"], list(r["response"].result.non_module_outputs["flags"])]
        """
    )
    assert report == [200, flags]


def test_a_cell_text_of_none_runs_as_an_empty_cell(owner):
    report = owner.run(
        """
        request = probe.TarvelExecutionRequestModel.model_construct(cell_code=None)
        before = dict(shell.user_ns)
        response = probe.executor.TarvelRunwright(identifier="cid", name="comp").execute(request)
        result = dict(probe.describe(response),
                      namespace=probe.describe_namespace(before, shell.user_ns))
        """
    )
    assert report["status"] == 200
    assert report["non_module_outputs"] == {}
    assert report["last_output"] == "None"
    assert report["namespace"] == {"missing": [], "extra": [], "rebound": []}
