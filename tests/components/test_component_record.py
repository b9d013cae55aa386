"""A component's record: construction, identity, code, metadata, status and
the information record, with what each setter changes and what it keeps."""
import gc
import multiprocessing.reduction

import pytest

from tarvel_core.common import TarvelForkingPickler
from tarvel_core.components import TarvelComponentNotelet
from tarvel_core.components import notelet
from tarvel_core.misc import TarvelSpoolmark, TarvelStepmark
from tarvel_core.misc.models import (
    TarvelCacheModel,
    TarvelComponentMetadataModel,
    TarvelComponentModel,
    TarvelComponentOutputsSummaryModel,
    TarvelComponentRemoteConfigModel,
)

CACHE_FIELDS = ("_module_statements", "_non_module_outputs", "_last_output", "_captured",
                "_exception_msg", "_outputs_summary")

MEMBERS = [
    "__init__", "__del__", "id", "name", "cell_code", "last_expr", "metadata", "status",
    "component_type", "use_diskcache", "remote_config", "diskcache_dir", "spoolmark",
    "module_statements", "non_module_outputs", "outputs", "last_output", "captured",
    "exception_msg", "exception", "outputs_summary", "in_and_out", "info",
    "load_memory_cache", "clear_memory_cache", "load_diskcache", "clear_diskcache",
    "write_diskcache", "join_diskcache_task", "cancel_diskcache_task", "clear_cache",
    "show_last_output", "show_captured", "show_exception_msg", "handle_error", "execute",
    "execute_async", "_write_diskcache", "_execute_async_result",
]


class Renamed(TarvelComponentNotelet):
    pass


class TarvelComponentCustom(TarvelComponentNotelet):
    pass


def succeeded(comp, outputs=None):
    """Load a successful run's result, as an execution does."""
    outputs = {"b": 2, "a": 1} if outputs is None else outputs
    comp.load_memory_cache(cache=TarvelCacheModel(
        module_statements={}, non_module_outputs=outputs, last_output=3, captured=[],
        outputs_summary=TarvelComponentOutputsSummaryModel(objects=list(outputs)),
    ))
    return comp


def cache_fields(comp):
    return {field: getattr(comp, field) for field in CACHE_FIELDS}


class TestModule:
    def test_loading_installs_the_forking_pickler(self):
        assert multiprocessing.reduction.ForkingPickler is TarvelForkingPickler

    def test_constants_and_class_shape(self):
        assert notelet.EXC_LINE_LENGTH == 75
        assert notelet.EXC_TRACEBACK == "Traceback (most recent call last)"
        cls = TarvelComponentNotelet
        assert [b.__name__ for b in cls.__bases__] == ["LoggingMixin"]
        assert (cls.__module__, cls.__qualname__) == ("tarvel_core.components.notelet",
                                                      "TarvelComponentNotelet")
        assert [m for m in vars(cls) if m in MEMBERS] == MEMBERS
        assert all(vars(cls)[m] is not None for m in MEMBERS)


