"""Records of a component as the front end sends it and as the core reports it."""
from typing import Any, Dict, List, Optional

from pydantic import BaseModel, Field


class TarvelComponentOutputsSummaryModel(BaseModel):
    """What a run added: names of new classes, functions, objects and modules."""

    classes: List[str] = Field(default_factory=list)
    functions: List[str] = Field(default_factory=list)
    objects: List[str] = Field(default_factory=list)
    modules: List[str] = Field(default_factory=list)


class TarvelComponentInOutModel(BaseModel):
    """Names a component received, produced and imported."""

    inputs: List[str] = Field(default_factory=list)
    outputs: List[str] = Field(default_factory=list)
    imports: List[str] = Field(default_factory=list)
    summary: TarvelComponentOutputsSummaryModel = Field(
        default_factory=TarvelComponentOutputsSummaryModel
    )


class TarvelComponentRemoteConfigModel(BaseModel):
    """Where a remotely executed component is sent."""

    backend: str
    broker: str


class TarvelComponentMetadataModel(BaseModel):
    """Per-component settings from the front end."""

    componentType: str = "TarvelComponentNotelet"
    diskcache: bool = False
    remoteExecution: Optional[TarvelComponentRemoteConfigModel] = None


class TarvelComponentModel(BaseModel):
    """A component as the front end describes it."""

    id: str
    name: str = ""
    code: str = ""
    metadata: Optional[TarvelComponentMetadataModel] = None


class TarvelComponentInfoModel(BaseModel):
    """What the core reports about one component."""

    identifier: str
    name: str
    code: str
    metadata: Optional[TarvelComponentMetadataModel] = None
    execution_status: str
    spoolmark: str
    diskcache_dir: Optional[str] = None
    inputs: List[str] = Field(default_factory=list)
    outputs: List[str] = Field(default_factory=list)
    imports: List[str] = Field(default_factory=list)
    summary: TarvelComponentOutputsSummaryModel = Field(
        default_factory=TarvelComponentOutputsSummaryModel
    )
    # The time of the last run as text; empty while the core keeps none.
    last_execution: str = ""

    def dict(self, **kwargs) -> Dict[str, Any]:  # callers use the field map by this name
        return self.model_dump(**kwargs)
