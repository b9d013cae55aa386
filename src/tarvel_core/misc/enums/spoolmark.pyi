"""Type stubs of tarvel_core.misc.enums.spoolmark (a C++ extension module)."""
import enum

class TarvelSpoolmark(str, enum.Enum):
    UNCACHED = 'uncached'
    UPDATING = 'updating'
    CACHED = 'cached'
    FAILED = 'failed'