class TestConstruction:
    def test_a_new_component(self, make_component):
        comp = make_component(code="x = 1", identifier="n1", name="prep")
        assert (comp.id, comp.name, comp.cell_code) == ("n1", "prep", "x = 1")
        assert comp.status is TarvelStepmark.INVALID
        assert comp._spoolmark is TarvelSpoolmark.UNCACHED
        assert all(value is None for value in cache_fields(comp).values())
        assert comp._diskcache_dir is None and comp._diskcache_task is None
        assert comp._in_and_out is None
        info = comp.info.dict()
        assert info["last_execution"] == ""
        assert (info["inputs"], info["outputs"], info["imports"]) == ([], [], [])
        assert info["execution_status"] == "invalid" and info["spoolmark"] == "uncached"
        assert info["metadata"] == {"componentType": "TarvelComponentNotelet",
                                    "diskcache": False, "remoteExecution": None}

    def test_default_metadata_lands_in_the_callers_record(self):
        record = TarvelComponentModel(id="n1", name="prep", code="", metadata=None)
        comp = TarvelComponentNotelet(component=record)
        assert isinstance(record.metadata, TarvelComponentMetadataModel)
        assert comp.metadata is record.metadata
        comp.use_diskcache = True
        assert record.metadata.diskcache is True
        remote = TarvelComponentRemoteConfigModel(backend="redis://b", broker="redis://k")
        comp.remote_config = remote
        assert record.metadata.remoteExecution is remote
        assert comp.component_type == "TarvelComponentNotelet"

    def test_a_subclass_must_keep_the_name(self):
        # The qualified name counts: a class nested in a function has another beginning.
        class TarvelComponentNested(TarvelComponentNotelet):
            pass

        with pytest.raises(AssertionError):
            TarvelComponentNested(component=TarvelComponentModel(id="n1", name="p", code=""))
        record = TarvelComponentModel(id="n1", name="prep", code="")
        with pytest.raises(AssertionError, match=r"^Class name must start with 'TarvelComponent'\.$"):
            Renamed(component=record)
        assert record.metadata is None  # refused before the record was touched
        assert TarvelComponentCustom(component=record).id == "n1"

    def test_assertions_off_lets_every_name_and_status_through(self, fresh_interpreter):
        interpreter = fresh_interpreter(env={"PYTHONOPTIMIZE": "1"})
        status = interpreter.run("""
            from tarvel_core.components import TarvelComponentNotelet
            from tarvel_core.misc.models import TarvelComponentModel
            class Renamed(TarvelComponentNotelet):
                pass
            comp = Renamed(component=TarvelComponentModel(id="n1", name="p", code=""))
            comp.status = "whatever"
            result = comp.status
        """)
        assert status == "whatever"

    def test_a_record_missing_a_field_fails_and_finalising_stays_quiet(self):
        class Bare:
            metadata = TarvelComponentMetadataModel()
            id = "n1"

        with pytest.raises(AttributeError, match="name"):
            TarvelComponentNotelet(component=Bare())
        gc.collect()  # an exception leaving the finaliser would fail the test
        half = TarvelComponentNotelet.__new__(TarvelComponentNotelet)
        assert half.__del__() is None


