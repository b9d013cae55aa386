"""The forking pickler: construction, its registry, and use by multiprocessing."""
import copyreg
import functools
import io
import logging
import multiprocessing.reduction
import pickle
import socket

import cloudpickle
import pytest

from tarvel_core.common import TarvelForkingPickler
from tarvel_core.common import pickler as pickler_module

# multiprocessing's own class: loading the component module puts ours in
# `multiprocessing.reduction.ForkingPickler` for the rest of the process, but
# the reducer base keeps the stock class.
STOCK_PICKLER = multiprocessing.reduction.AbstractReducer.ForkingPickler


@pytest.fixture(autouse=True)
def restore_registries():
    """Registrations are process-wide: give each test the registries it found."""
    ours = dict(TarvelForkingPickler._extra_reducers)
    stock = dict(STOCK_PICKLER._extra_reducers)
    try:
        yield
    finally:
        TarvelForkingPickler._extra_reducers.clear()
        TarvelForkingPickler._extra_reducers.update(ours)
        STOCK_PICKLER._extra_reducers.clear()
        STOCK_PICKLER._extra_reducers.update(stock)


def test_class_shape():
    assert TarvelForkingPickler.__bases__ == (cloudpickle.Pickler,)
    assert TarvelForkingPickler.__module__ == "tarvel_core.common.pickler"
    assert pickler_module.cloudpickle is cloudpickle
    assert isinstance(TarvelForkingPickler.__dict__["_extra_reducers"], dict)
    # multiprocessing's own unpickling entry point, unchanged.
    assert TarvelForkingPickler.loads is pickle.loads


class _Recorder(cloudpickle.Pickler):
    """Stands after TarvelForkingPickler in the MRO and records the call."""

    calls = []

    def __init__(self, *args, **kwargs):
        type(self).calls.append((args, kwargs))
        super().__init__(*args, **kwargs)


class _Probe(TarvelForkingPickler, _Recorder):
    pass


def _callback(buffer):
    return True


@pytest.mark.parametrize(
    "construct, protocol, callback",
    [
        (lambda f: _Probe(f), None, None),
        (lambda f: _Probe(file=f), None, None),
        (lambda f: _Probe(f, 4), 4, None),
        (lambda f: _Probe(f, None, _callback), None, _callback),
        (lambda f: _Probe(f, buffer_callback=_callback, protocol=5), 5, _callback),
    ],
)
def test_constructor_passes_three_keywords_on(construct, protocol, callback):
    _Recorder.calls.clear()
    buffer = io.BytesIO()
    construct(buffer)
    assert _Recorder.calls == [((), {"file": buffer, "protocol": protocol, "buffer_callback": callback})]


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), ((io.BytesIO(), None, None, "extra"), {}), ((io.BytesIO(),), {"fix_imports": True})],
)
def test_constructor_refuses_wrong_arguments_before_the_base_runs(args, kwargs):
    _Recorder.calls.clear()
    with pytest.raises(TypeError):
        _Probe(*args, **kwargs)
    assert _Recorder.calls == []


def test_registry_is_seeded_with_multiprocessing_reducers():
    stock = STOCK_PICKLER._extra_reducers
    assert stock, "multiprocessing registers its reducers when it loads"
    for kind, reduce in stock.items():
        assert TarvelForkingPickler._extra_reducers[kind] is reduce
    assert socket.socket in TarvelForkingPickler._extra_reducers
    assert functools.partial in TarvelForkingPickler._extra_reducers
    # A copy: registering on ours does not reach multiprocessing's class.
    TarvelForkingPickler.register(_Point, _as_tuple)
    assert _Point not in stock


def _register_on_class(cls, kind, reduce):
    return cls.register(kind, reduce)


def _register_on_instance(cls, kind, reduce):
    return cls(io.BytesIO()).register(type=kind, reduce=reduce)


class _Inheriting(TarvelForkingPickler):
    pass


class _Owning(TarvelForkingPickler):
    _extra_reducers = {}


@pytest.mark.parametrize("register", [_register_on_class, _register_on_instance])
@pytest.mark.parametrize(
    "cls, registry",
    [
        (TarvelForkingPickler, TarvelForkingPickler._extra_reducers),
        (_Inheriting, TarvelForkingPickler._extra_reducers),
        (_Owning, _Owning._extra_reducers),
    ],
)
def test_register_records_into_the_registry_it_finds(register, cls, registry):
    class Kind:
        pass

    first, second = (lambda o: (Kind, ())), (lambda o: (Kind, ()))
    others = [r for r in (TarvelForkingPickler._extra_reducers, _Owning._extra_reducers)
              if r is not registry]
    before = [dict(r) for r in others]

    assert register(cls, Kind, first) is None
    assert registry[Kind] is first
    register(cls, Kind, second)
    assert registry[Kind] is second
    assert [dict(r) for r in others] == before
    _Owning._extra_reducers.pop(Kind, None)


