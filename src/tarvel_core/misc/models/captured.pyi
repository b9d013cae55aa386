"""Type stubs of tarvel_core.misc.models.captured (a C++ extension module)."""
from typing import Any, Dict, Optional, Literal
import pydantic.main

class TarvelCapturedModel(pydantic.main.BaseModel):
    type: Literal['clear_output', 'display_data', 'stream']
    wait: bool = False
    data: Optional[Dict[str, Any]] = None
    metadata: Optional[Dict[str, Any]] = None
    transient: Optional[Dict[str, Any]] = None
    update: bool = False
    name: Optional[Literal['stderr', 'stdout', '<stderr>', '<stdout>']] = None
    text: Optional[str] = None
