"""The captured-output item and the execution request and response records."""
import base64
import http
import typing

import cloudpickle
import pydantic
import pytest

from tarvel_core.misc import models
from tarvel_core.misc.models import (
    TarvelCacheModel,
    TarvelCapturedModel,
    TarvelComponentOutputsSummaryModel,
    TarvelExecutionRequestModel,
    TarvelExecutionResponseModel,
)
from tarvel_core.misc.models import captured as captured_module
from tarvel_core.misc.models import runwright as runwright_module


@pytest.mark.parametrize(
    "module, names",
    [
        (captured_module, {"Any": typing.Any, "Dict": typing.Dict, "Optional": typing.Optional,
                           "Literal": typing.Literal, "BaseModel": pydantic.BaseModel}),
        (runwright_module, {"HTTPStatus": http.HTTPStatus, "Any": typing.Any, "Dict": typing.Dict,
                            "Optional": typing.Optional, "BaseModel": pydantic.BaseModel,
                            "TarvelCacheModel": TarvelCacheModel}),
    ],
)
def test_modules_keep_their_imports(module, names):
    for name, value in names.items():
        assert getattr(module, name) is value, name


@pytest.mark.parametrize(
    "cls, module, doc, fields",
    [
        (TarvelCapturedModel, "captured", "Model definition for captured outputs of TarvelCapturedIO.",
         {"type": ..., "wait": False, "data": None, "metadata": None, "transient": None,
          "update": False, "name": None, "text": None}),
        (TarvelExecutionRequestModel, "runwright", "Model for remote execution request arguments.",
         {"cell_code": ..., "module_statements": None, "non_module_inputs": None,
          "parameters": None, "credentials": None}),
        (TarvelExecutionResponseModel, "runwright", "Model for remote execution result response.",
         {"status": ..., "result": ..., "message": None}),
    ],
)
def test_record_fields_in_order_with_defaults(cls, module, doc, fields):
    assert cls.__module__ == f"tarvel_core.misc.models.{module}"
    assert cls.__bases__ == (pydantic.BaseModel,)
    assert cls.__doc__ == doc
    assert getattr(models, cls.__name__) is cls
    declared = cls.model_fields
    assert list(declared) == list(fields)
    for name, default in fields.items():
        if default is ...:
            assert declared[name].is_required(), name
        else:
            assert declared[name].default == default, name


def test_defaults_of_a_bare_stream_item_and_request():
    item = TarvelCapturedModel(type="stream")
    assert item.model_dump() == {"type": "stream", "wait": False, "data": None, "metadata": None,
                                 "transient": None, "update": False, "name": None, "text": None}
    request = TarvelExecutionRequestModel(cell_code="x = 1")
    assert (request.module_statements, request.non_module_inputs, request.parameters,
            request.credentials) == (None, None, None, None)


@pytest.mark.parametrize(
    "cls, fields",
    [
        (TarvelCapturedModel, {}),
        (TarvelCapturedModel, {"type": "execute_result"}),
        (TarvelCapturedModel, {"type": "stream", "name": "stdin"}),
        (TarvelCapturedModel, {"type": "stream", "name": "STDOUT"}),
        (TarvelCapturedModel, {"type": "display_data", "data": ["not", "a", "map"]}),
        (TarvelCapturedModel, {"type": "stream", "text": 5}),
        (TarvelExecutionRequestModel, {}),
        (TarvelExecutionRequestModel, {"cell_code": "x", "module_statements": {"np": 1}}),
        (TarvelExecutionResponseModel, {"status": http.HTTPStatus.OK}),
        (TarvelExecutionResponseModel, {"status": 299, "result": TarvelCacheModel()}),
        (TarvelExecutionResponseModel, {"status": http.HTTPStatus.OK, "result": "not a record"}),
    ],
)
def test_invalid_records_are_refused(cls, fields):
    with pytest.raises(pydantic.ValidationError):
        cls(**fields)


@pytest.mark.parametrize("name", ["stderr", "stdout", "<stderr>", "<stdout>", None])
def test_stream_names_accepted(name):
    assert TarvelCapturedModel(type="stream", name=name, text="t").name == name


def test_response_status_and_assignment():
    response = TarvelExecutionResponseModel(status=206, result=TarvelCacheModel())
    assert response.status is http.HTTPStatus.PARTIAL_CONTENT
    assert response.message is None
    response.message = "dropped outputs"
    response.status = http.HTTPStatus.INTERNAL_SERVER_ERROR
    assert (response.status, response.message) == (500, "dropped outputs")


def test_copy_is_shallow():
    metadata = {"component_id": "c1"}
    item = TarvelCapturedModel(type="stream", name="stdout", text="hi", metadata=metadata)
    copy = item.model_copy()
    assert copy == item and copy is not item

    copy.data = {"application/vnd.jupyter.stdout": "hi"}
    assert item.data is None
    copy.metadata["extra"] = 1
    assert item.metadata == {"component_id": "c1", "extra": 1}
    assert copy.metadata is item.metadata


def test_outside_summary_lists_are_fresh():
    first, second = TarvelComponentOutputsSummaryModel(), TarvelComponentOutputsSummaryModel()
    first.classes.append("A")
    assert second.classes == [] and second.modules == []
    failure = TarvelCacheModel(exception_msg=["Traceback", "ValueError: x"])
    assert failure.captured is None and failure.exception_msg == ["Traceback", "ValueError: x"]


def test_records_survive_cloudpickle_across_a_child_process(fresh_interpreter):
    request = TarvelExecutionRequestModel(
        cell_code="y = x * 2",
        module_statements={"np": '__import__("importlib").import_module("json")'},
        non_module_inputs={"x": 21, "scale": lambda v: v * 3},
        parameters={"p": [1, 2]},
    )
    encoded = base64.b64encode(cloudpickle.dumps(request)).decode()
    encoded_response = fresh_interpreter().run(
        f"""
        import base64, http, cloudpickle
        from tarvel_core.misc.models import (
            TarvelCacheModel, TarvelCapturedModel, TarvelComponentOutputsSummaryModel,
            TarvelExecutionRequestModel, TarvelExecutionResponseModel)
        request = cloudpickle.loads(base64.b64decode({encoded!r}))
        assert type(request) is TarvelExecutionRequestModel
        inputs = request.non_module_inputs
        item = TarvelCapturedModel(type="stream", name="stdout",
                                   text=str(inputs["scale"](inputs["x"])))
        result = TarvelCacheModel(
            module_statements=request.module_statements,
            non_module_outputs={{"y": inputs["x"] * 2, "p": request.parameters["p"]}},
            last_output=request.cell_code,
            captured=[item],
            outputs_summary=TarvelComponentOutputsSummaryModel(objects=["y"]),
        )
        response = TarvelExecutionResponseModel(status=http.HTTPStatus.OK, result=result)
        result = base64.b64encode(cloudpickle.dumps(response)).decode()
        """
    )
    response = cloudpickle.loads(base64.b64decode(encoded_response))
    assert type(response) is TarvelExecutionResponseModel
    assert response.status is http.HTTPStatus.OK and response.message is None
    result = response.result
    assert type(result) is TarvelCacheModel
    assert result.module_statements == request.module_statements
    assert result.non_module_outputs == {"y": 42, "p": [1, 2]}
    assert result.last_output == "y = x * 2"
    assert result.captured == [TarvelCapturedModel(type="stream", name="stdout", text="63")]
    assert type(result.captured[0]) is TarvelCapturedModel
    assert result.outputs_summary.objects == ["y"]
