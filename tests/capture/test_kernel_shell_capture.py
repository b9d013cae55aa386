"""Output capture in a real kernel shell, read from what reaches the front end.

Each test starts a Jupyter kernel through jupyter_client, runs the capture in
it cell by cell and reads the IOPub messages of each cell.  A manager is built
in the cell that captures: the shell puts a new write on the standard streams
for every cell it runs, and a manager compares with what it saved.
"""
import json

import pytest

SETUP = """
import sys
from IPython.display import clear_output
from tarvel_core.capture import TarvelCapturedIO, TarvelCaptureManager
from tarvel_core.capture.capture import tarvel_capture_output
from tarvel_core.misc.models import TarvelCapturedModel
pub = get_ipython().display_pub
def records(items):
    return [item.model_dump(exclude_defaults=True) for item in items]
"""


def front_end(messages):
    """The output messages of a cell as the front end sees them."""
    seen = []
    for msg in messages:
        kind, content = msg["msg_type"], msg["content"]
        if kind == "display_data":
            seen.append([kind, content["data"], content["metadata"]])
        elif kind == "stream":
            seen.append([kind, content["name"], content["text"]])
        elif kind == "clear_output":
            seen.append([kind, content["wait"]])
    return seen


def stdout_display(text, component_id="c1"):
    return ["display_data", {"application/vnd.jupyter.stdout": text}, {"component_id": component_id}]


def stderr_display(text, component_id="c1"):
    return ["display_data", {"application/vnd.jupyter.stderr": text}, {"component_id": component_id}]


def test_kernel_shell_operations_are_replaced_and_put_back(jupyter_kernel, printed):
    jupyter_kernel.run_ok(SETUP)
    messages = jupyter_kernel.run_ok(
        """
        m = TarvelCaptureManager(metadata={"component_id": "c1"})
        assert type(m._ipython_shell).__name__ == "ZMQInteractiveShell"
        assert m._publish_orig == pub.publish and m._clear_output_orig == pub.clear_output
        assert m._stdout_write_orig == sys.stdout.write and type(sys.stdout).__name__ == "OutStream"
        captured = []
        m.wrap_methods(outputs=captured, send_to_front=False, verbose=False)
        assert vars(pub)["publish"].__self__ is pub and vars(pub)["publish"].__func__.__name__ == "_publish"
        assert vars(pub)["clear_output"].__func__.__name__ == "_clear_output"
        print("held back")
        print("error", file=sys.stderr)
        pub.publish(data={"text/plain": "x"})
        clear_output()
        for bad, argument in [(dict(data="x"), "data"), (dict(data={}, metadata=[]), "metadata"),
                              (dict(data={}, transient=()), "transient")]:
            try:
                pub.publish(**bad)
            except TypeError as exc:
                assert f"'{argument}'" in str(exc), exc
            else:
                raise AssertionError(argument)
        m.unwrap_methods()
        for target, name, saved in [(pub, "publish", m._publish_orig), (pub, "clear_output", m._clear_output_orig),
                                    (sys.stdout, "write", m._stdout_write_orig),
                                    (sys.stderr, "write", m._stderr_write_orig),
                                    (m.logger, "info", m._logging_info_orig)]:
            assert vars(target)[name] is saved, name
        """
    )
    assert front_end(messages) == [], "nothing is shown with send-to-front off"
    assert jupyter_kernel.value("records(captured)") == [
        *printed("held back"),
        *printed("error", name="stderr"),
        {"type": "display_data", "data": {"text/plain": "x"}, "metadata": {"component_id": "c1"}},
        {"type": "clear_output"},
    ]
    # Verbose: the log lines alone reach the front end, as stderr display
    # data and as the kernel's stderr stream.
    messages = jupyter_kernel.run_ok(
        """
        m = TarvelCaptureManager(metadata={"component_id": "c1"})
        m.wrap_methods(outputs=[], send_to_front=False, verbose=True)
        sys.stdout.write("note")
        m.unwrap_methods()
        """
    )
    assert front_end(messages) == [
        stderr_display("[ComponentID=c1] note\n"),
        ["stream", "stderr", "[ComponentID=c1] note\n"],
    ]
    # Installed but holding no context (as another thread can find it while
    # a context is pushed or popped): displays pass through unrecorded.
    messages = jupyter_kernel.run_ok(
        """
        m = TarvelCaptureManager(metadata={"component_id": "c1"})
        captured = []
        m.wrap_methods(captured, send_to_front=False, verbose=False)
        m.remove_context()
        pub.publish({"text/plain": "through"}, {"k": 1})
        clear_output(wait=True)
        m.store_context(captured, False, False)
        m.unwrap_methods()
        assert captured == []
        """
    )
    assert front_end(messages) == [
        ["display_data", {"text/plain": "through"}, {"k": 1}],
        ["clear_output", True],
    ]


