"""Pipeline errors and the shared enumerations."""
from tarvel_core.misc.enums.flowhook import TarvelFlowhookProcedure, TarvelFlowhookStatus
from tarvel_core.misc.enums.spoolmark import TarvelSpoolmark
from tarvel_core.misc.enums.stepmark import TarvelStepmark


class TarvelPipelineError(Exception):
    """A component's failure, carried as the error-display lines it showed."""

    def __init__(self, *, picked_stb):
        if type(picked_stb) is not list:
            raise TypeError(
                f"argument 'picked_stb' must be list, not {type(picked_stb).__name__}"
            )
        super().__init__("\n".join(str(line) for line in picked_stb))
        self.picked_stb = picked_stb

    def __reduce__(self):
        return _rebuild_pipeline_error, (type(self), self.picked_stb)


def _rebuild_pipeline_error(cls, picked_stb):
    return cls(picked_stb=picked_stb)
