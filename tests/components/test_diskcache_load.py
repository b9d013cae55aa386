"""Adopting a written disk-cache directory instead of running a component again."""
import os
import pathlib
import shutil
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import diskcache_helpers as helpers  # noqa: E402

from tarvel_core.contrib import diskcache  # noqa: E402
from tarvel_core.misc import TarvelSpoolmark, TarvelStepmark  # noqa: E402


@pytest.fixture
def written(tmp_path):
    """A directory written by component c1 (code "x = 1")."""
    directory = tmp_path / "cache"
    writer = helpers.succeeded(helpers.component())
    writer.write_diskcache(str(directory))
    yield directory  # the writer, while it lives, keeps its directory
    del writer


def put(directory, **keys):
    with diskcache.Cache(directory=str(directory)) as store:
        for key, value in keys.items():
            store.set(key=key, value=value)


def unchanged(comp):
    return (comp.status, comp._spoolmark, comp._diskcache_dir, comp._in_and_out)


# Each refusal is set up so that a later check would raise or leave a trace
# if it ran: the order of the checks shows in what does not happen.
def _switch_off(directory, tmp_path):
    return helpers.component(diskcache_on=False), str(directory)


def _missing(directory, tmp_path):
    return helpers.component(), str(tmp_path / "missing")


def _a_file(directory, tmp_path):
    path = tmp_path / "file"
    path.write_text("")
    return helpers.component(), str(path)


