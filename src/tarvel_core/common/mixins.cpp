// The logging mixin: one logger per class, set up on first construction,
// writing standard error and a per-process rotating file in the logs folder
// of the working directory the process had when this module loaded.
#include "tarvel/exit.hpp"  // first of all: it replaces Python's reference releases

#include "tarvel/capi.hpp"
#include "tarvel/pyhelpers.hpp"
#include "tarvel/state.hpp"

namespace py = pybind11;

namespace {

constexpr const char *kRecordFormat = "%(asctime)s %(name)s.%(funcName)s() %(levelname)s: %(message)s";
constexpr const char *kDateFormat = "[%Y-%m-%d %H:%M:%S]";
constexpr long kMaxBytes = 10485760;  // 10 MiB per file before rotation
constexpr long kBackupCount = 10;

// The constants and imported modules are read from the module namespace at
// every call, so what a caller rebinds there is what the operations use.
struct Mixins {
    py::object module;
    // Names looked up on every construction and every `logger` access, made
    // once: building them per call cost more than the registry lookup.
    tarvel::Name logging_name{"logging"};
    tarvel::Name get_logger_name{"getLogger"};
    tarvel::Name root_name_name{"ROOT_LOGGER_NAME"};
    tarvel::Name class_name{"__class__"};
    tarvel::Name qualname_name{"__qualname__"};
    tarvel::Name handlers_name{"handlers"};
    tarvel::Name logger_name{"logger"};
    tarvel::Name set_level_name{"setLevel"};
    tarvel::Name debug_name{"DEBUG"};

    py::object attr(const char *name) const { return module.attr(name); }
    py::object logging() const { return module.attr(logging_name); }
    py::object os_path() const { return attr("os").attr("path"); }
    py::str root_name() const { return py::str(module.attr(root_name_name.ptr())); }

    py::object get_logger(py::handle name) const { return logging().attr(get_logger_name)(name); }

    py::object class_logger(py::handle self) const {
        py::object qualname = self.attr(class_name).attr(qualname_name);
        py::str name = tarvel::format("%S.%S", root_name().ptr(), qualname.ptr());
        return get_logger(name);
    }

    py::object rotating_handler(py::handle filename) const {
        return logging().attr("handlers").attr("RotatingFileHandler")(
            py::arg("filename") = filename, py::arg("maxBytes") = kMaxBytes,
            py::arg("backupCount") = kBackupCount, py::arg("encoding") = "utf-8");
    }

    // First construction of a class whose logger has no handler of its own.
    void equip(py::handle logger) const {
        py::object logging_mod = logging();
        py::object formatter = logging_mod.attr("Formatter")(kRecordFormat, kDateFormat);

        py::object stream = logging_mod.attr("StreamHandler")();
        stream.attr("setFormatter")(formatter);
        stream.attr("setLevel")(logging_mod.attr("INFO"));
        logger.attr("addHandler")(stream);

        logger.attr("addHandler")(process_file_handler(formatter));
        logger.attr("propagate") = false;
    }

    // The one file handler of this process, shared by every class logger: a
    // handler per logger on one file breaks rotation (after one of them
    // rotates, the others go on writing into the renamed backup and later
    // rotations overwrite backups early).  It is kept on the module.
    py::object process_file_handler(py::handle formatter) const {
        py::object path = log_path(attr("os").attr("getpid")());
        py::object shared = attr("_process_file_handler");
        // The same file: this process, and the logs folder it has now.
        if (!shared.is_none()) {
            py::object current = shared.attr("baseFilename");
            if (current.equal(os_path().attr("abspath")(path))) return shared;
        }

        py::object folder = attr("FILE_LOGS_DIR");
        // Another process of the same working directory may create the folder
        // between the test and the creation; that is no error.
        if (!os_path().attr("exists")(folder).cast<bool>())
            attr("os").attr("makedirs")(folder, py::arg("exist_ok") = true);
        py::object file = rotating_handler(path);
        file.attr("setFormatter")(formatter);
        file.attr("setLevel")(logging().attr("DEBUG"));
        module.attr("_process_file_handler") = file;
        return file;
    }

