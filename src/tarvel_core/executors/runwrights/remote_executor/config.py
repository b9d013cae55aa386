"""How a Celery application for remote component runs is set up.

The worker's application and the notebook's client are built by the same
function from the same settings module, so both sides agree on serialisers,
message signing and result lifetime; the tasks are reached by fixed names.
"""
import os

from celery import Celery

PING_TASK_NAME = "tarvel.remote.ping"
EXECUTE_TASK_NAME = "tarvel.remote.execute"

DEFAULT_SETTINGS_MODULE = __package__ + ".celeryconfig"


def settings_module():
    """The settings module in force: ``CELERY_CONFIG_MODULE`` or ours."""
    return os.environ.get("CELERY_CONFIG_MODULE") or DEFAULT_SETTINGS_MODULE


def create_app(broker=None, backend=None, **settings):
    """A Celery application configured from the settings module.

    ``broker`` and ``backend`` replace the settings' URLs when given; further
    keywords replace single settings.  Message signing is switched on when
    the settings name a signing key.
    """
    app = Celery("tarvel_core.remote", set_as_current=False)
    app.config_from_object(settings_module())
    if broker is not None:
        settings["broker_url"] = broker
    if backend is not None:
        settings["result_backend"] = backend
    if settings:
        app.conf.update(settings)
    if app.conf.security_key:
        app.setup_security(allowed_serializers=["json"])
    return app
