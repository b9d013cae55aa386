"""Type stubs of tarvel_core.misc.models.runwright (a C++ extension module)."""
from http import HTTPStatus
from typing import Any, Dict, Optional
import pydantic.main
from tarvel_core.misc.models.cache import TarvelCacheModel

class TarvelExecutionRequestModel(pydantic.main.BaseModel):
    cell_code: str
    module_statements: Optional[Dict[str, str]] = None
    non_module_inputs: Optional[Dict[str, Any]] = None
    parameters: Optional[Dict[str, Any]] = None
    credentials: Optional[Dict[str, Any]] = None


class TarvelExecutionResponseModel(pydantic.main.BaseModel):
    status: HTTPStatus
    result: TarvelCacheModel
    message: Optional[str] = None
