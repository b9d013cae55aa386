"""The pipeline error carries the error-display lines it was built with."""
import pickle

import cloudpickle
import pytest

from tarvel_core.misc import TarvelPipelineError

LINES = ["\x1b[31mTraceback\x1b[0m", "ValueError: bad value"]


@pytest.mark.parametrize("dumps", [pickle.dumps, cloudpickle.dumps], ids=["pickle", "cloudpickle"])
def test_error_keeps_its_lines_across_pickling(dumps):
    error = TarvelPipelineError(picked_stb=list(LINES))
    assert isinstance(error, Exception)
    assert error.picked_stb == LINES
    copy = pickle.loads(dumps(error))
    assert type(copy) is TarvelPipelineError and copy.picked_stb == LINES
    assert str(copy) == str(error) == "\n".join(LINES)


@pytest.mark.parametrize(
    "args, kwargs",
    [((LINES,), {}), ((), {}), ((), {"picked_stb": tuple(LINES)}), ((), {"picked_stb": None})],
)
def test_error_refuses_anything_but_a_keyword_list(args, kwargs):
    with pytest.raises(TypeError):
        TarvelPipelineError(*args, **kwargs)
