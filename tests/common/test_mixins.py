"""The logging mixin: per-class loggers, their handlers, and the log file."""
import datetime
import http
import logging
import logging.handlers
import os
import pathlib
import re

import pytest

from tarvel_core.common import mixins
from tarvel_core.common.info import APP_NAME
from tarvel_core.common.mixins import LoggingMixin

RECORD_FORMAT = "%(asctime)s %(name)s.%(funcName)s() %(levelname)s: %(message)s"
DATE_FORMAT = "[%Y-%m-%d %H:%M:%S]"
LINE = re.compile(
    r"^(?P<stamp>\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\]) "
    r"(?P<name>\S+)\.(?P<func>\w+)\(\) (?P<level>[A-Z]+): (?P<message>.*)$"
)


def log_file(folder):
    return folder / f"{APP_NAME}-{os.getpid()}.log"


def handler_kinds(logger):
    return [(type(h), h.level) for h in logger.handlers]


EQUIPPED = [
    (logging.StreamHandler, logging.INFO),
    (logging.handlers.RotatingFileHandler, logging.DEBUG),
]


def test_module_constants_and_imports():
    assert mixins.ROOT_LOGGER_NAME == APP_NAME
    assert os.path.isabs(mixins.FILE_LOGS_DIR)
    assert os.path.basename(mixins.FILE_LOGS_DIR) == f".{APP_NAME}-logs"
    for name in ("logging", "os", "Any", "Dict", "List", "APP_NAME"):
        assert hasattr(mixins, name), name
    assert mixins.logging.handlers is logging.handlers
    assert LoggingMixin.__bases__ == (object,)
    assert LoggingMixin.__module__ == "tarvel_core.common.mixins"
    assert LoggingMixin.__doc__ == "A mixin class to add logging."


def test_first_construction_equips_the_class_logger(logs_dir):
    class Equipped(LoggingMixin):
        pass

    assert not logs_dir.exists()
    obj = Equipped()
    logger = obj.logger
    assert logger is logging.getLogger(f"{APP_NAME}.{Equipped.__qualname__}")
    assert handler_kinds(logger) == EQUIPPED
    stream, rotating = logger.handlers
    assert stream.formatter is rotating.formatter
    assert stream.formatter._fmt == RECORD_FORMAT
    assert stream.formatter.datefmt == DATE_FORMAT
    assert rotating.baseFilename == str(log_file(logs_dir))
    assert (rotating.maxBytes, rotating.backupCount, rotating.encoding, rotating.mode) == (
        10485760, 10, "utf-8", "a")
    assert logger.level == logging.DEBUG and logger.propagate is False
    # The file exists from the construction on, although nothing was logged.
    assert log_file(logs_dir).read_text() == ""
    assert vars(obj) == {}


def test_log_lines_reach_file_and_stderr_by_level(logs_dir, capsys):
    class Chatty(LoggingMixin):
        def work(self):
            self.logger.debug("only in the file")
            self.logger.info("in both: %s", "ünïcode")

    before = datetime.datetime.now().replace(microsecond=0)
    Chatty().work()
    after = datetime.datetime.now()
    for handler in Chatty().logger.handlers:
        handler.flush()

    file_lines = log_file(logs_dir).read_text(encoding="utf-8").splitlines()
    err_lines = capsys.readouterr().err.splitlines()
    parsed = [LINE.match(line) for line in file_lines]
    assert all(parsed), file_lines
    assert [(m["name"], m["func"], m["level"], m["message"]) for m in parsed] == [
        (f"{APP_NAME}.{Chatty.__qualname__}", "work", "DEBUG", "only in the file"),
        (f"{APP_NAME}.{Chatty.__qualname__}", "work", "INFO", "in both: ünïcode"),
    ]
    stamp = datetime.datetime.strptime(parsed[0]["stamp"], DATE_FORMAT)
    assert before <= stamp <= after
    assert err_lines == file_lines[1:]


def _one_class():
    cls = type("PairSingle", (LoggingMixin,), {})
    return [cls, cls], 1


def _class_and_subclass():
    base = type("PairBase", (LoggingMixin,), {})
    derived = type("PairDerived", (base,), {})
    return [base, derived], 2


def _same_qualname_in_two_modules():
    first = type("PairTwin", (LoggingMixin,), {"__module__": "first_module"})
    second = type("PairTwin", (LoggingMixin,), {"__module__": "second_module"})
    return [first, second], 1