def test_kernel_forwards_writes_displays_and_log_lines_in_order(jupyter_kernel):
    jupyter_kernel.run_ok(SETUP)
    messages = jupyter_kernel.run_ok(
        """
        m = TarvelCaptureManager(metadata={"component_id": "c1"})
        captured = []
        m.wrap_methods(outputs=captured, send_to_front=True, verbose=False)
        sys.stdout.write("hello")
        sys.stderr.write("oops")
        m.unwrap_methods()
        """
    )
    # Each write: one display publish, then the saved stream write.
    assert front_end(messages) == [
        stdout_display("hello"),
        ["stream", "stdout", "hello"],
        stderr_display("oops"),
        ["stream", "stderr", "oops"],
    ]

    cases = [
        # caller's metadata, what the caller's dictionary holds afterwards
        (None, {"component_id": "c1"}),
        ({"k": 1}, {"k": 1, "component_id": "c1"}),
        ({"component_id": "mine", "k": 2}, {"component_id": "c1", "k": 2}),
    ]
    messages = jupyter_kernel.run_ok(
        f"""
        m = TarvelCaptureManager(metadata={{"component_id": "c1"}})
        captured, callers = [], []
        m.wrap_methods(captured, True, False)
        for metadata, _ in {cases!r}:
            callers.append(metadata)
            pub.publish(data={{"text/plain": "shown"}}, metadata=metadata, transient={{"display_id": "d"}})
        clear_output(wait=True)
        m.logger.info("first\\nsecond")
        m.unwrap_methods()
        assert m.is_unwrapped and vars(pub)["publish"] is m._publish_orig
        """
    )
    after = [expected for _, expected in cases]
    assert front_end(messages) == [
        *(["display_data", {"text/plain": "shown"}, expected] for expected in after),
        ["clear_output", True],
        # The lines of one message leave together.
        stderr_display("[ComponentID=c1] first\n[ComponentID=c1] second\n"),
        ["stream", "stderr", "[ComponentID=c1] first\n[ComponentID=c1] second\n"],
    ]
    callers = jupyter_kernel.value("[c is None or c for c in callers]")
    assert callers == [True, after[1], after[2]], "the caller's own dictionaries were merged into"
    assert jupyter_kernel.value("records(captured)") == [
        *({"type": "display_data", "data": {"text/plain": "shown"}, "metadata": expected,
           "transient": {"display_id": "d"}} for expected in after),
        {"type": "clear_output", "wait": True},
    ]


def test_kernel_managers_nest_and_forward_through_each_other(jupyter_kernel):
    jupyter_kernel.run_ok(SETUP)
    messages = jupyter_kernel.run_ok(
        """
        a = TarvelCaptureManager(metadata={"component_id": "a"})
        a_out, b_out = [], []
        a.wrap_methods(a_out, send_to_front=True, verbose=False)
        b = TarvelCaptureManager(metadata={"component_id": "b"})
        assert b._publish_orig.__func__.__name__ == "_publish", "b saved a's replacement"
        b.wrap_methods(b_out, send_to_front=True, verbose=False)
        pub.publish({"text/plain": "nested"}, transient={"display_id": "n"})
        sys.stdout.write("text")
        b.unwrap_methods()
        assert vars(pub)["publish"] is b._publish_orig
        a.unwrap_methods()
        assert vars(pub)["publish"] is a._publish_orig and vars(sys.stdout)["write"] is a._stdout_write_orig
        """
    )
    # b's forwards go through a's replacements, which record them again and
    # mark them with a's id: b's display of the text, then a's own.
    assert front_end(messages) == [
        ["display_data", {"text/plain": "nested"}, {"component_id": "a"}],
        stdout_display("text", "a"),
        stdout_display("text", "a"),
        ["stream", "stdout", "text"],
    ]
    assert jupyter_kernel.value("[records(b_out), records(a_out)]") == [
        [
            {"type": "display_data", "data": {"text/plain": "nested"}, "metadata": {"component_id": "b"},
             "transient": {"display_id": "n"}},
            {"type": "stream", "name": "stdout", "text": "text"},
        ],
        [
            {"type": "display_data", "data": {"text/plain": "nested"}, "metadata": {"component_id": "a"},
             "transient": {"display_id": "n"}},
            {"type": "display_data", "data": {"application/vnd.jupyter.stdout": "text"},
             "metadata": {"component_id": "a"}, "transient": {}},
            {"type": "stream", "name": "stdout", "text": "text"},
        ],
    ]


