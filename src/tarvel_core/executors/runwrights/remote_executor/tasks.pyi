"""Type stubs of tarvel_core.executors.runwrights.remote_executor.tasks (a C++ extension module)."""
from typing import Optional, Tuple
import celery.app.task

class TarvelRemotePingTask(celery.app.task.Task):
    def run(self) -> Tuple[bool, str]: ...


class TarvelRemoteComponentExecuteTask(celery.app.task.Task):
    def run(self, identifier: str, name: str, request: bytes, display_sub_port: Optional[int] = None, send_to_front: bool = True, verbose: bool = False) -> bytes: ...
