"""Results of a component: loading them into memory, clearing, and the
result properties, gated by the status and read from a disk store while one
is in use."""
import os

import diskcache
import pytest

from tarvel_core.misc import TarvelPipelineError, TarvelSpoolmark, TarvelStepmark
from tarvel_core.misc.models import (
    TarvelCacheModel,
    TarvelCapturedModel,
    TarvelComponentInOutModel,
    TarvelComponentMetadataModel,
    TarvelComponentOutputsSummaryModel,
)

EMPTY_SUMMARY = TarvelComponentOutputsSummaryModel()
EMPTY_IN_OUT = TarvelComponentInOutModel()
LINES = ["\x1b[0;31m---\x1b[0m", "ValueError", "frames", "ValueError: bad"]


def success_record(outputs=None):
    outputs = {"b": 2, "a": 1} if outputs is None else outputs
    return TarvelCacheModel(
        module_statements={"np": "__import__('math')"}, non_module_outputs=outputs,
        last_output=0, captured=[TarvelCapturedModel(type="stream", name="stdout", text="hi")],
        outputs_summary=TarvelComponentOutputsSummaryModel(objects=list(outputs)),
    )


RESULT_PROPS = ("module_statements", "non_module_outputs", "last_output", "captured",
                "exception_msg", "exception")


class TestLoading:
    def test_a_successful_run(self, make_component):
        comp = make_component()
        comp._in_and_out = TarvelComponentInOutModel(inputs=["x"], imports=["import os"])
        record = success_record()
        comp.load_memory_cache(cache=record)
        assert comp.status is TarvelStepmark.SUCCESSFUL
        assert comp.non_module_outputs is record.non_module_outputs  # held, not copied
        assert comp.module_statements is record.module_statements
        assert comp.last_output == 0 and comp.captured is record.captured
        assert comp.exception_msg is None and comp.exception is None
        assert comp.in_and_out.outputs == ["b", "a"]
        assert comp.in_and_out.summary is record.outputs_summary
        assert (comp.in_and_out.inputs, comp.in_and_out.imports) == (["x"], ["import os"])
        assert comp.outputs_summary is record.outputs_summary

    def test_a_failed_run(self, make_component):
        comp = make_component()
        comp.load_memory_cache(success_record())
        comp.load_memory_cache(cache=TarvelCacheModel(exception_msg=LINES))
        assert comp.status is TarvelStepmark.FAILED
        assert comp.exception_msg == LINES
        exc = comp.exception
        assert isinstance(exc, TarvelPipelineError) and exc.picked_stb == LINES
        assert exc is not comp.exception
        for prop in ("captured", "last_output", "module_statements", "non_module_outputs"):
            assert getattr(comp, prop) is None
        assert comp.in_and_out == EMPTY_IN_OUT and comp.outputs_summary == EMPTY_SUMMARY
        assert comp._in_and_out is None

    def test_outputs_that_are_no_map_fail_before_the_status(self, make_component):
        comp = make_component()
        with pytest.raises((AttributeError, TypeError)):
            comp.load_memory_cache(TarvelCacheModel.model_construct(non_module_outputs=[1]))
        assert comp.status is TarvelStepmark.INVALID

    @pytest.mark.parametrize("status", [TarvelStepmark.RUNNING, TarvelStepmark.INVALID])
    def test_results_hidden_while_no_run_is_current(self, make_component, status):
        comp = make_component()
        comp.load_memory_cache(success_record())
        comp._status = status
        assert all(getattr(comp, prop) is None for prop in RESULT_PROPS)
        assert comp.outputs_summary == EMPTY_SUMMARY and comp.in_and_out == EMPTY_IN_OUT
        assert comp.outputs is None

    def test_clearing(self, make_component):
        comp = make_component()
        comp.load_memory_cache(success_record())
        record = comp._in_and_out
        comp.clear_memory_cache()
        assert comp.status is TarvelStepmark.SUCCESSFUL and comp.in_and_out is record
        assert comp.outputs_summary == EMPTY_SUMMARY and comp.last_output is None
        comp.load_memory_cache(success_record())
        comp.clear_cache()
        assert comp.module_statements is None and comp.status is TarvelStepmark.SUCCESSFUL

    @pytest.mark.parametrize("field, value, prop", [
        ("_module_statements", [("a", "b")], "module_statements"),
        ("_captured", ("item",), "captured"),
    ])
    def test_result_types_are_enforced(self, make_component, field, value, prop):
        comp = make_component()
        comp.load_memory_cache(success_record())
        setattr(comp, field, value)
        with pytest.raises(TypeError):
            getattr(comp, prop)


