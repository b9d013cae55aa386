"""A synchronous run inside a real Jupyter kernel, as the notebook sees it."""
STDERR = "application/vnd.jupyter.stderr"


def of_type(messages, msg_type):
    return [m["content"] for m in messages if m["msg_type"] == msg_type]


def tagged_results(messages):
    """The results the component sent.  (The kernel shell's own display hook
    may also show the cell's value while the executor runs it; that message
    carries no component id.)"""
    return [c for c in of_type(messages, "execute_result") if c["metadata"]]


def test_a_successful_run_shows_its_result_and_pushes_its_outputs(notebook):
    messages = notebook.run_ok(
        "comp = component('import json\\nimport os.path\\nanswer = 41 + 1\\nanswer', 'k1', 'nb')\n"
        "returned = comp.execute()\n"
    )
    assert tagged_results(messages) == [
        {"execution_count": 0, "data": {"text/plain": "42"}, "metadata": {"component_id": "k1"}}
    ]
    assert notebook.value(
        "[returned, type(answer).__name__, type(json).__name__, json.__name__, comp.status.value]"
    ) == [42, "int", "module", "json", "successful"]


def test_a_zero_result_is_shown_and_none_is_not(notebook):
    messages = notebook.run_ok("component('0', 'z1').execute()\ncomponent('None', 'z2').execute()\n")
    assert [r["metadata"] for r in tagged_results(messages)] == [{"component_id": "z1"}]


def test_a_failing_cell_shows_its_lines_once(notebook):
    messages = notebook.run_ok(
        "bad = component('left_behind = 1\\nraise ValueError(\"bad value\")', 'k2', 'nb')\n"
        "returned = bad.execute()\n"
    )
    lines = notebook.value("bad.exception_msg")
    assert any("bad value" in line for line in lines)
    shown = [d for d in of_type(messages, "display_data") if d["data"].get(STDERR) == "\n".join(lines)]
    assert len(shown) == 1 and shown[0]["metadata"] == {"component_id": "k2"}
    assert of_type(messages, "execute_result") == []
    assert notebook.value("[returned, bad.status.value, 'left_behind' in globals()]") == [
        None, "failed", False]


def test_replays_are_tagged_with_the_component(notebook):
    messages = notebook.run_ok(
        "comp = component('print(\"once more\")', 'k3', 'nb')\n"
        "comp.execute(send_to_front=False)\n"
        "comp.show_captured()\n"
        "comp.handle_error(ValueError('shown'))\n"
        "comp.show_exception_msg()\n"
    )
    texts = [(d["data"], d["metadata"]) for d in of_type(messages, "display_data")]
    assert ({"application/vnd.jupyter.stdout": "once more\n"}, {"component_id": "k3"}) in texts
    errors = [data[STDERR] for data, meta in texts if STDERR in data and meta == {"component_id": "k3"}]
    assert len(errors) == 1 and errors[0].endswith("TarvelPipelineError\x1b[0m: shown")