class TestSetters:
    @pytest.mark.parametrize("prop, bad", [("name", None), ("name", 3), ("cell_code", None),
                                            ("cell_code", b"x = 1")])
    def test_text_setters_refuse_other_types(self, make_component, prop, bad):
        comp = succeeded(make_component())
        argument = {"name": "new_name", "cell_code": "new_cell_code"}[prop]
        before = (comp.name, comp.cell_code, comp.status, cache_fields(comp))
        with pytest.raises(TypeError, match=f"argument '{argument}'"):
            setattr(comp, prop, bad)
        assert (comp.name, comp.cell_code, comp.status, cache_fields(comp)) == before

    def test_name_changes_no_status(self, make_component):
        comp = succeeded(make_component())
        comp.name = "renamed"
        assert comp.name == "renamed" and comp.status is TarvelStepmark.SUCCESSFUL

    @pytest.mark.parametrize("start, new_code, status, emptied", [
        ("successful", "x = 1", TarvelStepmark.SUCCESSFUL, False),  # same text: nothing
        ("successful", "x = 2", TarvelStepmark.INVALID, True),
        ("invalid", "x = 2", TarvelStepmark.INVALID, False),  # already INVALID: caches kept
    ])
    def test_new_code(self, make_component, start, new_code, status, emptied):
        comp = succeeded(make_component(code="x = 1"))
        if start == "invalid":
            comp._status = TarvelStepmark.INVALID
        comp.cell_code = new_code
        assert comp.cell_code == new_code and comp.status is status
        assert (comp._last_output is None) is emptied

    @pytest.mark.parametrize("target, caches_kept, in_and_out_kept", [
        (TarvelStepmark.INVALID, False, False),
        (TarvelStepmark.RUNNING, True, False),
        (TarvelStepmark.FAILED, True, False),
        (TarvelStepmark.SUCCESSFUL, True, True),
    ])
    def test_status_transitions(self, make_component, target, caches_kept, in_and_out_kept):
        comp = succeeded(make_component())
        if target is TarvelStepmark.SUCCESSFUL:
            comp._status = TarvelStepmark.RUNNING
        record, fields = comp._in_and_out, cache_fields(comp)
        comp.status = target
        assert comp.status is target
        assert (cache_fields(comp) == fields) is caches_kept
        if not caches_kept:
            assert all(value is None for value in cache_fields(comp).values())
        assert (comp._in_and_out is record) is in_and_out_kept
        if not in_and_out_kept:
            assert comp._in_and_out is None

    def test_the_current_status_again_changes_nothing(self, make_component):
        comp = make_component()
        comp._last_output = "kept"
        comp.status = TarvelStepmark.INVALID
        assert comp._last_output == "kept"

    @pytest.mark.parametrize("bad", ["running", None, 3])
    def test_status_outside_the_enumeration(self, make_component, bad):
        comp = succeeded(make_component())
        with pytest.raises(AssertionError, match=rf"^{bad} is not a valid component status\.$"):
            comp.status = bad
        assert comp.status is TarvelStepmark.SUCCESSFUL and comp._in_and_out is not None

    def test_metadata_setter(self, make_component):
        remote = TarvelComponentRemoteConfigModel(backend="redis://b", broker="redis://k")
        comp = make_component(metadata=TarvelComponentMetadataModel(remoteExecution=remote))
        current = comp.metadata
        # An equal record keeps the installed object.
        comp.metadata = TarvelComponentMetadataModel(remoteExecution=remote)
        assert comp.metadata is current
        # A record without a remote configuration receives the current one.
        replacement = TarvelComponentMetadataModel(componentType="other", diskcache=True)
        comp.metadata = replacement
        assert comp.metadata is replacement and replacement.remoteExecution is remote
        # None installs a default record that keeps it too.
        comp.metadata = None
        assert comp.metadata == TarvelComponentMetadataModel(remoteExecution=remote)
        assert comp.status is TarvelStepmark.INVALID

    def test_metadata_replacement_changes_no_status_and_no_cache(self, make_component):
        comp = succeeded(make_component(metadata=TarvelComponentMetadataModel(diskcache=True)))
        fields = cache_fields(comp)
        comp.metadata = TarvelComponentMetadataModel(diskcache=False)
        assert comp.status is TarvelStepmark.SUCCESSFUL and cache_fields(comp) == fields

    def test_use_diskcache_compares_with_equality(self, make_component):
        comp = make_component(metadata=TarvelComponentMetadataModel(diskcache=True))
        record = comp.metadata
        comp.use_diskcache = 1  # equal to True: nothing stored
        assert record.diskcache is True
        comp.use_diskcache = False
        assert record.diskcache is False and comp.use_diskcache is False

    def test_switching_the_disk_cache_off_empties_it_and_keeps_the_directory(
            self, make_component, tmp_path):
        comp = succeeded(make_component(metadata=TarvelComponentMetadataModel(diskcache=True)))
        comp.write_diskcache(str(tmp_path / "cache"))
        assert comp.spoolmark is TarvelSpoolmark.CACHED
        comp.use_diskcache = False
        assert comp.spoolmark is TarvelSpoolmark.UNCACHED and comp.diskcache_dir is None
        assert (tmp_path / "cache").is_dir()

    def test_remote_config_setter(self, make_component):
        remote = TarvelComponentRemoteConfigModel(backend="redis://b", broker="redis://k")
        comp = succeeded(make_component(metadata=TarvelComponentMetadataModel(remoteExecution=remote)))
        comp.remote_config = TarvelComponentRemoteConfigModel(backend="redis://b", broker="redis://k")
        assert comp.remote_config is remote
        comp.remote_config = None
        assert comp.metadata.remoteExecution is None
        assert comp.status is TarvelStepmark.SUCCESSFUL


class TestDerived:
    @pytest.mark.parametrize("code, last", [
        ("x = 1\nx + 1", "x + 1"),
        ("x = 1", None),
        ("", None),
        ("a = 1; a\r\n\r\n", "a"),
    ])
    def test_last_expr(self, make_component, code, last):
        assert make_component(code=code).last_expr == last

    def test_info_of_a_run(self, make_component):
        comp = succeeded(make_component(identifier="n9", name="prep", code="b = 2"))
        comp._in_and_out.inputs = ["x"]
        info = comp.info
        assert info is not comp.info
        data = info.dict()
        assert data["identifier"] == "n9" and data["execution_status"] == "successful"
        assert (data["inputs"], data["outputs"]) == (["x"], ["b", "a"])
        assert data["summary"]["objects"] == ["b", "a"]