def adopt(comp, directory, main, outputs):
    """Put a written disk store in place, as adopting a directory does."""
    with diskcache.Cache(directory=str(directory)) as store:
        store.set("status", TarvelSpoolmark.CACHED)
        for key, value in main.items():
            store.set(key, value)
    with diskcache.Cache(directory=os.path.join(directory, "non_module_outputs")) as store:
        for key, value in outputs.items():
            store.set(key, value)
    comp.clear_memory_cache()
    comp._diskcache_dir = str(directory)
    comp._spoolmark = TarvelSpoolmark.CACHED
    comp._status = TarvelStepmark.SUCCESSFUL


class TestDiskSource:
    @pytest.fixture
    def comp(self, make_component):
        return make_component(metadata=TarvelComponentMetadataModel(diskcache=True))

    def test_reads_come_from_the_store(self, comp, tmp_path):
        summary = TarvelComponentOutputsSummaryModel(objects=["y"])
        captured = [TarvelCapturedModel(type="stream", name="stdout", text="x")]
        adopt(comp, tmp_path, {"module_statements": {"m": "s"}, "last_output": 5,
                               "captured": captured, "outputs_summary": summary},
              {"y": [1], "z": 2})
        assert comp.spoolmark is TarvelSpoolmark.CACHED
        assert comp.diskcache_dir == str(tmp_path)
        assert comp.module_statements == {"m": "s"} and comp.last_output == 5
        assert comp.captured == captured and comp.outputs_summary == summary
        assert comp.non_module_outputs == {"y": [1], "z": 2}
        assert comp.non_module_outputs["y"] is not comp.non_module_outputs["y"]  # fresh reads

    def test_a_sparse_store(self, comp, tmp_path):
        adopt(comp, tmp_path, {}, {})
        assert comp.non_module_outputs is None
        assert comp.module_statements is None and comp.last_output is None
        assert comp.captured is None and comp.outputs_summary == EMPTY_SUMMARY

    def test_a_stored_value_of_the_wrong_type(self, comp, tmp_path):
        adopt(comp, tmp_path, {"captured": "text"}, {})
        with pytest.raises(TypeError):
            comp.captured

    @pytest.mark.parametrize("change, spoolmark", [
        (lambda c: setattr(c, "_status", TarvelStepmark.RUNNING), TarvelSpoolmark.UNCACHED),
        (lambda c: setattr(c.metadata, "diskcache", False), TarvelSpoolmark.UNCACHED),
        (lambda c: setattr(c, "_diskcache_dir", None), TarvelSpoolmark.UNCACHED),
        (lambda c: setattr(c, "_spoolmark", TarvelSpoolmark.FAILED), TarvelSpoolmark.FAILED),
    ])
    def test_spoolmark(self, comp, tmp_path, change, spoolmark):
        adopt(comp, tmp_path, {"last_output": 5}, {})
        change(comp)
        assert comp.spoolmark is spoolmark
        if spoolmark is not TarvelSpoolmark.CACHED:
            assert comp.last_output is None  # back to the (empty) memory cache

    def test_switch_off_hides_the_directory(self, comp, tmp_path):
        adopt(comp, tmp_path, {}, {})
        comp.metadata.diskcache = False
        assert comp.diskcache_dir is None and comp._diskcache_dir == str(tmp_path)
