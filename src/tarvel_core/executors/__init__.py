"""Component executors: local and remote."""
from tarvel_core.executors.runwrights.local_executor.executor import TarvelRunwright
from tarvel_core.executors.remote import TarvelRemoteRunwright

__all__ = ["TarvelRemoteRunwright", "TarvelRunwright"]
