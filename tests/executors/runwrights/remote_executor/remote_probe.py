"""Component runs on both roads, importable in the interpreters the tests start."""
import contextlib
import io
import multiprocessing
import os

from tarvel_core.components import TarvelComponentNotelet
from tarvel_core.misc.models import TarvelComponentMetadataModel as Meta
from tarvel_core.misc.models import TarvelComponentModel
from tarvel_core.misc.models import TarvelComponentRemoteConfigModel as Remote
from tests.components.notelet_probe import state

WAIT = 30  # seconds: the bound of every wait for a pool's delivery


def component(code, url=None, identifier="r1", name="remote"):
    """A component on the local road, or on the remote one when a URL is given."""
    metadata = Meta(remoteExecution=Remote(backend=url, broker=url)) if url else None
    return TarvelComponentNotelet(component=TarvelComponentModel(
        id=identifier, name=name, code=code, metadata=metadata))


def run(comp, **kwargs):
    """Execute; the component's state, what it returned and what it wrote."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        returned = comp.execute(**kwargs)
    return {**state(comp), "returned": repr(returned), "stdout": out.getvalue(),
            "stderr": err.getvalue(), "captured": captured(comp)}


def captured(comp):
    return [(item.type, item.name, item.text) for item in comp.captured or []]


def both_roads(code, url, **kwargs):
    """The same component run locally and remotely, nothing shown."""
    report = {}
    for road, where in (("local", None), ("remote", url)):
        comp = component(code, where)
        returned = comp.execute(send_to_front=False, **kwargs)
        report[road] = {**state(comp), "returned": repr(returned),
                        "captured": captured(comp)}
    return report


def shown_remotely(code, url):
    """What a remote run shows in a process without a notebook."""
    return run(component(code, url), send_to_front=True)


def unreachable(code, url, marker):
    """A component whose broker is out of reach, on both roads of execution."""
    report = {}
    comp = component(code, url)
    report["sync"] = run(comp)
    comp = component(code, url)
    ctx = multiprocessing.get_context("fork")
    with ctx.Pool(1) as pool:
        try:
            comp.execute_async(pool)
        except RuntimeError as exc:
            report["async raised"] = str(exc)
        report["async"] = state(comp)
    report["ran"] = os.path.exists(marker)
    return report


def through_a_pool(url):
    """The asynchronous remote road: pool worker -> client -> Celery worker."""
    ctx = multiprocessing.get_context("fork")
    report = {"here": os.getpid()}
    with ctx.Pool(1) as pool:
        report["pool worker"] = pool.apply(os.getpid)
        for case, code in (("success", "import os\nprint('from afar')\nos.getpid()"),
                           ("failing cell", "1 / 0")):
            comp = component(code, url, identifier=f"a-{len(report)}", name=case)
            pending = comp.execute_async(pool, display_sub_port=5555)
            assert pending.wait(WAIT) is None and pending.ready(), "no delivery in time"
            report[case] = {**state(comp), "returned": comp.last_output,
                            "captured": captured(comp)}
    return report
