"""The status and procedure enumerations: values, lookup, pickling."""
import enum
import importlib
import json
import pickle

import cloudpickle
import pytest

import tarvel_core.misc as misc
from tarvel_core.misc.enums.flowhook import TarvelFlowhookProcedure, TarvelFlowhookStatus
from tarvel_core.misc.enums.flowmark import TarvelFlowmark
from tarvel_core.misc.enums.spoolmark import TarvelSpoolmark
from tarvel_core.misc.enums.spreadmode import TarvelSpreadmode
from tarvel_core.misc.enums.stepmark import TarvelStepmark

RUN_STATES = [("INVALID", "invalid"), ("RUNNING", "running"),
              ("SUCCESSFUL", "successful"), ("FAILED", "failed")]

ENUMERATIONS = [
    # class, module, value type, docstring, members in declaration order
    (TarvelFlowhookProcedure, "flowhook", str,
     "Data structure for the procedure of the TarvelCallback.",
     [("PIPELINE_UPDATED", "pipeline:updated"), ("PARAMETERS_UPDATED", "parameters:updated"),
      ("DISKCACHE_UPDATED", "diskcache:updated"), ("HPO_CANCELED", "HPO:canceled"),
      ("HPO_COMPLETED", "HPO:completed"), ("HPO_EARLY_STOPPED", "HPO:early_stopped"),
      ("HPO_ERROR", "HPO:error"), ("HPO_INPUT_ERROR", "HPO:input_error"),
      ("HPO_TARGET_VALUE", "HPO:target_value"), ("HPO_TRIAL_EXECUTED", "HPO:trial_executed")]),
    (TarvelFlowhookStatus, "flowhook", str, "Data structure for the status of the TarvelCallback.",
     [("SUCCESSFUL", "successful"), ("FAILED", "failed")]),
    (TarvelFlowmark, "flowmark", str, "Data structure for the status of the TarvelPipeline.",
     RUN_STATES),
    (TarvelStepmark, "stepmark", str, "Data structure for the status of the TarvelComponent.",
     RUN_STATES),
    (TarvelSpoolmark, "spoolmark", str, "Data structure for the state of the TarvelDiskcache.",
     [("UNCACHED", "uncached"), ("UPDATING", "updating"), ("CACHED", "cached"),
      ("FAILED", "failed")]),
    (TarvelSpreadmode, "spreadmode", int, "DAG execution types.",
     [("SINGLE_THREAD", 0), ("MULTI_THREAD", 1), ("MULTI_PROCESS", 2), ("SERVER_DISPATCH", 3)]),
]
IDS = [row[0].__name__ for row in ENUMERATIONS]


@pytest.mark.parametrize("cls, module, value_type, doc, members", ENUMERATIONS, ids=IDS)
def test_enumeration_shape(cls, module, value_type, doc, members):
    dotted = f"tarvel_core.misc.enums.{module}"
    assert cls.__module__ == dotted
    assert getattr(importlib.import_module(dotted), cls.__name__) is cls
    assert importlib.import_module(dotted).Enum is enum.Enum
    assert cls.__bases__ == (value_type, enum.Enum)
    assert cls.__doc__ == doc
    assert [(m.name, m.value) for m in cls] == members


@pytest.mark.parametrize("cls, module, value_type, doc, members", ENUMERATIONS, ids=IDS)
def test_members_equal_their_values_and_are_found_by_them(cls, module, value_type, doc, members):
    for name, value in members:
        member = cls[name]
        assert member == value and isinstance(member, value_type)
        assert cls(value) is member
        assert member in cls
        assert json.loads(json.dumps({"v": member}))["v"] == value


@pytest.mark.parametrize(
    "cls, lookup",
    [
        (TarvelStepmark, "RUNNING"),  # a name, not a value
        (TarvelStepmark, "Running"),  # another letter case
        (TarvelSpoolmark, "running"),  # another enumeration's value
        (TarvelFlowhookProcedure, "hpo:error"),
        (TarvelSpreadmode, 4),
        (TarvelSpreadmode, "2"),
    ],
)
def test_lookup_is_by_exact_value(cls, lookup):
    with pytest.raises(ValueError):
        cls(lookup)


def test_equal_values_across_enumerations():
    assert TarvelStepmark.FAILED == TarvelSpoolmark.FAILED == TarvelFlowhookStatus.FAILED
    assert TarvelStepmark.RUNNING == TarvelFlowmark.RUNNING
    assert TarvelStepmark.RUNNING is not TarvelFlowmark.RUNNING
    assert TarvelSpreadmode.MULTI_PROCESS == 2
    assert TarvelSpreadmode(3) is TarvelSpreadmode.SERVER_DISPATCH


def test_package_reexports():
    assert misc.TarvelStepmark is TarvelStepmark
    assert misc.TarvelSpoolmark is TarvelSpoolmark
    assert misc.TarvelFlowhookProcedure is TarvelFlowhookProcedure
    assert misc.TarvelFlowhookStatus is TarvelFlowhookStatus


@pytest.mark.parametrize("dumps", [pickle.dumps, cloudpickle.dumps], ids=["pickle", "cloudpickle"])
def test_members_pickle_by_reference(dumps):
    members = [member for row in ENUMERATIONS for member in row[0]]
    data = dumps(members)
    # By reference: the class is named, not carried.
    assert b"tarvel_core.misc.enums.stepmark" in data
    assert all(a is b for a, b in zip(pickle.loads(data), members))
