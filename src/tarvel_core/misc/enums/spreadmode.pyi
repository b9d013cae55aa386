"""Type stubs of tarvel_core.misc.enums.spreadmode (a C++ extension module)."""
import enum

class TarvelSpreadmode(int, enum.Enum):
    SINGLE_THREAD = 0
    MULTI_THREAD = 1
    MULTI_PROCESS = 2
    SERVER_DISPATCH = 3
