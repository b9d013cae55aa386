"""Records of a pipeline graph."""
from typing import Dict, List

from pydantic import BaseModel, Field

from tarvel_core.misc.models.component import TarvelComponentInfoModel, TarvelComponentModel


class TarvelDagEdgeModel(BaseModel):
    """One edge: the parent's results feed the child."""

    parent: str
    child: str


class TarvelDagModel(BaseModel):
    """The graph as the front end describes it."""

    nodes: List[TarvelComponentModel] = Field(default_factory=list)
    edges: List[TarvelDagEdgeModel] = Field(default_factory=list)


class TarvelDagComponentInfoModel(TarvelComponentInfoModel):
    """A component's information record with its parents."""

    parent_ids: List[str] = Field(default_factory=list)
    parent_names: List[str] = Field(default_factory=list)


class TarvelDagInfoModel(BaseModel):
    """What the core reports about a graph, components in topological order."""

    identifier: str
    components: Dict[str, TarvelDagComponentInfoModel] = Field(default_factory=dict)