    py::object log_path(py::handle pid) const {
        py::str leaf(root_name() + py::str("-") + py::str(pid) + py::str(".log"));
        return os_path().attr("join")(attr("FILE_LOGS_DIR"), leaf);
    }

    // In a forked child: the loggers it inherited would write into the
    // parent's file, and two processes rotating one file lose lines.  The
    // child's handler opens its own file on the first record, so a child
    // that never logs leaves no file behind.
    void after_fork_in_child() const {
        py::object inherited = attr("_process_file_handler");
        if (inherited.is_none()) return;
        py::object pid = attr("os").attr("getpid")();
        py::object own = logging().attr("handlers").attr("RotatingFileHandler")(
            py::arg("filename") = log_path(pid), py::arg("maxBytes") = kMaxBytes,
            py::arg("backupCount") = kBackupCount, py::arg("encoding") = "utf-8",
            py::arg("delay") = true);
        own.attr("setFormatter")(inherited.attr("formatter"));
        own.attr("setLevel")(inherited.attr("level"));
        module.attr("_process_file_handler") = own;

        py::object loggers = logging().attr("Logger").attr("manager").attr("loggerDict");
        py::object logger_type = logging().attr("Logger");
        for (py::handle logger : py::list(loggers.attr("values")())) {
            if (!tarvel::is_instance(logger, logger_type)) continue;
            py::list handlers = logger.attr("handlers");
            for (size_t i = 0; i < handlers.size(); ++i)
                if (py::handle(handlers[i]).is(inherited)) handlers[i] = own;
        }
        // The child's copy of the parent's descriptor; the parent's is untouched.
        inherited.attr("close")();
    }

    // Whether `old_path` and `new_path` name one file in different spellings
    // (dot parts, "..", a symlink, a hard link).  Appending such a file to
    // itself and deleting the "old" one would lose the log.
    bool same_file(py::handle old_path, py::handle new_path) const {
        py::object path = os_path();
        if (path.attr("exists")(old_path).cast<bool>() && path.attr("exists")(new_path).cast<bool>())
            return path.attr("samefile")(old_path, new_path).cast<bool>();
        return path.attr("realpath")(old_path).equal(path.attr("realpath")(new_path));
    }

    py::object open(py::handle path, const char *mode) const {
        return py::module_::import("io").attr("open")(path, mode, py::arg("encoding") = "utf-8");
    }

    // Appends the text of `source` to `target`, closing both files whatever happens.
    void append_file(py::handle source, py::handle target) const {
        py::object text = tarvel::closing(open(source, "r"), [](py::handle in) { return in.attr("read")(); });
        tarvel::closing(open(target, "a"), [&text](py::handle out) { out.attr("write")(text); });
    }

    void move_handler(py::handle root, py::handle handler, py::handle new_path) const {
        py::object formatter = handler.attr("formatter");
        py::object level = handler.attr("level");
        py::object old_path = handler.attr("baseFilename");

        root.attr("removeHandler")(handler);
        handler.attr("close")();

        py::object os_mod = attr("os");
        if (os_path().attr("exists")(new_path).cast<bool>()) {
            append_file(old_path, new_path);
            os_mod.attr("remove")(old_path);
        } else {
            os_mod.attr("rename")(old_path, new_path);
        }

        py::object replacement = rotating_handler(new_path);
        replacement.attr("setFormatter")(formatter);
        replacement.attr("setLevel")(level);
        root.attr("addHandler")(replacement);
    }
};

PYBIND11_CONSTINIT tarvel::ModuleState<Mixins> module_state;

const Mixins &state() { return module_state.get(); }

}  // namespace

