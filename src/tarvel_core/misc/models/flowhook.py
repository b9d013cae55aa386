"""The progress record posted to the API server."""
from typing import Any, Dict

from pydantic import BaseModel, Field

from tarvel_core.misc.enums.flowhook import TarvelFlowhookProcedure, TarvelFlowhookStatus


class TarvelFlowhookDataModel(BaseModel):
    """One progress record."""

    procedure: TarvelFlowhookProcedure
    status: TarvelFlowhookStatus
    msg: str
    successful: Dict[str, Any] = Field(default_factory=dict)

    def json(self, **kwargs) -> str:  # the connector posts the text of this name
        return self.model_dump_json(**kwargs)
