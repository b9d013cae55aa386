"""Type stubs of tarvel_core.misc.enums.stepmark (a C++ extension module)."""
import enum

class TarvelStepmark(str, enum.Enum):
    INVALID = 'invalid'
    RUNNING = 'running'
    SUCCESSFUL = 'successful'
    FAILED = 'failed'
