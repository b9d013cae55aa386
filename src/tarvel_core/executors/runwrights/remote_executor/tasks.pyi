"""Type stubs of tarvel_core.executors.runwrights.remote_executor.tasks (a C++ extension module)."""
import celery.app.task

class TarvelRemotePingTask(celery.app.task.Task):
    def run(self): ...


class TarvelRemoteComponentExecuteTask(celery.app.task.Task):
    def run(self, *args, **kwargs): ...
