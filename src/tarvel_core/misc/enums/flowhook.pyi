"""Type stubs of tarvel_core.misc.enums.flowhook (a C++ extension module)."""
import enum

class TarvelFlowhookProcedure(str, enum.Enum):
    PIPELINE_UPDATED = 'pipeline:updated'
    PARAMETERS_UPDATED = 'parameters:updated'
    DISKCACHE_UPDATED = 'diskcache:updated'
    HPO_CANCELED = 'HPO:canceled'
    HPO_COMPLETED = 'HPO:completed'
    HPO_EARLY_STOPPED = 'HPO:early_stopped'
    HPO_ERROR = 'HPO:error'
    HPO_INPUT_ERROR = 'HPO:input_error'
    HPO_TARGET_VALUE = 'HPO:target_value'
    HPO_TRIAL_EXECUTED = 'HPO:trial_executed'


class TarvelFlowhookStatus(str, enum.Enum):
    SUCCESSFUL = 'successful'
    FAILED = 'failed'
