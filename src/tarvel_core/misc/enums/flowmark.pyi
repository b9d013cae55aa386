"""Type stubs of tarvel_core.misc.enums.flowmark (a C++ extension module)."""
import enum

class TarvelFlowmark(str, enum.Enum):
    INVALID = 'invalid'
    RUNNING = 'running'
    SUCCESSFUL = 'successful'
    FAILED = 'failed'
