"""Data records exchanged inside the core and with the front end."""
from tarvel_core.misc.models.captured import TarvelCapturedModel
from tarvel_core.misc.models.component import (
    TarvelComponentInfoModel,
    TarvelComponentInOutModel,
    TarvelComponentMetadataModel,
    TarvelComponentModel,
    TarvelComponentOutputsSummaryModel,
    TarvelComponentRemoteConfigModel,
)
from tarvel_core.misc.models.cache import TarvelCacheModel
from tarvel_core.misc.models.dag import (
    TarvelDagComponentInfoModel,
    TarvelDagEdgeModel,
    TarvelDagInfoModel,
    TarvelDagModel,
)
from tarvel_core.misc.models.flowhook import TarvelFlowhookDataModel
from tarvel_core.misc.models.runwright import (
    TarvelExecutionRequestModel,
    TarvelExecutionResponseModel,
)
