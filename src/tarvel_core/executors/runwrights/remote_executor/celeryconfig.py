"""Default Celery settings of the remote workers and of the client that reaches them.

Each value can come from the environment.  A deployment that needs more than
this (TLS options, other queues) points ``CELERY_CONFIG_MODULE`` at a settings
module of its own, read by the worker and by the notebook's client alike.
Broker and backend URLs may carry TLS options (``rediss://...?ssl_cert_reqs=required``).
"""
import os

broker_url = os.environ.get("CELERY_BROKER_URL", "redis://127.0.0.1:6379/0")
result_backend = os.environ.get("CELERY_RESULT_BACKEND", broker_url)

task_serializer = "json"
result_serializer = "json"
accept_content = ["json"]
result_accept_content = ["json"]

# The client reads each result once and then forgets it; this only bounds how
# long a result nobody came back for stays in the backend.
result_expires = int(os.environ.get("TARVEL_RESULT_EXPIRES", "3600"))

# A run is taken off the queue when it starts: a run that killed its worker is
# reported lost rather than handed to the next worker to kill that one too.
task_acks_late = False
# A run says which worker took it, so the client can tell when that worker is gone.
task_track_started = True
worker_prefetch_multiplier = 1
# A worker takes a run off the queue only when one of its pool processes is
# free to start it: a run queued behind a busy worker goes to an idle one, and
# none waits, taken but not started, in the broker's unacknowledged list of a
# worker that is then killed (it would be handed back only after an hour).
# (Releases of Celery that know the setting, with a Redis broker; older ones
# ignore it.)
worker_disable_prefetch = True
broker_connection_retry_on_startup = True

# Message signing: set all three paths (PEM files) on the workers and on the
# notebook side to have every task message and every result signed and checked.
security_key = os.environ.get("TARVEL_SECURITY_KEY")
security_key_password = os.environ.get("TARVEL_SECURITY_KEY_PASSWORD")
security_certificate = os.environ.get("TARVEL_SECURITY_CERTIFICATE")
security_cert_store = os.environ.get("TARVEL_SECURITY_CERT_STORE")
if security_key:
    task_serializer = "auth"
    accept_content = ["auth"]
    event_serializer = "auth"
