"""Component executors: local and remote."""
from tarvel_core._optional import reexport

reexport(globals(), __name__ + ".runwrights.local_executor", "executor", "TarvelRunwright")
reexport(globals(), __name__, "remote", "TarvelRemoteRunwright")
