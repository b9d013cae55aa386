"""The in-process kernel host: its life cycle, its sockets, its display channel.

Opening a host makes a ZMQInteractiveShell, a process-wide singleton, so every
test that opens one runs it in a fresh interpreter, through kernel_probe.py
(or pool_probe.py, for a forked pool worker).
"""
import functools
import json
import os
import threading

import pytest

from tarvel_core.executors.ipython_kernel import TarvelIPythonKernel
from tarvel_core.executors.ipython_kernel import kernel as kernel_module

FIELDS = [
    "_zmq_ctx", "_shell_socket", "_stdin_socket", "_control_socket", "_debugpy_socket",
    "_debugsh_socket", "_pub", "_iopub_socket", "_control_thread", "_iopub_thread",
    "_shell_stream", "_control_stream", "_debugpy_stream", "_ipykernel",
]


@pytest.fixture(autouse=True)
def runtime_dir(tmp_path, monkeypatch):
    """Display key files go to a runtime folder of the test's own, for its children too."""
    folder = tmp_path / "runtime"
    monkeypatch.setenv("JUPYTER_RUNTIME_DIR", str(folder))
    return folder


# Whatever a host leaves for the garbage collector is said on standard error.
PROBE = """
import warnings
warnings.simplefilter("always", ResourceWarning)
from tests.executors.ipython_kernel import kernel_probe as probe
"""


@pytest.fixture
def probed(fresh_interpreter):
    """A fresh interpreter holding `probe`, the kernel probe."""
    return fresh_interpreter(PROBE)


def assert_clean_teardown(interpreter):
    """The interpreter exited, and nothing the host made was left for the
    garbage collector to complain about."""
    assert interpreter.close() == 0, interpreter.errors()
    errors = interpreter.errors()
    for complaint in ("Unclosed", "Task was destroyed", "Exception ignored", "Traceback"):
        assert complaint not in errors, errors


# ----------------------------------------------------------- no process needed


def test_new_host_is_empty_and_refuses_its_properties():
    host = TarvelIPythonKernel()
    assert list(vars(host)) == FIELDS
    assert all(value is None for value in vars(host).values())
    for name in ("ipykernel", "ipython_shell"):
        with pytest.raises(ValueError) as raised:
            getattr(host, name)
        assert raised.value.args == ()
    assert host.close() is None
    assert all(value is None for value in vars(host).values())


@pytest.mark.parametrize("port", ["5555", True, False, 5555.0, b"5555"], ids=repr)
def test_open_refuses_a_port_that_is_not_exactly_an_int(port):
    threads_before = threading.active_count()
    host = TarvelIPythonKernel()
    with pytest.raises(TypeError, match="bind_display_sub_port"):
        host.open(port)
    with pytest.raises(TypeError, match="bind_display_sub_port"):
        host.open(bind_display_sub_port=port)
    assert all(value is None for value in vars(host).values())
    assert threading.active_count() == threads_before


def test_module_shape():
    import zmq
    from ipykernel import eventloops
    from ipykernel.ipkernel import IPythonKernel
    from IPython.core.error import UsageError

    assert kernel_module.partial is functools.partial
    assert kernel_module.zmq is zmq
    assert kernel_module.eventloops is eventloops
    assert kernel_module.IPythonKernel is IPythonKernel
    assert kernel_module.UsageError is UsageError
    assert TarvelIPythonKernel.__bases__ == (object,)
    assert TarvelIPythonKernel.__module__ == "tarvel_core.executors.ipython_kernel.kernel"
    assert TarvelIPythonKernel.__doc__ == "IPython Kernel."
    assert TarvelIPythonKernel.open.__doc__ == "Create IPythonKernel."
    assert TarvelIPythonKernel.close.__doc__ == "Close sockets and context."
    assert TarvelIPythonKernel.ipykernel.__doc__ == "IPythonKernel."
    assert TarvelIPythonKernel.ipython_shell.__doc__ == "ZMQInteractiveShell"
    assert kernel_module._enable_gui.__doc__ == "Override InteractiveShell.enable_gui() method."
    assert not hasattr(TarvelIPythonKernel, "__del__")


# ------------------------------------------------------- a process of its own

def test_a_runtime_folder_whose_name_is_not_utf8(tmp_path, monkeypatch, fresh_interpreter):
    # A byte of another encoding, which Python reads as a lone surrogate.
    monkeypatch.setenv("JUPYTER_RUNTIME_DIR", os.fsdecode(os.fsencode(tmp_path) + b"/runtime-\xe9"))
    assert fresh_interpreter(PROBE).run("result = probe.shows_on_the_channel()") is True