@pytest.mark.parametrize("classes", [_one_class, _class_and_subclass, _same_qualname_in_two_modules])
def test_one_handler_pair_per_class_logger(classes, logs_dir):
    kinds, expected_loggers = classes()
    objects = [cls() for cls in kinds] + [cls() for cls in kinds]

    loggers = {id(o.logger): o.logger for o in objects}
    assert len(loggers) == expected_loggers
    for obj in objects:
        # Named after the most derived class, looked up afresh each time.
        assert obj.logger is logging.getLogger(f"{APP_NAME}.{type(obj).__qualname__}")
    for logger in loggers.values():
        assert handler_kinds(logger) == EQUIPPED
    # Every class logger of the process writes the same per-process file.
    files = {lg.handlers[1].baseFilename for lg in loggers.values()}
    assert files == {str(log_file(logs_dir))}


def test_logger_with_a_handler_is_not_equipped_again(logs_dir):
    class Preset(LoggingMixin):
        pass

    logger = logging.getLogger(f"{APP_NAME}.{Preset.__qualname__}")
    own = logging.NullHandler()
    logger.addHandler(own)
    logger.setLevel(logging.ERROR)

    Preset()
    assert logger.handlers == [own]
    assert logger.propagate is True
    assert logger.level == logging.DEBUG
    assert not logs_dir.exists()

    # An outside change of level is undone by the next construction.
    logger.setLevel(logging.CRITICAL)
    Preset()
    assert logger.level == logging.DEBUG


class _Recorder:
    """The class after the mixin in the MRO; it records what reached it."""

    def __init__(self, *args, **kwargs):
        name = f"{APP_NAME}.{type(self).__qualname__}"
        self.seen = (args, kwargs, list(logging.getLogger(name).handlers))


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), ((1, "two"), {}), ((), {"key": [3]}), ((1,), {"key": None, "other": 2})],
)
def test_construction_is_cooperative(args, kwargs, logs_dir):
    class Cooperative(LoggingMixin, _Recorder):
        pass

    obj = Cooperative(*args, **kwargs)
    # The next class ran first, before the logger had any handler.
    assert obj.seen == (args, kwargs, [])
    assert handler_kinds(obj.logger) == EQUIPPED


def test_subclass_constructor_reaches_the_mixin_through_super(logs_dir):
    class Component(LoggingMixin):
        def __init__(self, name):
            super().__init__()
            self._name = name

    obj = Component("c1")
    assert vars(obj) == {"_name": "c1"}
    assert handler_kinds(obj.logger) == EQUIPPED
    assert obj.logger.name == f"{APP_NAME}.{Component.__qualname__}"


def test_failing_next_constructor_leaves_logger_untouched(logs_dir):
    class Refusing:
        def __init__(self):
            raise RuntimeError("next class failed")

    class Guarded(LoggingMixin, Refusing):
        pass

    with pytest.raises(RuntimeError, match="next class failed"):
        Guarded()
    assert logging.getLogger(f"{APP_NAME}.{Guarded.__qualname__}").handlers == []
    assert not logs_dir.exists()

    # With object next, extra arguments are object's to refuse.
    class Plain(LoggingMixin):
        pass

    with pytest.raises(TypeError):
        Plain(unexpected=1)


def test_logger_property_is_read_only(logs_dir):
    class ReadOnly(LoggingMixin):
        pass

    obj = ReadOnly()
    with pytest.raises(AttributeError):
        obj.logger = logging.getLogger("elsewhere")
    assert obj.logger.name == f"{APP_NAME}.{ReadOnly.__qualname__}"


def test_logs_folder_is_fixed_when_the_module_loads(tmp_path, fresh_interpreter):
    """A real process: the folder comes from the working directory at load
    time, is created at the first construction only, and gets real lines."""
    loaded_in = tmp_path / "loaded-here"
    moved_to = tmp_path / "moved-here"
    loaded_in.mkdir()
    moved_to.mkdir()
    interpreter = fresh_interpreter(cwd=loaded_in)
    answer = interpreter.run(
        f"""
        import os
        from tarvel_core.common import mixins
        folder = mixins.FILE_LOGS_DIR
        created_at_load = os.path.exists(folder)
        os.chdir({str(moved_to)!r})

        class Worker(mixins.LoggingMixin):
            def run(self):
                self.logger.debug("debug line")
                self.logger.info("info line")

        Worker().run()
        result = [folder, created_at_load, os.getpid()]
        """
    )
    assert interpreter.close() == 0
    folder, created_at_load, pid = answer
    assert folder == str(loaded_in / f".{APP_NAME}-logs")
    assert created_at_load is False
    assert os.listdir(moved_to) == []
    lines = (loaded_in / f".{APP_NAME}-logs" / f"{APP_NAME}-{pid}.log").read_text().splitlines()
    assert [LINE.match(line).group("func", "level", "message") for line in lines] == [
        ("run", "DEBUG", "debug line"),
        ("run", "INFO", "info line"),
    ]
    assert interpreter.errors().splitlines() == lines[1:]


