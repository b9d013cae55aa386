"""The results record of one component run."""
from typing import Any, Dict, List, Optional

from pydantic import BaseModel

from tarvel_core.misc.models.captured import TarvelCapturedModel
from tarvel_core.misc.models.component import TarvelComponentOutputsSummaryModel


class TarvelCacheModel(BaseModel):
    """Results of one execution, or only its error lines when it failed."""

    module_statements: Optional[Dict[str, str]] = None
    non_module_outputs: Optional[Dict[str, Any]] = None
    last_output: Any = None
    captured: Optional[List[TarvelCapturedModel]] = None
    outputs_summary: Optional[TarvelComponentOutputsSummaryModel] = None
    exception_msg: Optional[List[str]] = None