class _Point:
    def __init__(self, x):
        self.x = x


def _as_tuple(point):
    return tuple, ((point.x, "reduced"),)


def test_registered_reducers_take_part_in_pickling():
    assert pickle.loads(TarvelForkingPickler.dumps(_Point(3))).x == 3
    TarvelForkingPickler.register(_Point, _as_tuple)
    assert pickle.loads(TarvelForkingPickler.dumps(_Point(3))) == (3, "reduced")
    # A registration also overrides what cloudpickle itself would do.
    TarvelForkingPickler.register(logging.Logger, lambda lg: (str, (lg.name,)))
    assert pickle.loads(TarvelForkingPickler.dumps(logging.getLogger("x.y"))) == "x.y"
    # A subclass with a registry of its own keeps its entries to itself.
    _Owning.register(_Point, lambda p: (int, (p.x,)))
    try:
        assert pickle.loads(_Owning.dumps(_Point(5))) == 5
        assert pickle.loads(TarvelForkingPickler.dumps(_Point(5))) == (5, "reduced")
    finally:
        _Owning._extra_reducers.pop(_Point)


def test_reducers_multiprocessing_registers_later_take_part():
    """multiprocessing.connection registers its reducers on the stock class
    when it loads, which may be after this module was loaded."""

    class Late:
        pass

    multiprocessing.reduction.register(Late, lambda obj: (str, ("late",)))
    assert Late not in TarvelForkingPickler._extra_reducers
    assert pickle.loads(TarvelForkingPickler.dumps(Late())) == "late"
    # copyreg's table still applies underneath.
    copyreg.pickle(_Point, lambda p: (str, ("copyreg",)))
    try:
        assert pickle.loads(TarvelForkingPickler.dumps(_Point(1))) == "copyreg"
    finally:
        del copyreg.dispatch_table[_Point]


def test_dumps_carries_what_only_cloudpickle_can():
    factor = 7

    class Local:
        def scale(self, x):
            return x * factor

    payload = {"closure": lambda x: x + factor, "instance": Local()}
    data = TarvelForkingPickler.dumps(payload)
    assert isinstance(data, memoryview)
    copy = TarvelForkingPickler.loads(data)
    assert copy["closure"](1) == 8 and copy["instance"].scale(2) == 14
    with pytest.raises(Exception):
        STOCK_PICKLER.dumps(payload)


@pytest.mark.parametrize("protocol", [2, 4, 5, None])
def test_dumps_honours_the_protocol(protocol):
    data = bytes(TarvelForkingPickler.dumps([1, "two"], protocol))
    assert data[:2] == bytes([0x80, protocol or pickle.HIGHEST_PROTOCOL])
    assert pickle.loads(data) == [1, "two"]


# Defined in the snippet, whose namespace no worker can import: the
# functions reach the spawn workers by value, which only cloudpickle does.
POOL_SNIPPET = r"""
import multiprocessing, multiprocessing.reduction as reduction, socket, sys

# Installed before multiprocessing.connection and .queues load, as the
# pipeline-component module does: those modules bind the class at load.
assert "multiprocessing.connection" not in sys.modules
assert "multiprocessing.queues" not in sys.modules
from tarvel_core.common import TarvelForkingPickler
reduction.ForkingPickler = TarvelForkingPickler


def square(x):
    return x * x


def send_over(sock, text):
    with sock:
        sock.sendall(text.encode())
    return len(text)


import multiprocessing.connection as connection
assert connection._ForkingPickler is TarvelForkingPickler
results = {}
offset = 40
for method in ("fork", "spawn"):
    ctx = multiprocessing.get_context(method)
    with ctx.Pool(2) as pool:
        # Bounded waits: a pickling fault in a worker would otherwise
        # leave the pool waiting for a result that never comes.
        mapped = pool.map_async(square, range(6)).get(timeout=60)
        closure = pool.apply_async(lambda x: x + offset, (2,)).get(timeout=60)
        mine, theirs = socket.socketpair()
        with mine:
            mine.settimeout(60)
            sent = pool.apply_async(send_over, (theirs, method)).get(timeout=60)
            theirs.close()
            received = b""
            while chunk := mine.recv(64):
                received += chunk
        results[method] = [mapped, closure, sent, received.decode()]
        pool.close()
        pool.join()
result = results
"""


def test_installed_pickler_drives_fork_and_spawn_pools(fresh_interpreter):
    results = fresh_interpreter().run(POOL_SNIPPET, timeout=120)
    for method in ("fork", "spawn"):
        assert results[method] == [[0, 1, 4, 9, 16, 25], 42, len(method), method]