def test_open_publish_close_and_reopen(probed):
    seen = probed.run("result = probe.lifecycle()")
    port = seen["port"]

    opened = seen["opened"]
    assert opened["shell_type"] == "ZMQInteractiveShell"
    assert opened["shell_is_kernels"] and opened["shell_is_running"]
    ends = opened["endpoints"]
    # The PUB connects to the subscriber's port; it never binds one itself.
    assert ends["_pub"] == f"tcp://127.0.0.1:{port}"
    for router in ("_shell_socket", "_stdin_socket", "_control_socket"):
        assert ends[router].startswith("tcp://127.0.0.1:")
    assert ends["_debugsh_socket"] == ends["_shell_socket"]
    assert ends["_debugpy_socket"] == ""
    assert opened["lingers"] == [1000] * 6
    # History kept in memory: no writer thread, no database file.
    assert opened["threads"] == ["Control", "IOPub"]
    assert opened["backend"] == "module://matplotlib_inline.backend_inline"
    topic, *_, content = opened["frames"]
    assert topic == "display_data"
    assert "<IDS|MSG>" in opened["frames"]
    # Signed with the key the subscriber's side wrote for its port.
    assert opened["signed"] is True
    assert json.loads(content) == {
        "data": {"text/plain": "first"}, "metadata": {"flag": True}, "transient": {},
    }

    assert seen["again"] == ["RuntimeError", []]
    assert seen["still"] == dict(same_kernel=True, same_shell=True, same_pub_endpoint=True, works=42)

    released = dict(
        ipykernel=None,
        properties=[["ValueError", []], ["ValueError", []]],
        get_ipython_none=True,
        singleton=False,
        sockets_closed=True,
        context_closed=True,
        threads=[],
    )
    closed = seen["closed"]
    assert closed.pop("main_restored") is True
    assert closed.pop("second_close") is None
    assert closed.pop("after_second_close") == released
    assert closed == released

    reopened = seen["reopened"]
    assert reopened["first_objects_alive"] == [False, False, False]
    assert reopened["new_shell"] and reopened["shell_is_kernels"] and reopened["shell_is_running"]
    assert reopened["works"] == 42
    assert reopened["endpoints"]["_pub"] == f"tcp://127.0.0.1:{port}"
    routers = ("_shell_socket", "_stdin_socket", "_control_socket")
    assert [reopened["endpoints"][r] for r in routers] != [ends[r] for r in routers]
    assert json.loads(reopened["frames"][-1])["data"] == {"text/plain": "second"}

    reclosed = seen["reclosed"]
    assert reclosed.pop("main_restored") is True
    assert reclosed == released
    assert_clean_teardown(probed)


# (arguments of the shell's enable_gui, what becomes of them); in this order,
# since the event-loop switch keeps the loop chosen first.
GUI_CASES = [
    (("inline",), dict(raised=None, active="inline")),
    (("no such gui",), dict(raised="UsageError", cause="ValueError", active="inline")),
    (("tk",), dict(raised=None, active="tk")),
    # ipykernel refuses a second real loop with RuntimeError, which passes unchanged.
    (("gtk3",), dict(raised="RuntimeError", cause=None, active="tk")),
    ((), dict(raised="TypeError", cause=None, active="tk")),
]


def test_open_without_port_gives_a_working_unconnected_shell(probed):
    runs = probed.run(f"result = probe.unconnected({[args for args, _ in GUI_CASES]!r})")
    assert len(runs) == 3
    for run in runs:
        assert run["pub"] == ""
        assert run["display_ok"] is True
        assert run["switch"] == ["_enable_gui", True, True]
        assert run["backend"] == "module://matplotlib_inline.backend_inline"
        assert run["eventloop_set"] is True
        for (args, expected), outcome in zip(GUI_CASES, run["gui"]):
            assert outcome["raised"] == expected["raised"], (args, outcome)
            assert outcome["active"] == expected["active"], (args, outcome)
            if "cause" in expected:
                cause = outcome["cause"]
                assert (cause[0] if cause else None) == expected["cause"], (args, outcome)
            if expected["raised"] == "UsageError":
                # The usage error carries the switch's own words.
                assert outcome["text"] == outcome["cause"][1]
                assert "no such gui" in outcome["text"]
    assert_clean_teardown(probed)


def test_failed_open_leaves_threads_running_until_close(fresh_interpreter):
    # A terminal shell is already the process's shell, so the kernel cannot
    # make its own: open fails after both threads were started.
    terminal = fresh_interpreter(PROBE, terminal=True)
    seen = terminal.run("result = probe.failed_open_beside(shell)")
    assert seen["error"] == "MultipleInstanceError"
    assert seen["failed"] == dict(
        ipykernel=None, control_alive=True, iopub_alive=True,
        sockets_closed=[False] * 6, context_closed=False,
    )
    assert seen["closed"] == dict(
        ipykernel=None, control_alive=False, iopub_alive=False,
        sockets_closed=[True] * 6, context_closed=True,
    )
    assert "Control" not in seen["threads"] and "IOPub" not in seen["threads"]
    assert seen["shell_untouched"] is True


