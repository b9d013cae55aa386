"""Pipeline components."""
from tarvel_core.components.notelet import TarvelComponentNotelet

__all__ = ["TarvelComponentNotelet"]
