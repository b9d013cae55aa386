"""The Celery application a remote worker runs.

Start a worker with::

    celery -A tarvel_core.executors.runwrights.remote_executor.app worker --loglevel=INFO

Broker, result backend and signing come from the settings module (see
``celeryconfig``) or from ``CELERY_CONFIG_MODULE``.
"""
from tarvel_core.executors.runwrights.remote_executor.config import (
    EXECUTE_TASK_NAME,
    PING_TASK_NAME,
    create_app,
)
from tarvel_core.executors.runwrights.remote_executor.tasks import (
    TarvelRemoteComponentExecuteTask,
    TarvelRemotePingTask,
)

app = create_app()


def _register(task_class, name):
    task = task_class()
    task.name = name
    return app.register_task(task)


ping = _register(TarvelRemotePingTask, PING_TASK_NAME)
execute = _register(TarvelRemoteComponentExecuteTask, EXECUTE_TASK_NAME)