def test_kernel_replay_publishes_after_the_last_clear_with_the_component_id(jupyter_kernel):
    jupyter_kernel.run_ok(SETUP)
    messages = jupyter_kernel.run_ok(
        """
        items = [
            TarvelCapturedModel(type="stream", name="stdout", text="before clear"),
            TarvelCapturedModel(type="clear_output"),
            TarvelCapturedModel(type="stream", name="<stderr>", text="err"),
            TarvelCapturedModel(type="stream", name="stdout", text="out"),
            TarvelCapturedModel(type="display_data", data={"text/plain": "plot"}, metadata={"a": 1}),
        ]
        TarvelCapturedIO(items).show(component_id="c9")
        TarvelCapturedIO(items[-1:])()
        """
    )
    assert front_end(messages) == [
        stderr_display("err", "c9"),
        stdout_display("out", "c9"),
        ["display_data", {"text/plain": "plot"}, {"a": 1, "component_id": "c9"}],
        ["display_data", {"text/plain": "plot"}, {"a": 1, "component_id": None}],
    ]
    assert jupyter_kernel.value("records(items[2:])") == [
        {"type": "stream", "name": "<stderr>", "text": "err"},
        {"type": "stream", "name": "stdout", "text": "out"},
        {"type": "display_data", "data": {"text/plain": "plot"}, "metadata": {"a": 1, "component_id": None}},
    ]

    # Replayed inside a capture block over the same list: the replay is
    # recorded again, after the walk, and nothing loops.
    messages = jupyter_kernel.run_ok(
        """
        m = TarvelCaptureManager(metadata={"component_id": "c1"})
        with tarvel_capture_output(send_to_front=False, capture_manager=m) as container:
            sys.stdout.write("x")
            container.show("c1")
        """
    )
    assert jupyter_kernel.value("records(container.outputs)") == [
        {"type": "stream", "name": "stdout", "text": "x"},
        {"type": "display_data", "data": {"application/vnd.jupyter.stdout": "x"},
         "metadata": {"component_id": "c1"}},
    ]
    # Send-to-front off: only the log line of the block's verbose flag shows.
    assert front_end(messages) == [
        stderr_display("[ComponentID=c1] x\n"),
        ["stream", "stderr", "[ComponentID=c1] x\n"],
    ]


def test_kernel_sends_consecutive_texts_together_in_their_order(jupyter_kernel):
    jupyter_kernel.run_ok(SETUP)
    messages = jupyter_kernel.run_ok(
        """
        m = TarvelCaptureManager(metadata={"component_id": "c1"})
        captured = []
        m.wrap_methods(captured, True, False)
        for i in range(500):
            print("line", i)
        print("oops", file=sys.stderr)
        print("after")
        pub.publish({"text/plain": "shown"})
        print("then")
        clear_output()
        sys.stdout.write("last")
        m.unwrap_methods()
        """
    )
    lines = "".join(f"line {i}\n" for i in range(500))
    # Held texts leave before whatever comes after them: the other stream's
    # text, a display, a clear-output request, the end of the context.
    assert front_end(messages) == [
        stdout_display(lines),
        ["stream", "stdout", lines],
        stderr_display("oops\n"),
        ["stream", "stderr", "oops\n"],
        stdout_display("after\n"),
        ["stream", "stdout", "after\n"],
        ["display_data", {"text/plain": "shown"}, {"component_id": "c1"}],
        stdout_display("then\n"),
        ["stream", "stdout", "then\n"],
        ["clear_output", False],
        stdout_display("last"),
        ["stream", "stdout", "last"],
    ]
    # The records hold the same texts in the same order, the thousand writes
    # of the loop in a few records.
    items = jupyter_kernel.value("[(r.type, r.name, r.text) for r in captured]")
    loop = items[:items.index(["stream", "stderr", "oops\n"])]
    assert all(item[:2] == ["stream", "stdout"] for item in loop) and len(loop) < 20
    assert "".join(text for _, _, text in loop) == lines
    assert items[len(loop):] == [
        ["stream", "stderr", "oops\n"],
        ["stream", "stdout", "after\n"],
        ["display_data", None, None],
        ["stream", "stdout", "then\n"],
        ["clear_output", None, None],
        ["stream", "stdout", "last"],
    ]


def test_kernel_sends_held_text_while_the_cell_still_runs(jupyter_kernel, tmp_path):
    """A text written before a long pause reaches the front end within the
    kernel's own flush interval, not when the context closes."""
    go = tmp_path / "seen"
    jupyter_kernel.run_ok(SETUP)
    code = f"""
import pathlib, time
m = TarvelCaptureManager(metadata={{"component_id": "c1"}})
m.wrap_methods([], True, False)
print("before the pause")
deadline = time.monotonic() + 30
while not pathlib.Path({str(go)!r}).exists():
    assert time.monotonic() < deadline, "the held text never reached the front end"
    time.sleep(0.01)
m.unwrap_methods()
"""
    msg_id = jupyter_kernel.client.execute(code)
    messages = []
    while True:
        msg = jupyter_kernel.client.get_iopub_msg(timeout=60)
        if msg["parent_header"].get("msg_id") != msg_id:
            continue
        if msg["msg_type"] == "status" and msg["content"]["execution_state"] == "idle":
            break
        messages.append(msg)
        if msg["msg_type"] == "display_data":
            go.touch()
    reply = jupyter_kernel.client.get_shell_msg(timeout=60)
    assert reply["content"]["status"] == "ok"
    assert front_end(messages) == [stdout_display("before the pause\n"),
                                   ["stream", "stdout", "before the pause\n"]]