@pytest.mark.parametrize("pool_first", [True, False], ids=["pool first", "subscriber first"])
def test_pool_worker_opens_a_fresh_host_for_each_run(pool_first, fresh_interpreter):
    # A worker serving two components in a row: the second run must find no
    # shell left over, get a working one of its own, and its display must
    # still reach the subscriber; the function it runs is found in __main__,
    # so the first host must have given __main__ back.
    # The worker finds the subscriber's key whichever was made first.
    interpreter = fresh_interpreter("from tests.executors.ipython_kernel import pool_probe")
    seen = interpreter.run(f"result = pool_probe.worker_pool({pool_first!r})")
    first, second = seen["runs"]
    assert first["pid"] == second["pid"]
    for index, run in enumerate((first, second)):
        assert run == dict(pid=first["pid"], had_shell=False, fresh=True, result=index + 40,
                           relayed=True, shell_after=False, main_given_back=True)
    assert "run 0\n" in seen["relayed"] and "run 1\n" in seen["relayed"]
    assert seen["alive"] is False


# ------------------------------------------------------------ a failed open


@pytest.mark.parametrize("port", [-1, 65536, 2**64, -(2**70)], ids=repr)
def test_open_refuses_a_port_outside_the_port_range(port):
    threads_before = threading.active_count()
    host = TarvelIPythonKernel()
    with pytest.raises(ValueError, match="bind_display_sub_port") as raised:
        host.open(bind_display_sub_port=port)
    assert repr(port) in str(raised.value)
    # Refused before anything was made.
    assert all(value is None for value in vars(host).values())
    assert threading.active_count() == threads_before


# A key file anybody else could have written or read signs nothing: the
# host refuses it before making anything.
KEY_FILES = {
    "readable by others": dict(mode=0o644, error=PermissionError),
    "readable by the group": dict(mode=0o640, error=PermissionError),
    "another user's": dict(mode=0o600, owner=12345, error=PermissionError),
    "a symbolic link": dict(mode=0o600, link=True, error=OSError),
}


@pytest.mark.parametrize("case", list(KEY_FILES))
def test_open_refuses_a_display_key_file_that_is_not_this_users_alone(case, runtime_dir):
    key_file = KEY_FILES[case]
    port = 45678
    runtime_dir.mkdir(mode=0o700, exist_ok=True)
    path = runtime_dir / f"tarvel-display-{port}.key"
    written = runtime_dir / "written.key" if key_file.get("link") else path
    written.write_text("0" * 64)
    written.chmod(key_file["mode"])
    if "owner" in key_file:
        os.chown(written, key_file["owner"], -1)
    if key_file.get("link"):
        path.symlink_to(written)
    threads_before = threading.active_count()
    host = TarvelIPythonKernel()
    with pytest.raises(key_file["error"]) as raised:
        host.open(bind_display_sub_port=port)
    assert str(path) in str(raised.value)
    if key_file["error"] is PermissionError:
        assert "must belong to this user and be readable by this user alone" in str(raised.value)
    assert all(value is None for value in vars(host).values())
    assert threading.active_count() == threads_before


FAILURES = [
    ("control stream", "TimeLimit"),
    ("iopub thread", "RuntimeError"),
    ("socket lost in flight", "TimeLimit"),
    ("kernel after its shell", "TimeLimit"),
    ("plotting cell", "KeyboardInterrupt"),
]


@pytest.mark.parametrize("case, error", FAILURES, ids=[case for case, _ in FAILURES])
def test_a_failed_open_leaves_no_shell_and_close_returns(case, error, probed):
    # Once, close() waited for ever on the context of a half-built host, and
    # a kernel that failed after making its shell left the singleton (and
    # its __main__) behind for every later run of the process.
    seen = probed.run(f"result = probe.failing_open({case!r})")
    assert seen["error"] == error
    assert seen["failed"] == dict(ipykernel=None, singleton=False, get_ipython_none=True,
                                  main_restored=True)
    assert seen["closed"] == dict(threads=[], sockets_closed=True, context_closed=True)
    assert seen["works"] == 42


# ------------------------------------------------- what a closed host keeps

def test_script_magics_leave_nothing_behind_a_closed_host(probed):
    seen = probed.run("result = probe.script_magics(40)", timeout=100)
    assert seen["first"] is True and seen["runs"] == [True] * 40
    assert seen["fd_growth"] == 0
    assert seen["threads"] == seen["threads_before"] == []
    assert seen["shells_alive"] == 0
    assert probed.close() == 0
    assert probed.output().count("from bash") == 41


def test_a_private_host_keeps_its_history_in_memory(tmp_path, fresh_interpreter):
    # Each host once added a session row to the user's own history database.
    ipython_dir = tmp_path / "ipython"
    interpreter = fresh_interpreter(PROBE, env={"IPYTHONDIR": str(ipython_dir)})
    seen = interpreter.run("result = probe.history(3)")
    assert seen["remembered"] == ["x = 0", "x = 1", "x = 2"]
    assert seen["sessions"] == 0


def test_a_host_in_a_fresh_worker_prints_nothing_of_its_own(monkeypatch, fresh_interpreter):
    # The worker's standard error belongs to the components it runs; the
    # kernel's debugger once warned there about frozen modules.
    monkeypatch.delenv("PYDEVD_DISABLE_FILE_VALIDATION", raising=False)
    worker = fresh_interpreter("from tests.executors.ipython_kernel import kernel_probe as probe")
    assert worker.run("result = probe.quiet_worker()") is None
    assert worker.close() == 0
    assert worker.errors() == ""
    assert worker.output().splitlines() == ["from the component"]
