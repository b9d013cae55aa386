"""In-process IPython kernel host."""
from tarvel_core.executors.ipython_kernel.kernel import TarvelIPythonKernel

__all__ = ["TarvelIPythonKernel"]
