"""Tasks a remote Celery worker runs."""
