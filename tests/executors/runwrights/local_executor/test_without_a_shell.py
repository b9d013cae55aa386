"""A run in a process with no IPython shell opens a private kernel host,
hands it the display port and closes it on every exit."""
import pytest

PORT = 45678  # nobody listens there: the host's PUB socket only connects

EXITS = {
    "success": dict(cell="print('x')\ny = 1", status=200),
    "replay-failure": dict(cell="y = 1", fields={"module_statements": {"m": "undefined"}}, status=500),
    "set-up-failure": dict(cell="y = 1", fields={"parameters": {"__builtins__": {}}}, status=500),
    "cell-failure": dict(cell="1 / 0", execute={"verbose": True}, status=500),
    "tear-down-failure": dict(cell_expr="probe.TEAR_DOWN_REFUSED", status=500),
    "usage-error": dict(cell="%no_such_magic", status=500),
    "own-step-raises": dict(cell="_tarvel_captured = 'not a list'", raises="TypeError"),
    "interrupt-in-the-tear-down": dict(
        cell_expr="probe.INTERRUPT_IN_TEAR_DOWN", raises="KeyboardInterrupt"
    ),
    "cell-calls-exit": dict(cell="exit()", status=500),
}


@pytest.mark.parametrize("case", list(EXITS), ids=list(EXITS))
def test_private_kernel_host_is_opened_and_closed_on_every_exit(no_shell, case):
    case_fields = EXITS[case]
    execute = {"display_sub_port": PORT, **case_fields.get("execute", {})}
    report = no_shell.run(
        f"""
        from IPython import get_ipython
        assert get_ipython() is None
        import sys
        operations = probe.patched_operations()
        main = sys.modules["__main__"]
        with probe.HostLog() as hosts:
            try:
                r = probe.plain(probe.run({case_fields.get('cell_expr') or repr(case_fields['cell'])}, execute={execute!r}, **{case_fields.get('fields', {})!r}))
            except BaseException as exc:
                r = {{"raised": type(exc).__name__}}
        result = dict(r, hosts=hosts.events, shell_after=repr(get_ipython()),
                      operations_back=probe.patched_operations() == operations,
                      main_back=sys.modules["__main__"] is main)
        """
    )
    assert report["hosts"] == [["open", [], {"bind_display_sub_port": PORT}], ["close"]]
    assert report["shell_after"] == "None"
    assert report["operations_back"]
    assert report["main_back"]
    if "raises" in case_fields:
        assert report["raised"] == case_fields["raises"]
        return
    assert report["status"] == case_fields["status"]
    if report["status"] == 500:
        assert report["exception_msg"] and report["message"]
    else:
        assert report["non_module_outputs"] == {"y": "1"}
        assert report["captured"][0] == {"type": "stream", "name": "stdout", "text": "x\n"}


def test_kernel_shell_traceback_lines_are_answered_as_kept(no_shell):
    # The private host's shell renders the traceback; the run keeps its lines
    # as the answer instead of sending them anywhere.
    report = no_shell.run(
        """
        import ipykernel.zmqshell as zmqshell
        rendered = []
        original = zmqshell.ZMQInteractiveShell.showtraceback
        def rendering(self, *args, **kwargs):
            original(self, *args, **kwargs)
            rendered.append(list(self._last_traceback or []))
        zmqshell.ZMQInteractiveShell.showtraceback = rendering
        try:
            r = probe.plain(probe.run("1 / 0"))
        finally:
            zmqshell.ZMQInteractiveShell.showtraceback = original
        result = dict(r, rendered=rendered)
        """
    )
    assert report["status"] == 500
    assert report["exception_msg"] == report["rendered"][0]
    assert report["exception_msg"][-1].endswith("division by zero")


@pytest.mark.parametrize(
    "execute, fields",
    [
        ({"display_sub_port": "45678"}, {}),
        ({}, {"parameters": ["not", "a", "map"]}),
        ({}, {"cell_code": b"x = 1"}),
    ],
    ids=["port", "request-map", "cell-code"],
)
def test_bad_input_opens_no_host(no_shell, execute, fields):
    report = no_shell.run(
        f"""
        request = probe.TarvelExecutionRequestModel.model_construct(**{{"cell_code": "y = 1", **{fields!r}}})
        with probe.HostLog() as hosts:
            try:
                probe.executor.TarvelRunwright(identifier="cid", name="comp").execute(request, **{execute!r})
            except TypeError:
                raised = True
            else:
                raised = False
        result = dict(raised=raised, hosts=hosts.events)
        """
    )
    assert report == {"raised": True, "hosts": []}


@pytest.mark.parametrize("port", [None, PORT], ids=["no-port", "display-port"])
def test_runs_in_private_hosts_leave_the_callers_context_as_it_was(no_shell, port):
    # Each kernel host sets context variables of its own making; made anew
    # for every run, they would pile up in a long-lived worker's context.
    sizes = no_shell.run(
        f"""
        import contextvars
        sizes = []
        for _ in range(4):
            assert probe.plain(probe.run("x = 1", execute={{"display_sub_port": {port!r}}}))["status"] == 200
            sizes.append(len(contextvars.copy_context()))
        result = sizes
        """
    )
    assert len(set(sizes)) == 1, sizes