def _no_cache(directory, tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()
    return helpers.component(), str(empty)


def _status(status):
    def setup(directory, tmp_path):
        # An identifier of the wrong type would raise, were it read.
        put(directory, status=status, identifier=7)
        return helpers.component(), str(directory)
    return setup


def _other_identifier(directory, tmp_path):
    # A code of the wrong type would raise, were it read.
    put(directory, code=7)
    return helpers.component(identifier="c2"), str(directory)


def _other_code(directory, tmp_path):
    return helpers.component(code="x = 2"), str(directory)


def _outputs_store_missing(directory, tmp_path):
    shutil.rmtree(directory / "non_module_outputs")
    return helpers.component(), str(directory)


REFUSALS = {
    "switch off": _switch_off,
    "path missing": _missing,
    "path is a file": _a_file,
    "no disk cache": _no_cache,
    "status failed": _status(TarvelSpoolmark.FAILED),
    "status updating": _status(TarvelSpoolmark.UPDATING),
    "another component": _other_identifier,
    "another code": _other_code,
    "outputs store missing": _outputs_store_missing,
}


# What the log line of each refusal says.
REASONS = {
    "switch off": "its disk cache is switched off",
    "path missing": "the directory does not exist",
    "path is a file": "it is not a directory",
    "no disk cache": "it holds no written disk cache",
    "status failed": "its write failed",
    "status updating": "it is still being written",
    "another component": "it was written by another component",
    "another code": "it was written for other code",
    "outputs store missing": "it is damaged: its outputs store is missing",
}


@pytest.mark.parametrize("case", list(REFUSALS))
def test_refusals_in_the_order_of_the_checks(written, tmp_path, component_log, case):
    comp, path = REFUSALS[case](written, tmp_path)
    before = unchanged(comp)
    assert comp.load_diskcache(path) is False
    assert unchanged(comp) == before
    assert len(component_log) == 1
    assert f"did not adopt the disk cache '{path}': {REASONS[case]}" in component_log[0]
    if case == "path missing":
        assert not os.path.exists(path)
    if case == "no disk cache":
        # The outputs store is opened only after every check passed.
        assert "non_module_outputs" not in os.listdir(path)


@pytest.mark.parametrize("value", [7, b"c1", ["c1"]], ids=["int", "bytes", "list"])
@pytest.mark.parametrize("key", ["identifier", "code"])
def test_stored_identity_that_is_not_text_is_an_error(written, key, value):
    put(written, **{key: value})
    before = helpers.main_store(written), helpers.outputs_store(written)
    comp = helpers.component()
    state = unchanged(comp)
    with pytest.raises(TypeError) as raised:
        comp.load_diskcache(str(written))
    assert str(raised.value) == (
        f"the stored '{key}' must be str or None, not {type(value).__name__}")
    assert unchanged(comp) == state
    assert comp.status == TarvelStepmark.INVALID
    # Nothing of the directory was given up.
    assert (helpers.main_store(written), helpers.outputs_store(written)) == before
    put(written, **{key: {"identifier": "c1", "code": "x = 1"}[key]})
    assert comp.load_diskcache(str(written)) is True
    assert comp.last_output == 42


def test_cache_dir_must_be_text(written):
    with pytest.raises(TypeError, match="cache_dir"):
        helpers.component().load_diskcache(written)


@pytest.mark.parametrize("outputs", [{"a": 1, "b": [1, 2, 3]}, {}])
def test_adoption_without_a_shell(tmp_path, outputs):
    directory = tmp_path / "cache"
    writer = helpers.succeeded(helpers.component(), outputs=outputs)
    writer.write_diskcache(str(directory))
    with diskcache.Cache(directory=str(directory)) as store:
        del store["outputs_summary"]
    comp = helpers.component()
    assert comp.load_diskcache(str(directory)) is True
    assert comp.status == TarvelStepmark.SUCCESSFUL
    assert comp.spoolmark == TarvelSpoolmark.CACHED
    assert comp.diskcache_dir == str(directory)
    assert comp.in_and_out.outputs == list(outputs)
    assert comp.outputs_summary == helpers.TarvelComponentOutputsSummaryModel()
    assert comp.non_module_outputs == (outputs or None)
    assert comp.last_output == 42
    assert comp.exception_msg is None
    # Loaded twice: adopted again.
    assert comp.load_diskcache(str(directory)) is True


# Runs in a fresh interpreter: a real cell run, then its directory written.
WRITE = """
from IPython.core.interactiveshell import InteractiveShell
import diskcache_helpers as helpers
shell = InteractiveShell.instance()
comp = helpers.component(code=CODE)
result = comp.execute(send_to_front=False)
assert comp.status == "successful", comp.exception_msg
comp.write_diskcache(DIRECTORY)
assert comp.spoolmark == "cached"
import json
result = {"captured": [item.text for item in comp.captured],
          "module_statements": comp.module_statements}
# A new metadata record turns the disk cache off without clearing it, so
# the directory outlives the component.
comp.metadata = helpers.TarvelComponentMetadataModel(diskcache=False)
"""

# Runs in another fresh interpreter: the directory adopted into its shell.
ADOPT = """
import json
from IPython.core.interactiveshell import InteractiveShell
import diskcache_helpers as helpers
shell = InteractiveShell.instance()
comp = helpers.component(code=CODE)
adopted = comp.load_diskcache(DIRECTORY)
ns = shell.user_ns
result = {
    "adopted": adopted,
    "status": str(comp.status.value),
    "spoolmark": str(comp.spoolmark.value),
    "last_output": comp.last_output,
    "non_module_outputs": comp.non_module_outputs,
    "module_statements": comp.module_statements,
    "captured": [item.text for item in comp.captured],
    "outputs": comp.in_and_out.outputs,
    "pushed": {name: repr(ns.get(name)) for name in ("total", "words", "json")},
    "memory": [comp._last_output, comp._non_module_outputs],
}
"""

CODE = "import json\nwords = ['a', 'b']\ntotal = len(words) + 40\nprint('ran')\ntotal"


def fresh(start, code, directory):
    """Run ``code`` in a fresh interpreter of its own; what it left in ``result``."""
    interpreter = start(f"CODE = {CODE!r}\nDIRECTORY = {str(directory)!r}\n",
                        cwd=directory.parent, path=[HERE])
    return interpreter.run(code)


def test_directory_written_in_one_session_is_adopted_in_another(tmp_path, fresh_interpreter):
    directory = tmp_path / "cache"
    wrote = fresh(fresh_interpreter, WRITE, directory)
    answer = fresh(fresh_interpreter, ADOPT, directory)
    assert answer["adopted"] is True
    assert (answer["status"], answer["spoolmark"]) == ("successful", "cached")
    assert answer["last_output"] == 42
    assert answer["non_module_outputs"] == {"words": ["a", "b"], "total": 42}
    assert answer["module_statements"] == wrote["module_statements"]
    assert set(answer["module_statements"]) == {"json"}
    assert answer["captured"] == wrote["captured"]
    assert sorted(answer["outputs"]) == ["total", "words"]
    assert answer["pushed"]["total"] == "42"
    assert answer["pushed"]["words"] == "['a', 'b']"
    assert answer["pushed"]["json"].startswith("<module 'json'")
    assert answer["memory"] == [None, None]
