"""The executor that runs a component in this process's shell."""
from tarvel_core.executors.runwrights.local_executor.executor import TarvelRunwright

__all__ = ["TarvelRunwright"]
