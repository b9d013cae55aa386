"""How a Celery application for remote component runs is set up.

The worker's application and the notebook's client are built by the same
function from the same settings module, so both sides agree on serialisers,
message signing and result lifetime; the tasks are reached by fixed names.
"""
import glob
import os
import time
import uuid

from celery import Celery

PING_TASK_NAME = "tarvel.remote.ping"
EXECUTE_TASK_NAME = "tarvel.remote.execute"

# The keyword of a run request that makes it unique and says until when it may
# run.  It travels in the message body, which signing covers, unlike the
# message's own id and expiry.
RUN_STAMP = "tarvel_run"
# What a run answers: the stamp of the request it ran, under this key, and the
# serialised response under the other.  Signing covers the whole answer, so a
# signed answer names the one request it belongs to.
RUN_RESPONSE = "response"

# The result backend keeps, under this prefix and the stamp's id, the name of
# the worker that took a run request, until the request expires: every worker
# and every notebook of the deployment sees it.
TAKEN_KEY_PREFIX = "tarvel-run-taken-"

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
    # URLs given here win over Celery's CELERY_BROKER_URL and
    # CELERY_RESULT_BACKEND, which would otherwise take precedence: a notebook
    # whose environment names one broker still reaches the component's own.
    app = Celery("tarvel_core.remote", set_as_current=False)
    app.config_from_object(settings_module())
    if broker is not None:
        settings.update(broker_url=broker, broker_read_url=broker, broker_write_url=broker)
    if backend is not None:
        settings["result_backend"] = backend
        app.backend_cls = backend  # what the application builds its backend from first
    if settings:
        app.conf.update(settings)
    if app.conf.security_key:
        _check_cert_store(app.conf.security_cert_store)
        # The notebook unpickles what a run answers: with signing on, a result
        # is signed by the worker and read only under a trusted signature.
        app.conf.update(result_serializer="auth", result_accept_content=["auth"])
        app.setup_security(allowed_serializers=["json"])
    return app


def _check_cert_store(store):
    """Refuse a certificate store that holds no certificate.

    Celery reads a store it cannot find as an empty one, and then reports
    every signed message as signed by an unknown certificate.
    """
    if not store:
        return  # Celery names the missing setting itself
    pattern = os.path.join(store, "*") if os.path.isdir(store) else store
    if not any(os.path.isfile(path) for path in glob.glob(pattern)):
        raise ValueError(f"Message signing: the certificate store {store!r} "
                         + ("holds no certificate" if os.path.isdir(store) else
                            "does not exist")
                         + " (TARVEL_SECURITY_CERT_STORE names the directory of the "
                         "trusted certificates).")


def run_stamp(lifetime):
    """What makes one run request unique, and the time (seconds since the epoch) it expires."""
    return {"id": uuid.uuid4().hex, "expires": time.time() + lifetime}


def taken_key(stamp_id):
    """The result backend's key that records who took the run request ``stamp_id``."""
    return TAKEN_KEY_PREFIX + stamp_id