# ------------------------------------------------------------ static operations


@pytest.fixture
def app_logger():
    """The application logger, emptied for the test (restored afterwards)."""
    logger = logging.getLogger(mixins.ROOT_LOGGER_NAME)
    for handler in list(logger.handlers):
        logger.removeHandler(handler)
    return logger


def test_set_root_logging_level_sets_only_the_first_handler(app_logger):
    first, second = logging.NullHandler(), logging.NullHandler()
    app_logger.addHandler(first)
    app_logger.addHandler(second)
    own_level = app_logger.level

    LoggingMixin.set_root_logging_level(logging.ERROR)
    assert (first.level, second.level) == (logging.ERROR, logging.NOTSET)
    LoggingMixin.set_root_logging_level(level=logging.WARNING)
    assert (first.level, second.level) == (logging.WARNING, logging.NOTSET)
    assert app_logger.level == own_level


def test_set_root_logging_level_without_handlers_says_what_is_missing(app_logger):
    name = mixins.ROOT_LOGGER_NAME
    with pytest.raises(IndexError, match=f"application logger '{name}' has no handler"):
        LoggingMixin.set_root_logging_level(logging.INFO)


@pytest.mark.parametrize("bad", [True, 10.0, "10", None, http.HTTPStatus.OK])
def test_set_root_logging_level_refuses_non_integers(bad, app_logger):
    handler = logging.NullHandler()
    handler.setLevel(logging.WARNING)
    app_logger.addHandler(handler)
    with pytest.raises(TypeError, match="'level'"):
        LoggingMixin.set_root_logging_level(bad)
    assert handler.level == logging.WARNING


def _rotating(path, **limits):
    handler = logging.handlers.RotatingFileHandler(str(path), encoding="utf-8", **limits)
    handler.setFormatter(logging.Formatter("%(message)s"))
    return handler


def _write(handler, text):
    handler.emit(logging.makeLogRecord({"msg": text, "levelno": logging.INFO}))
    handler.flush()


@pytest.fixture
def old_log(app_logger, logs_dir):
    """The application logger with one rotating handler on logs/old.log."""
    logs_dir.mkdir()
    handler = _rotating(logs_dir / "old.log", maxBytes=100, backupCount=2)
    handler.setLevel(logging.WARNING)
    app_logger.addHandler(handler)
    _write(handler, "old line")
    return handler


@pytest.mark.parametrize("spelling", ["old", "./old", "sub/../old", "alias/old", "hardlink"])
def test_set_logging_filename_same_file_moves_nothing(spelling, old_log, app_logger, logs_dir):
    (logs_dir / "sub").mkdir()
    (logs_dir / "alias").symlink_to(logs_dir, target_is_directory=True)
    os.link(logs_dir / "old.log", logs_dir / "hardlink.log")

    LoggingMixin.set_logging_filename(spelling)
    assert app_logger.handlers == [old_log]
    assert (logs_dir / "old.log").read_text() == "old line\n"
    _write(old_log, "still here")
    assert (logs_dir / "old.log").read_text() == "old line\nstill here\n"


