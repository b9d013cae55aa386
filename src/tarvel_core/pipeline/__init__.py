"""The pipeline graph."""
from tarvel_core.pipeline._dag import TarvelDagBase, TarvelNodeView

__all__ = ["TarvelDagBase", "TarvelNodeView"]
