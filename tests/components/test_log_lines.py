"""The component's log lines name the operation that logged, not the caller's
function: the log format shows `funcName()`, and a line that named the
user's own pipeline step would point the reader at the wrong code."""
import logging
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import diskcache_helpers as helpers  # noqa: E402

from tarvel_core.common.info import APP_NAME  # noqa: E402


def write_switched_off(tmp_path):
    helpers.succeeded(helpers.component(diskcache_on=False)).write_diskcache(str(tmp_path))


def write_without_success(tmp_path):
    helpers.component().write_diskcache(str(tmp_path), async_true=True)


def load_switched_off(tmp_path):
    helpers.component(diskcache_on=False).load_diskcache(str(tmp_path))


def load_missing(tmp_path):
    helpers.component().load_diskcache(str(tmp_path / "absent"))


@pytest.mark.parametrize("operation, step", [
    ("write_diskcache", write_switched_off),
    ("write_diskcache", write_without_success),
    ("load_diskcache", load_switched_off),
    ("load_diskcache", load_missing),
], ids=lambda v: getattr(v, "__name__", v))
def test_a_refusal_names_the_operation(tmp_path, component_records, operation, step):
    records = component_records
    def my_pipeline_step():
        step(tmp_path)

    my_pipeline_step()
    assert [r.funcName for r in records] == [operation]
    record = records[0]
    assert (record.levelno, record.name) == (logging.INFO, f"{APP_NAME}.TarvelComponentNotelet")
    assert "did not" in record.getMessage()
    # What the mixin's format writes for it.
    line = logging.Formatter("%(name)s.%(funcName)s() %(levelname)s: %(message)s").format(record)
    assert line.startswith(f"{APP_NAME}.TarvelComponentNotelet.{operation}() INFO: Component 'prep'")