@pytest.mark.parametrize("new_exists", [False, True])
def test_set_logging_filename_moves_the_live_file(new_exists, old_log, app_logger, logs_dir):
    (logs_dir / "old.log.1").write_text("backup\n")
    if new_exists:
        (logs_dir / "new.log").write_text("earlier\n")
    stream = logging.StreamHandler()
    app_logger.addHandler(stream)
    app_logger.handlers.insert(0, app_logger.handlers.pop())  # a non-file handler first

    LoggingMixin.set_logging_filename("new")

    assert not (logs_dir / "old.log").exists()
    assert (logs_dir / "old.log.1").read_text() == "backup\n"
    expected = ("earlier\n" if new_exists else "") + "old line\n"
    assert (logs_dir / "new.log").read_text() == expected
    assert app_logger.handlers[0] is stream
    replacement = app_logger.handlers[-1]
    assert len(app_logger.handlers) == 2
    assert type(replacement) is logging.handlers.RotatingFileHandler
    assert replacement.baseFilename == str(logs_dir / "new.log")
    assert (replacement.maxBytes, replacement.backupCount, replacement.encoding) == (
        10485760, 10, "utf-8")
    assert replacement.formatter is old_log.formatter
    assert replacement.level == logging.WARNING
    _write(replacement, "after the move")
    assert (logs_dir / "new.log").read_text() == expected + "after the move\n"


def test_set_logging_filename_repoints_every_rotating_handler(old_log, app_logger, logs_dir):
    other = _rotating(logs_dir / "other.log")
    plain = logging.FileHandler(str(logs_dir / "plain.log"))
    app_logger.addHandler(other)
    app_logger.addHandler(plain)
    _write(other, "other line")

    LoggingMixin.set_logging_filename("joined")

    assert app_logger.handlers[0] is plain
    moved = app_logger.handlers[1:]
    assert [h.baseFilename for h in moved] == [str(logs_dir / "joined.log")] * 2
    assert (logs_dir / "joined.log").read_text() == "old line\nother line\n"
    assert not (logs_dir / "old.log").exists() and not (logs_dir / "other.log").exists()
    for number, handler in enumerate(moved):
        _write(handler, f"from {number}")
    assert (logs_dir / "joined.log").read_text().endswith("from 0\nfrom 1\n")
    plain.close()

    # The replacements stand last: the first handler is now the plain one.
    LoggingMixin.set_root_logging_level(logging.CRITICAL)
    assert plain.level == logging.CRITICAL
    assert [h.level for h in moved] == [logging.WARNING, logging.NOTSET]


@pytest.mark.parametrize("bad", [None, b"new", 3, pathlib.Path("new")])
def test_set_logging_filename_refuses_non_text(bad, old_log, app_logger, logs_dir):
    with pytest.raises(TypeError, match="'filename'"):
        LoggingMixin.set_logging_filename(bad)
    assert app_logger.handlers == [old_log]
    assert sorted(p.name for p in logs_dir.iterdir()) == ["old.log"]


def test_class_loggers_share_one_file_handler_through_rotation(logs_dir):
    """After a rotation every class logger writes the new file, none the backup."""
    first = type("RotatingFirst", (LoggingMixin,), {})()
    second = type("RotatingSecond", (LoggingMixin,), {})()
    shared = first.logger.handlers[1]
    assert second.logger.handlers[1] is shared

    first.logger.debug("before rotation")
    shared.doRollover()
    first.logger.debug("first after rotation")
    second.logger.debug("second after rotation")
    shared.flush()

    live = log_file(logs_dir).read_text(encoding="utf-8")
    backup = log_file(logs_dir).with_name(log_file(logs_dir).name + ".1").read_text(encoding="utf-8")
    assert "before rotation" in backup
    assert "after rotation" not in backup
    assert "first after rotation" in live and "second after rotation" in live


FORKED_CHILD_LOGS = """
import os, sys
from tarvel_core.common.mixins import LoggingMixin
class Forked(LoggingMixin):
    pass
parent = Forked()
parent.logger.debug("parent line")
pid = os.fork()
if pid == 0:
    Forked().logger.debug("child line %d" % os.getpid())
    for h in Forked().logger.handlers:
        h.flush()
    os._exit(0)
_, status = os.waitpid(pid, 0)
parent.logger.debug("parent again")
result = [pid, status]
"""


def test_forked_child_logs_into_a_file_of_its_own_pid(tmp_path, fresh_interpreter):
    interpreter = fresh_interpreter(cwd=tmp_path)
    child_pid, status = interpreter.run(FORKED_CHILD_LOGS)
    assert interpreter.close() == 0, interpreter.errors()
    assert status == 0
    files = {p.name: p.read_text(encoding="utf-8") for p in (tmp_path / f".{APP_NAME}-logs").iterdir()}
    child_file = f"{APP_NAME}-{child_pid}.log"
    assert f"child line {child_pid}" in files.pop(child_file)
    (parent_text,) = files.values()
    assert "parent line" in parent_text and "parent again" in parent_text
    assert "child line" not in parent_text