PYBIND11_MODULE(mixins, m) {
    tarvel::warn_on_interpreter_mismatch("tarvel_core.common.mixins");
    tarvel::import_module_into(m, "logging");
    tarvel::import_module_into(m, "logging.handlers");
    tarvel::import_module_into(m, "os");
    tarvel::import_into(m, "typing", {"Any", "Dict", "List"});
    tarvel::import_into(m, "tarvel_core.common.info", {"APP_NAME"});

    m.attr("ROOT_LOGGER_NAME") = m.attr("APP_NAME");
    // Fixed now: a later change of the working directory must not scatter the
    // logs of one process over several folders.  Nothing is created yet.
    py::object os_mod = m.attr("os");
    m.attr("FILE_LOGS_DIR") = os_mod.attr("path").attr("join")(
        os_mod.attr("getcwd")(), py::str(".") + py::str(m.attr("ROOT_LOGGER_NAME")) + py::str("-logs"));

    m.attr("_process_file_handler") = py::none();
    module_state.make([&] { return Mixins{py::reinterpret_borrow<py::object>(m)}; });
    m.attr("os").attr("register_at_fork")(py::arg("after_in_child") = py::cpp_function(
        []() { state().after_fork_in_child(); }, py::name("_after_fork_in_child")));
    py::object cls = tarvel::new_class(m, "LoggingMixin", py::tuple(), "A mixin class to add logging.");

    tarvel::def_method(
        cls, "__init__",
        [cls](py::object self, py::args args, py::kwargs kwargs) {
            // Cooperative: the next class is built before any logging work.
            tarvel::call_next_init(cls, self, args, kwargs);
            py::object logger = state().class_logger(self);
            // Only the logger's own handlers count, not those of its ancestors.
            if (!py::bool_(logger.attr(state().handlers_name))) state().equip(logger);
            // Also when already equipped: an outside change of level is undone.
            // Through the property, so a subclass that redefines it is honoured.
            self.attr(state().logger_name)
                .attr(state().set_level_name)(state().logging().attr(state().debug_name));
        });

    tarvel::def_property(cls, "logger", [](py::object self) { return state().class_logger(self); });

    tarvel::def_staticmethod(
        cls, "set_root_logging_level",
        [](py::object level) {
            tarvel::require_int(level, "level");
            py::str name = state().root_name();
            py::list handlers = state().get_logger(name).attr("handlers");
            // The class loggers carry their own handlers; the application
            // logger has one only when the caller gave it one.
            if (handlers.empty())
                throw py::index_error(tarvel::format(
                    "the application logger %R has no handler whose level could be set; "
                    "give it one first (logging.getLogger(%R).addHandler(...))",
                    name.ptr(), name.ptr()));
            py::handle(handlers[0]).attr("setLevel")(level);
        },
        py::arg("level"));

    tarvel::def_staticmethod(
        cls, "set_logging_filename",
        [](py::object filename) {
            tarvel::require_str(filename, "filename");
            py::object root = state().get_logger(state().root_name());
            py::object new_path = state().os_path().attr("join")(state().attr("FILE_LOGS_DIR"),
                                                                py::str(filename) + py::str(".log"));
            py::object rotating = state().logging().attr("handlers").attr("RotatingFileHandler");
            // The handlers present now, each once; replacements join the end
            // of the list and are not visited.
            py::object handlers = tarvel::steal(PySequence_List(root.attr("handlers").ptr()));
            for (py::handle handler : handlers) {
                if (!py::isinstance(handler, rotating)) continue;
                py::object old_path = handler.attr("baseFilename");
                if (old_path.equal(new_path) || state().same_file(old_path, new_path)) continue;
                state().move_handler(root, handler, new_path);
            }
        },
        py::arg("filename"));

    tarvel::document(cls, {
        {"__init__", "Pass the arguments on to the next class; on the first construction of a "
                     "class whose logger has no handler, give the logger its handlers."},
        {"logger", "The logger of the object's class, named after the application and the "
                   "class."},
        {"set_root_logging_level", "Set the level of the first handler of the application "
                                   "logger."},
        {"set_logging_filename", "Move the application logger's rotating log files to "
                                 "filename + '.log' in the logs folder."},
    });
}
