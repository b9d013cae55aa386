"""The pipeline graph."""
from tarvel_core._optional import reexport

reexport(globals(), __name__, "_dag", "TarvelDagBase", "TarvelNodeView")
