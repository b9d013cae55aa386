// The pipeline component: one notebook cell as a node of a pipeline.
//
// A component holds the cell's identity, source, metadata and status, runs
// the cell (in this process, in a worker of the caller's pool, or on a remote
// worker), keeps the results of its last run in memory (or reads them from
// its disk cache once one is in use) and shows them in the notebook.
//
// Every result property is gated by the status: a result is only visible
// while the status says the run that produced it is the component's current
// one.  Loading a result stores the status last, so a reader on another
// thread that sees SUCCESSFUL finds the fields already in place.
#include "tarvel/exit.hpp"  // first of all: it replaces Python's reference releases

#include "tarvel/capi.hpp"
#include "tarvel/exit.hpp"
#include "tarvel/pyhelpers.hpp"
#include "tarvel/state.hpp"
#include "tarvel_core/executors/runwrights/local_executor/module_statements.hpp"
#include "tarvel_core/misc/models/captured.hpp"

#include "notelet_diskcache.hpp"
#include "notelet_disklock.hpp"
#include "notelet_diskremove.hpp"
#include "notelet_names.hpp"
#include "notelet_records.hpp"

#include <cxxabi.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace py = pybind11;
using tarvel::notelet::Names;
using tarvel::notelet::names;

namespace {

constexpr long kExcLineLength = 75;
constexpr const char *kExcTraceback = "Traceback (most recent call last)";
constexpr const char *kRed = "\033[0;31m";
constexpr const char *kReset = "\033[0m";
constexpr const char *kPipelineErrorHead = "\033[0;31mTarvelPipelineError\033[0m: ";
constexpr const char *kTracebackHeader = "Traceback (most recent call last):\n";
constexpr const char *kPingFailed = "An error occurred creating TarvelRemoteRunwright: ";

// Members of the class, in the order the class defines them.  The disk-cache
// members are filled in by their own source; their places are held here so
// that the class lists its members in one reading order.
constexpr const char *kMembers[] = {
    "__init__", "__del__", "id", "name", "cell_code", "last_expr", "metadata", "status",
    "component_type", "use_diskcache", "remote_config", "diskcache_dir", "spoolmark",
    "module_statements", "non_module_outputs", "outputs", "last_output", "captured",
    "exception_msg", "exception", "outputs_summary", "in_and_out", "info",
    "load_memory_cache", "clear_memory_cache", "load_diskcache", "clear_diskcache",
    "write_diskcache", "join_diskcache_task", "cancel_diskcache_task", "clear_cache",
    "show_last_output", "show_captured", "show_exception_msg", "handle_error", "execute",
    "execute_async", "_write_diskcache", "_execute_async_result"};

// What the operations need from the module, made once at load and never
// released (a daemon thread may still be inside an operation at exit).
// Imported names are looked up in the module's namespace at each use, as a
// Python module's globals are.
struct Env {
    tarvel::ModuleNames ns;
    py::object module;
    // Fixed for the process at start-up, as the interpreter's own assert is.
    bool assertions = true;
    tarvel::notelet::ClearForNewResult clear_for_new_result;
    Names n;  // the attribute names of every source of the module

    py::object get(const char *name) const { return ns[name]; }
    py::object stepmark(py::handle member) const {
        return ns["TarvelStepmark"].attr(member);
    }
    py::object spoolmark(py::handle member) const {
        return ns["TarvelSpoolmark"].attr(member);
    }
};

PYBIND11_CONSTINIT tarvel::ModuleState<Env> module_state;
const Env &state() { return module_state.get(); }

// `a == b`, as the operator answers it: an object that is unequal to
// itself (a NaN) is not taken for unchanged.
using tarvel::compares_equal;

bool status_is(const Env &env, py::handle self, py::handle member) {
    return compares_equal(self.attr(names().status), env.stepmark(member));
}

// Exactly two items out of any iterable, as `a, b = value` takes them.
std::pair<py::object, py::object> unpack_pair(py::handle value) {
    py::object it = tarvel::steal(PyObject_GetIter(value.ptr()));
    py::object items[3];
    int got = 0;
    for (; got < 3; ++got) {
        PyObject *next = PyIter_Next(it.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        items[got] = py::reinterpret_steal<py::object>(next);
    }
    if (got > 2) tarvel::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (got < 2)
        tarvel::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", got);
    return {items[0], items[1]};
}

// ------------------------------------------------------ record and status

void construct(const Env &env, py::handle cls, py::object self, py::object component) {
    tarvel::call_next_init(cls, self);
    if (env.assertions) {
        py::object qualname = py::type::of(self).attr(names().dunder_qualname);
        if (!tarvel::truthy(qualname.attr(names().startswith)("TarvelComponent"))) {
            tarvel::raise(PyExc_AssertionError, "Class name must start with 'TarvelComponent'.");
        }
    }
    if (component.attr(names().metadata).is_none())
        component.attr(names().metadata) = env.get("TarvelComponentMetadataModel")();

    self.attr(names()._id) = component.attr(names().id);
    self.attr(names()._name) = component.attr(names().name);
    self.attr(names()._cell_code) = component.attr(names().code);
    self.attr(names()._metadata) = component.attr(names().metadata);
    self.attr(names()._status) = env.stepmark(names().INVALID);
    const Names &n = names();
    for (py::handle name : {n._module_statements, n._non_module_outputs, n._last_output,
                            n._captured, n._exception_msg, n._outputs_summary, n._diskcache_dir,
                            n._diskcache_task})
        self.attr(name) = py::none();
    self.attr(names()._spoolmark) = env.spoolmark(names().UNCACHED);
    self.attr(names()._in_and_out) = py::none();
    // Which asynchronous submission may still deliver into this component.
    self.attr(names()._async_token) = py::none();
}

// A finaliser may run on any thread and at any time: nothing ordinary may
// leave it, but an interrupt or an exit still must.
void finalise(py::object self) {
    try {
        // A copy of this component, or another one that adopted the same
        // directory, still reads it: only the last of them removes it.
        py::object directory = self.attr(names().diskcache_dir);
        if (!directory.is_none() && tarvel::notelet::disk::held_by_another(self, directory)) return;
        if (!tarvel::notelet::disk::holds_here(self)) return;
        self.attr(names().clear_diskcache)(py::arg("rmtree") = true);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    } catch (std::exception &) {
        // A C++ error stands for a Python Exception here.
    }
}

void set_name(py::object self, py::object new_name) {
    tarvel::require_str(new_name, "new_name");
    if (compares_equal(self.attr(names()._name), new_name)) return;
    self.attr(names()._name) = new_name;
}

void set_cell_code(const Env &env, py::object self, py::object new_cell_code) {
    tarvel::require_str(new_cell_code, "new_cell_code");
    if (compares_equal(self.attr(names()._cell_code), new_cell_code)) return;
    self.attr(names()._cell_code) = new_cell_code;
    // New code makes every result of the old code stale.
    self.attr(names().status) = env.stepmark(names().INVALID);
}

void set_metadata(const Env &env, py::object self, py::object new_metadata) {
    py::object current = self.attr(names()._metadata);
    if (compares_equal(current, new_metadata)) return;
    if (new_metadata.is_none()) new_metadata = env.get("TarvelComponentMetadataModel")();
    // Only the remote_config setter removes a remote configuration.
    py::object remote = current.attr(names().remoteExecution);
    if (new_metadata.attr(names().remoteExecution).is_none() && !remote.is_none())
        new_metadata.attr(names().remoteExecution) = remote;
    self.attr(names()._metadata) = new_metadata;
}

void set_status(const Env &env, py::object self, py::object new_status) {
    if (env.assertions && !tarvel::is_instance(new_status, env.get("TarvelStepmark"))) {
        py::str text = tarvel::steal(PyObject_Format(new_status.ptr(), nullptr));
        py::str message = tarvel::format("%U is not a valid component status.", text.ptr());
        tarvel::raise(PyExc_AssertionError, message);
    }
    if (compares_equal(new_status, self.attr(names()._status))) return;
    if (!compares_equal(new_status, env.stepmark(names().SUCCESSFUL))) {
        if (compares_equal(new_status, env.stepmark(names().INVALID)))
            self.attr(names().clear_cache)();
        self.attr(names()._in_and_out) = py::none();
    }
    self.attr(names()._status) = new_status;
}

void set_use_diskcache(py::object self, py::object value) {
    if (compares_equal(self.attr(names().use_diskcache), value)) return;
    if (!tarvel::truthy(value)) self.attr(names().clear_diskcache)();
    self.attr(names()._metadata).attr(names().diskcache) = value;
}

void set_remote_config(py::object self, py::object value) {
    if (compares_equal(self.attr(names().remote_config), value)) return;
    self.attr(names()._metadata).attr(names().remoteExecution) =
        tarvel::truthy(value) ? value : py::none();
}

py::object last_expr(const Env &env, py::object self) {
    py::object formatted = env.get("format_code")(self.attr(names()._cell_code));
    return unpack_pair(env.get("parse_last_expr_from_code")(formatted)).first;
}

py::object info(const Env &env, py::object self) {
    // Read in the record's order; each read of in_and_out is a fresh one.
    py::dict fields;
    fields["identifier"] = self.attr(names().id);
    fields["name"] = self.attr(names().name);
    fields["code"] = self.attr(names().cell_code);
    fields["metadata"] = self.attr(names().metadata);
    fields["execution_status"] = self.attr(names().status);
    fields["spoolmark"] = self.attr(names().spoolmark);
    fields["diskcache_dir"] = self.attr(names().diskcache_dir);
    fields["inputs"] = self.attr(names().in_and_out).attr(names().inputs);
    fields["outputs"] = self.attr(names().in_and_out).attr(names().outputs);
    fields["imports"] = self.attr(names().in_and_out).attr(names().imports);
    fields["summary"] = self.attr(names().outputs_summary);
    fields["last_execution"] = py::str("");
    return env.get("TarvelComponentInfoModel")(**fields);
}

// -------------------------------------------------- results and the caches

// A directory the component reads its results from is gone or emptied
// (removed by another component of the same id, say), or holds another
// write than the one the component made or adopted (another holder wrote
// there since): the results are stale.  The component says so and is no
// longer SUCCESSFUL.
[[noreturn]] void stale_directory(const Env &env, py::object self, py::handle directory,
                                  bool rewritten = false) {
    self.attr(names().status) = env.stepmark(names().INVALID);
    tarvel::raise(PyExc_FileNotFoundError,
                  rewritten ? "the disk cache '%S' of component '%S' changed under it (another "
                              "write replaced its results); its results are stale and the "
                              "component must run again"
                            : "the disk cache '%S' of component '%S' is gone or emptied; its "
                              "results are stale and the component must run again",
                  directory.ptr(), self.attr(names()._name).ptr());
}

// The component's disk store (or its outputs sub-store), open for one read.
// Never opened where it is not: opening would create an empty one.
template <typename F>
py::object read_store(const Env &env, py::object self, const char *sub, F &&body) {
    py::object directory = self.attr(names().diskcache_dir);
    py::object path = env.get("os").attr(names().path);
    py::object main_db = path.attr(names().join)(directory, "cache.db");
    if (sub) directory = path.attr(names().join)(directory, sub);
    py::object db = sub ? path.attr(names().join)(directory, "cache.db") : main_db;
    if (!tarvel::truthy(path.attr(names().isfile)(main_db)) || !tarvel::truthy(path.attr(names().isfile)(db)))
        stale_directory(env, self, self.attr(names().diskcache_dir));
    py::object store = tarvel::notelet::open_for_reading(directory);
    return tarvel::closing(store, [&](py::object opened) { return body(opened, directory); });
}

bool reads_disk(const Env &env, py::object self) {
    return compares_equal(self.attr(names().spoolmark), env.spoolmark(names().CACHED));
}

// Whether an entry's tag shows the write the component made or adopted (a
// directory written before writes were stamped shows none, and is taken as
// it is).
bool own_write(py::handle stamp, py::handle tag) {
    return stamp.is_none() || compares_equal(stamp, tarvel::notelet::disk::stamp_of(tag));
}

// A value of the directory that cannot be read: `what` names it.
[[noreturn]] void unreadable(py::object self, py::handle what, py::handle reason) {
    tarvel::raise(PyExc_RuntimeError,
                  tarvel::format("the %U of component '%S' cannot be read from its disk cache: %U",
                                 what.ptr(), self.attr(names()._name).ptr(), reason.ptr()));
}

// What is wrong with the value file of the entry `key` of `store` (in
// `directory`), as its row records it; empty when it holds what was written.
std::string value_file_fault(py::handle store, py::handle directory, py::handle key) {
    py::object execute = tarvel::notelet::disk::connection(store).attr(names().execute);
    py::object row = execute("SELECT filename, size, tag FROM Cache "
                             "WHERE key = ? AND raw = 1 AND filename IS NOT NULL",
                             py::make_tuple(key))
                         .attr(names().fetchone)();
    if (row.is_none()) return "";
    py::tuple found = row;
    return tarvel::notelet::disk::value_file_fault(directory, found[0], found[1], found[2]);
}

py::object main_store_get(const Env &env, py::object self, const char *key,
                          py::object default_value) {
    py::object stamp = py::getattr(self, names()._diskcache_stamp, py::none());
    bool emptied = false, rewritten = false;
    std::string fault;
    py::object value = read_store(env, self, nullptr, [&](py::handle store, py::handle directory) -> py::object {
        py::object get = store.attr(names().get);
        py::tuple status = get("status", py::arg("tag") = true);
        if (!compares_equal(status[0], env.spoolmark(names().CACHED))) {
            emptied = true;
            return py::none();
        }
        if (!own_write(stamp, status[1])) {
            rewritten = true;
            return py::none();
        }
        fault = value_file_fault(store, directory, py::str(key));
        if (!fault.empty()) return py::none();
        py::tuple entry = get(key, py::arg("default") = default_value, py::arg("tag") = true);
        if (!entry[1].is_none() && !own_write(stamp, entry[1])) {
            rewritten = true;
            return py::none();
        }
        return entry[0];
    });
    if (emptied || rewritten)
        stale_directory(env, self, self.attr(names().diskcache_dir), rewritten);
    if (!fault.empty())
        unreadable(self, tarvel::format("stored '%s'", key), py::str(fault));
    return value;
}

py::object module_statements(const Env &env, py::object self) {
    if (!status_is(env, self, names().SUCCESSFUL)) return py::none();
    py::object value = reads_disk(env, self)
                           ? main_store_get(env, self, "module_statements", py::none())
                           : self.attr(names()._module_statements);
    tarvel::require_exact_value(value, &PyDict_Type, "module_statements", true);
    return value;
}

py::object non_module_outputs(const Env &env, py::object self) {
    if (!status_is(env, self, names().SUCCESSFUL)) return py::none();
    if (!reads_disk(env, self)) return self.attr(names()._non_module_outputs);
    py::object stamp = py::getattr(self, names()._diskcache_stamp, py::none());
    bool rewritten = false;
    py::dict outputs;
    read_store(env, self, "non_module_outputs", [&](py::handle store, py::handle directory) {
        // The rows whose values are in files, checked before they are read.
        py::dict files;
        py::list rows = tarvel::notelet::disk::connection(store)
                            .attr(names().execute)("SELECT key, filename, size, tag FROM Cache "
                                                   "WHERE filename IS NOT NULL AND raw = 1")
                            .attr(names().fetchall)();
        for (py::handle row : rows) files[py::reinterpret_borrow<py::tuple>(row)[0]] = row;
        py::object get = store.attr(names().get);
        py::object missing = py::module_::import("builtins").attr(names().object)();
        py::object no = py::bool_(false), yes = py::bool_(true);
        for (py::handle name : store.attr(names().iterkeys)()) {
            if (!PyUnicode_Check(name.ptr())) continue;  // a lock record
            py::tuple entry;
            std::string fault;
            PyObject *row = PyDict_GetItemWithError(files.ptr(), name.ptr());
            if (!row && PyErr_Occurred()) throw py::error_already_set();
            if (row) {
                py::tuple found = py::reinterpret_borrow<py::tuple>(row);
                fault = tarvel::notelet::disk::value_file_fault(directory, found[1], found[2],
                                                                found[3]);
                if (!fault.empty() && !own_write(stamp, found[3])) {
                    rewritten = true;
                    return py::none();
                }
                if (!fault.empty())
                    unreadable(self, tarvel::format("variable '%S'", name.ptr()), py::str(fault));
            }
            try {
                // Positional: key, default, read, expire_time, tag.
                PyObject *args[] = {name.ptr(), missing.ptr(), no.ptr(), no.ptr(), yes.ptr()};
                entry = tarvel::steal(PyObject_Vectorcall(get.ptr(), args, 5, nullptr));
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                // Which variable it was, with what the unpickling said.
                tarvel::raise_from(e, PyExc_RuntimeError,
                                   "the variable '%S' of component '%S' cannot be read from its "
                                   "disk cache: %R",
                                   name.ptr(), self.attr(names()._name).ptr(), e.value().ptr());
            }
            // Gone between the listing and the read, or another write's.
            py::object value = entry[0];
            bool gone = value.is(missing);
            if (gone ? !stamp.is_none() : !own_write(stamp, entry[1])) {
                rewritten = true;
                return py::none();
            }
            if (!gone) outputs[name] = value;
        }
        return py::none();
    });
    if (rewritten) stale_directory(env, self, self.attr(names().diskcache_dir), true);
    if (outputs.empty()) {
        // An emptied outputs store beside a record of outputs: emptied
        // behind the component's back.
        py::object record = self.attr(names()._in_and_out);
        if (!record.is_none() && tarvel::truthy(record.attr(names().outputs)))
            stale_directory(env, self, self.attr(names().diskcache_dir));
        return py::none();
    }
    return std::move(outputs);
}

py::object last_output(const Env &env, py::object self) {
    if (!status_is(env, self, names().SUCCESSFUL)) return py::none();
    if (reads_disk(env, self)) return main_store_get(env, self, "last_output", py::none());
    return self.attr(names()._last_output);
}

py::object captured(const Env &env, py::object self) {
    if (!status_is(env, self, names().SUCCESSFUL) && !status_is(env, self, names().FAILED))
        return py::none();
    py::object value = reads_disk(env, self) ? main_store_get(env, self, "captured", py::none())
                                             : self.attr(names()._captured);
    tarvel::require_exact_value(value, &PyList_Type, "captured", true);
    return value;
}

py::object exception_msg(const Env &env, py::object self) {
    if (!status_is(env, self, names().FAILED)) return py::none();
    py::object value = self.attr(names()._exception_msg);
    tarvel::require_exact_value(value, &PyList_Type, "exception_msg", true);
    return value;
}

py::object exception(const Env &env, py::object self) {
    py::object lines = self.attr(names().exception_msg);
    if (lines.is_none()) return py::none();
    return env.get("TarvelPipelineError")(py::arg("picked_stb") = lines);
}

py::object outputs_summary(const Env &env, py::object self) {
    py::object empty = env.get("TarvelComponentOutputsSummaryModel");
    if (!status_is(env, self, names().SUCCESSFUL)) return empty();
    if (reads_disk(env, self)) return main_store_get(env, self, "outputs_summary", empty());
    py::object value = self.attr(names()._outputs_summary);
    return value.is_none() ? empty() : value;
}

// A record with every field empty.
py::object empty_in_and_out(const Env &env) {
    return tarvel::in_out_record(env.get("TarvelComponentInOutModel"),
                                 env.get("TarvelComponentOutputsSummaryModel"));
}

py::object in_and_out(const Env &env, py::object self) {
    if (!status_is(env, self, names().SUCCESSFUL)) return empty_in_and_out(env);
    py::object value = self.attr(names()._in_and_out);
    return value.is_none() ? empty_in_and_out(env) : value;
}

py::object spoolmark(const Env &env, py::object self) {
    py::object uncached = env.spoolmark(names().UNCACHED);
    if (!status_is(env, self, names().SUCCESSFUL)) return uncached;
    if (!tarvel::truthy(self.attr(names().use_diskcache))) return uncached;
    if (self.attr(names().diskcache_dir).is_none()) return uncached;
    return self.attr(names()._spoolmark);
}

py::object diskcache_dir(py::object self) {
    if (!tarvel::truthy(self.attr(names().use_diskcache))) return py::none();
    py::object value = self.attr(names()._diskcache_dir);
    tarvel::require_exact_value(value, &PyUnicode_Type, "diskcache_dir", true);
    return value;
}

void load_memory_cache(const Env &env, py::object self, py::object cache) {
    py::object lines = cache.attr(names().exception_msg);
    if (!lines.is_none()) {
        const Names &n = names();
        for (py::handle name :
             {n._module_statements, n._non_module_outputs, n._last_output, n._captured})
            self.attr(name) = py::none();
        self.attr(names()._exception_msg) = lines;
        self.attr(names()._outputs_summary) = py::none();
        self.attr(names()._in_and_out) = py::none();
        self.attr(names()._status) = env.stepmark(names().FAILED);
        return;
    }
    py::object outputs = cache.attr(names().non_module_outputs);
    py::object summary = cache.attr(names().outputs_summary);
    self.attr(names()._module_statements) = cache.attr(names().module_statements);
    self.attr(names()._non_module_outputs) = outputs;
    self.attr(names()._last_output) = cache.attr(names().last_output);
    self.attr(names()._captured) = cache.attr(names().captured);
    self.attr(names()._exception_msg) = py::none();
    self.attr(names()._outputs_summary) = summary;
    py::object record = self.attr(names()._in_and_out);
    if (record.is_none()) {
        record = empty_in_and_out(env);
        self.attr(names()._in_and_out) = record;
    }
    // The inputs and imports recorded when the run started stay.
    record.attr(names().outputs) = py::list(outputs.attr(names().keys)());
    record.attr(names().summary) = summary;
    self.attr(names()._status) = env.stepmark(names().SUCCESSFUL);
}

void clear_memory_cache(py::object self) {
    const Names &n = names();
    for (py::handle name : {n._module_statements, n._non_module_outputs, n._last_output,
                            n._captured, n._exception_msg, n._outputs_summary})
        self.attr(name) = py::none();
}

void clear_cache(py::object self) {
    self.attr(names().clear_memory_cache)();
    self.attr(names().clear_diskcache)();
}

// ------------------------------------------------ error lines and display

py::list error_lines(const Env &env, py::object self, py::object exc) {
    py::object name = py::type::of(exc).attr(names().dunder_name);
    tarvel::require_exact_value(name, &PyUnicode_Type, "exception name", false);

    py::object message;
    if (tarvel::is_instance(exc, py::handle(PyExc_KeyboardInterrupt)))
        message = tarvel::format("Interrupted at component '%S'", self.attr(names()._name).ptr());
    else
        message = py::str(exc);

    // The exception's own traceback with its chain; a worker's exception
    // carries the worker's traceback as its cause.
    py::object rendered = env.get("traceback").attr(names().format_exception)(
        exc, py::arg("value") = exc,
        py::arg("tb") = py::getattr(exc, names().dunder_traceback, py::none()), py::arg("chain") = true);
    py::list frames(rendered);
    // Line 4 restates the closing line; the header line is line 2's.
    if (!frames.empty()) PySequence_DelItem(frames.ptr(), PyList_GET_SIZE(frames.ptr()) - 1);
    if (!frames.empty() && compares_equal(frames[0], py::str(kTracebackHeader)))
        PySequence_DelItem(frames.ptr(), 0);

    long width = env.get("EXC_LINE_LENGTH").cast<long>();
    py::str heading(env.get("EXC_TRACEBACK"));
    py::str rule = py::str("-").attr(names().dunder_mul)(width);
    py::str padded = heading.attr(names().rjust)(width - static_cast<long>(py::len(name)));

    py::list lines;
    lines.append(tarvel::format("%s%U%s", kRed, rule.ptr(), kReset));
    lines.append(tarvel::format("%s%U%s%U", kRed, name.ptr(), kReset, padded.ptr()));
    lines.append(tarvel::format("%s%U%s", kReset, py::str("").attr(names().join)(frames).ptr(), kReset));
    lines.append(tarvel::format("%s%S", kPipelineErrorHead, message.ptr()));
    return lines;
}

// Without an exception (None) only the status changes; anything else that
// is no exception is refused before anything changes.
void handle_error(const Env &env, py::object self, py::object exc) {
    if (!exc.is_none() && !PyExceptionInstance_Check(exc.ptr()))
        tarvel::raise_must_be("handle_error() argument 'exc'", "an exception or None", exc);
    self.attr(names().status) = env.stepmark(names().FAILED);
    if (exc.is_none()) return;
    // Always this failure's own lines: lines of an earlier run would tell
    // the user the wrong reason, also when these cannot be built.
    self.attr(names()._exception_msg) = py::none();
    self.attr(names()._exception_msg) = error_lines(env, self, exc);
}

void show_last_output(const Env &env, py::object self) {
    py::object value = self.attr(names().last_output);
    if (value.is_none()) return;
    py::object shell = env.get("get_ipython")();
    if (!shell.is_none() && tarvel::is_instance(shell, env.get("ZMQInteractiveShell"))) {
        py::object bundle = shell.attr(names().display_formatter).attr(names().format)(value);
        py::object data = unpack_pair(bundle).first;
        py::dict metadata;
        metadata["component_id"] = self.attr(names().id);
        py::dict content;
        content["execution_count"] = 0;
        content["data"] = data;
        content["metadata"] = metadata;
        py::object hook = shell.attr(names().displayhook);
        hook.attr(names().session).attr(names().send)(hook.attr(names().pub_socket), "execute_result", content,
                                          py::arg("parent") = hook.attr(names().parent_header),
                                          py::arg("ident") = py::bytes("execute_result"));
        return;
    }
    env.get("sys").attr(names().stdout_).attr(names().write)(py::repr(value));
}

void show_captured(const Env &env, py::object self) {
    py::object items = self.attr(names().captured);
    if (items.is_none() || !tarvel::truthy(items)) return;
    env.get("TarvelCapturedIO")(py::arg("outputs") = items)
        .attr(names().show)(py::arg("component_id") = self.attr(names()._id));
}

void show_exception_msg(const Env &env, py::object self) {
    py::object lines = self.attr(names().exception_msg);
    if (lines.is_none() || !tarvel::truthy(lines)) return;
    py::object item = tarvel::stderr_item(env.get("TarvelCapturedModel"),
                                          py::str("\n").attr(names().join)(lines));
    py::list items;
    items.append(item);
    env.get("TarvelCapturedIO")(py::arg("outputs") = items)
        .attr(names().show)(py::arg("component_id") = self.attr(names().id));
}

// -------------------------------------------------------------- execution

// The parents' contributions of one run, after the argument checks.
struct RunInputs {
    py::dict module_statements;
    py::dict non_module_inputs;
    py::object parameters;
};

RunInputs check_run_inputs(py::object module_statements, py::object non_module_inputs,
                           py::object parameters) {
    tarvel::require_dict(module_statements, "module_statements", true);
    tarvel::require_dict(non_module_inputs, "non_module_inputs", true);
    tarvel::require_dict(parameters, "parameters", true);
    RunInputs in;
    in.module_statements = module_statements.is_none()
                               ? py::dict()
                               : py::reinterpret_borrow<py::dict>(module_statements);
    in.non_module_inputs = non_module_inputs.is_none()
                               ? py::dict()
                               : py::reinterpret_borrow<py::dict>(non_module_inputs);
    in.parameters = std::move(parameters);
    return in;
}

// Names received and import lines of the run, as the graph reports them.
py::object in_out_record(const Env &env, const RunInputs &in) {
    py::list inputs;
    for (auto entry : in.non_module_inputs) inputs.append(entry.first);
    py::list imports;
    for (auto entry : in.module_statements)
        imports.append(tarvel::module_statement_line(entry.first, entry.second));
    py::dict fields;
    fields["inputs"] = inputs;
    fields["imports"] = imports;
    return tarvel::in_out_record(env.get("TarvelComponentInOutModel"),
                                 env.get("TarvelComponentOutputsSummaryModel"), fields);
}

py::object build_request(const Env &env, py::object self, const RunInputs &in) {
    return env.get("TarvelExecutionRequestModel")(
        py::arg("cell_code") = self.attr(names().cell_code),
        py::arg("module_statements") = in.module_statements,
        py::arg("non_module_inputs") = in.non_module_inputs,
        py::arg("parameters") = in.parameters);
}

// The remote client of this component, checked with a ping.  Answers the
// client, or None after a refused ping with `refusal` set to the error.
py::object pinged_remote_client(const Env &env, py::object self, py::object &refusal) {
    py::object client = env.get("TarvelRemoteRunwright")(
        py::arg("identifier") = self.attr(names().id), py::arg("name") = self.attr(names().name),
        py::arg("backend") = self.attr(names().remote_config).attr(names().backend),
        py::arg("broker") = self.attr(names().remote_config).attr(names().broker));
    auto [flag, message] = unpack_pair(client.attr(names().ping)());
    if (tarvel::truthy(flag)) return client;
    refusal = py::handle(PyExc_RuntimeError)(tarvel::format("%s%S", kPingFailed, message.ptr()));
    return py::none();
}

// A run that ends in an exception of the machinery has ended: the status
// must not keep saying RUNNING.  The component records why, then the
// exception goes on to the caller.  An error raised on the C++ side is
// first made the Python exception the caller will see, so that the lines
// name it.
template <typename F>
auto failing_ends_run(const Env &env, py::object self, F &&steps) -> decltype(steps()) {
    using Result = decltype(steps());
    std::optional<Result> result;
    // Recorded outside the handler (see tarvel::Failure).
    tarvel::Failure failed =
        tarvel::Failure::of([&] { tarvel::as_python_error([&] { result.emplace(steps()); }); });
    if (!failed) return std::move(*result);
    if (failed.value() && status_is(env, self, names().RUNNING)) {
        tarvel::Failure secondary =
            tarvel::Failure::of([&] { self.attr(names().handle_error)(failed.value()); });
        if (secondary) {
            if (!secondary.matches(PyExc_Exception)) secondary.rethrow();
            secondary.discard_as_unraisable("tarvel component: recording a failed run");
        }
    }
    failed.rethrow();
}

py::object execute(const Env &env, py::object self, py::object module_statements,
                   py::object non_module_inputs, py::object parameters, py::object send_to_front,
                   py::object verbose) {
    RunInputs in = check_run_inputs(std::move(module_statements), std::move(non_module_inputs),
                                    std::move(parameters));
    // A new run supersedes whatever a pool may still deliver; that goes
    // first, so a delivery that arrives meanwhile cannot end the new run.
    self.attr(names()._async_token) = py::none();
    self.attr(names().status) = env.stepmark(names().RUNNING);

    // The response of the run, or None when the remote worker refused.
    py::object response = failing_ends_run(env, self, [&]() -> py::object {
        self.attr(names()._in_and_out) = in_out_record(env, in);
        py::object request = build_request(env, self, in);
        py::object answered;
        if (self.attr(names().remote_config).is_none()) {
            // In-process: the request object itself, nothing serialised, so
            // inputs and outputs that cannot be pickled work here.
            py::object runwright = env.get("TarvelRunwright")(
                py::arg("identifier") = self.attr(names().id), py::arg("name") = self.attr(names().name));
            answered = runwright.attr(names().execute)(
                py::arg("request") = request, py::arg("display_sub_port") = py::none(),
                py::arg("send_to_front") = send_to_front, py::arg("verbose") = verbose);
        } else {
            py::object refusal;
            py::object client = pinged_remote_client(env, self, refusal);
            if (client.is_none()) {
                self.attr(names().handle_error)(refusal);
                return py::none();
            }
            // Nothing reaches the notebook while a remote cell runs; what it
            // wrote is replayed after the run.
            py::object cloudpickle = env.get("cloudpickle");
            py::object answer = client.attr(names().execute)(
                py::arg("request") = cloudpickle.attr(names().dumps)(request),
                py::arg("display_sub_port") = py::none(), py::arg("send_to_front") = false,
                py::arg("verbose") = false);
            tarvel::require_exact_value(answer, &PyBytes_Type,
                                        "TarvelRemoteRunwright.execute() result", false);
            answered = cloudpickle.attr(names().loads)(answer);
        }
        self.attr(names().load_memory_cache)(py::arg("cache") = answered.attr(names().result));
        return answered;
    });
    if (response.is_none()) return py::none();

    // A disk cache written for an earlier result no longer matches.
    env.clear_for_new_result(self, true);
    bool show = tarvel::truthy(send_to_front);
    if (status_is(env, self, names().FAILED)) {
        if (show) self.attr(names().show_exception_msg)();
        return py::none();
    }
    if (show) {
        if (!self.attr(names().remote_config).is_none()) self.attr(names().show_captured)();
        self.attr(names().show_last_output)();
    }
    py::object shell = env.get("get_ipython")();
    if (!shell.is_none()) {
        py::object outputs = self.attr(names().outputs);
        if (!outputs.is_none()) shell.attr(names().push)(outputs);
    }
    return self.attr(names().last_output);
}

py::object outputs(const Env &env, py::object self) {
    if (!status_is(env, self, names().SUCCESSFUL)) return py::none();
    py::object statements = self.attr(names().module_statements);
    py::object objects = self.attr(names().non_module_outputs);
    tarvel::require_exact_value(statements, &PyDict_Type, "module_statements", true);
    tarvel::require_exact_value(objects, &PyDict_Type, "non_module_outputs", true);
    py::dict result;
    if (!statements.is_none()) {
        // Each statement re-imports its module; they are evaluated in this
        // module's globals, never in the user's namespace.
        py::object eval = py::module_::import("builtins").attr(names().eval);
        py::object globals = env.module.attr(names().dunder_dict);
        for (auto entry : py::reinterpret_borrow<py::dict>(statements))
            result[entry.first] = eval(entry.second, globals);
    }
    if (!objects.is_none()) {
        for (auto entry : py::reinterpret_borrow<py::dict>(objects)) result[entry.first] = entry.second;
    }
    if (result.empty()) return py::none();
    return std::move(result);
}

// ------------------------------------------------------ asynchronous runs

// The pool calls back on its result-handler thread.  A delivery counts only
// while it belongs to the component's current run: a slower older run, or
// one started before the code changed, must not overwrite newer state.  An
// exception out of a callback would end the pool's result handler and leave
// every pending result waiting forever, so none leaves.
//
// A run that failed shows its error lines as a synchronous run does, when
// it sends to the front end.
//
// A run whose output comes through this process's display subscriber is
// delivered only once that output has been shown (`wait_for_output`, or
// None): a cell waiting on the pending result sees all of it before it ends.
py::object delivery(py::object self, py::object token,
                    py::object wait_for_output, tarvel::Name operation, bool show_failure) {
    auto deliver = [self, token, wait_for_output, operation, show_failure](py::object outcome) {
        const Env &env = state();
        auto log = [&](py::handle level, py::str text) {
            self.attr(names().logger).attr(level)(text);
        };
        // Failures are recorded outside their handlers (see tarvel::Failure):
        // this runs on the pool's result handler, a thread the interpreter
        // ends at exit.
        tarvel::Failure failed = tarvel::Failure::of([&] {
            tarvel::as_python_error([&] {
                if (!wait_for_output.is_none()) tarvel::call0(wait_for_output);
                py::object held = self.attr(names()._async_token);
                bool current = held.is(token) && status_is(env, self, names().RUNNING);
                if (!current) {
                    log(names().info, tarvel::format(
                                    "Ignored a delivery of an earlier run of component '%S' (%S).",
                                    self.attr(names()._name).ptr(), self.attr(names()._id).ptr()));
                    return;
                }
                self.attr(names()._async_token) = py::none();
                tarvel::Failure taken = tarvel::Failure::of([&] {
                    self.attr(operation)(outcome);
                    if (show_failure && status_is(env, self, names().FAILED))
                        self.attr(names().show_exception_msg)();
                });
                if (!taken) return;
                if (!taken.matches(PyExc_Exception)) taken.rethrow();
                // The run has ended; its outcome could not be taken in.
                py::object exc = py::reinterpret_borrow<py::object>(taken.value());
                if (status_is(env, self, names().RUNNING)) self.attr(names().handle_error)(exc);
                log(names().error, tarvel::format("Run of component '%S' could not be completed: %R",
                                            self.attr(names()._name).ptr(), exc.ptr()));
            });
        });
        if (!failed) return;
        if (!failed.matches(PyExc_Exception)) failed.rethrow();
        failed.discard_as_unraisable("tarvel component: asynchronous delivery");
    };
    return py::cpp_function(deliver, py::name(PyUnicode_AsUTF8(operation)));
}

// ------------------------------------------------------ lost pool runs
//
// A pool whose worker dies (the cell ends the process, the worker is
// killed, the pool is terminated) never answers the task: no callback comes
// and the component would stay RUNNING for good.  The executor that goes
// with a local task therefore carries a note, and the run, as it starts in
// the worker, asks the note to write the worker's process id into a file of
// its own (multiprocessing tells no caller which worker took a task).  A
// thread of the caller watches that process until the pool delivers: when
// it has gone and nothing came, the run has been lost.  Workers find the
// note's class by reference, as they find any class, so forked and spawned
// workers rebuild it alike.

constexpr double kWatchInterval = 0.1;  // seconds between looks at the worker
// An answer sent just before the worker ended may still be on its way to the
// pool's result handler.
constexpr double kAnswerGrace = 1.0;

// A note's file is named after the process that watches it: a watch that
// never ends (the caller exits with the run under way, or is killed) leaves
// it to whoever comes next.  The process's exit removes the files of the
// watches it cut short; the first note a process makes removes the files of
// watchers that are gone.
constexpr const char *kNotePrefix = "tarvel-worker-";

bool process_exists(long pid);

// The files of the watches under way in this process, by the process that
// made them (a forked child inherits the table, not the watches).
std::mutex notes_lock;
std::map<std::string, long> watched_notes;
bool swept = false;

void forget_note(const std::string &path) {
    std::remove(path.c_str());
    std::remove((path + ".partial").c_str());
    std::lock_guard<std::mutex> hold(notes_lock);
    watched_notes.erase(path);
}

void remove_notes_at_exit() {
    std::lock_guard<std::mutex> hold(notes_lock);
    for (const auto &[path, owner] : watched_notes) {
        if (owner != static_cast<long>(getpid())) continue;
        std::remove(path.c_str());
        std::remove((path + ".partial").c_str());
    }
    watched_notes.clear();
}

// The watcher's process id in a note file's name, or 0.
long note_owner(const std::string &name) {
    std::size_t prefix = std::char_traits<char>::length(kNotePrefix);
    if (name.compare(0, prefix, kNotePrefix) != 0) return 0;
    long pid = 0;
    std::size_t at = prefix;
    for (; at < name.size() && at < prefix + 10 && name[at] >= '0' && name[at] <= '9'; ++at)
        pid = pid * 10 + (name[at] - '0');
    return at < name.size() && name[at] == '-' ? pid : 0;
}

// The files left in `folder` by watchers that no longer exist.  A folder
// that cannot be read is left alone: the note itself will say so if it
// matters.
void sweep_notes(const std::string &folder) {
    namespace fs = std::filesystem;
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        long owner = note_owner(entry->path().filename().string());
        if (owner > 0 && owner != static_cast<long>(getpid()) && !process_exists(owner)) {
            std::error_code ignored;
            fs::remove(entry->path(), ignored);
        }
    }
}

void note_init(py::object self, py::object path, py::object owner) {
    self.attr(names()._path) = path;
    self.attr(names()._owner) = owner;
}

// Asked by the run as it starts: writes the worker's process id where the
// caller looks for it, unless the caller is gone.  A run that never left the
// caller's process notes nothing, and nothing here fails the run.
void note_taken(py::object self) {
    long watcher = self.attr(names()._owner).cast<long>();
    if (watcher == static_cast<long>(getpid()) || !process_exists(watcher)) return;
    std::string target = tarvel::fs_bytes(self.attr(names()._path));
    std::string partial = target + ".partial";
    {
        std::ofstream out(partial);
        out << getpid() << '\n';
        if (!out) return;
    }
    // Renamed whole, so the caller never reads half a number.
    std::rename(partial.c_str(), target.c_str());
}

// The worker's process id once it has taken the task, or 0.
long noted_worker(const std::string &path) {
    std::ifstream in(path);
    long pid = 0;
    return (in >> pid && pid > 0) ? pid : 0;
}

bool process_exists(long pid) {
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The watch is a daemon thread: each of its calls into the interpreter is
// parked (tarvel/exit.hpp), with the objects it holds owned outside.
using tarvel::parked;
using tarvel::steal;

void watch_pool_run(py::object self, py::object token, py::object pending,
                    const std::string &path, bool show, py::object wait_for_output) {
    struct Removed {
        const std::string &path;
        ~Removed() { forget_note(path); }
    } removed{path};
    // A pool's pending result need not say whether it has its answer, nor
    // offer a wait: the delivery taking the run's claim is what counts, and a
    // private event that nobody sets paces the looks.
    py::object ready = py::getattr(pending, names().ready, py::none());
    py::object wait = py::getattr(pending, names().wait, py::none());
    if (wait.is_none()) wait = tarvel::import_from("threading", "Event")().attr(names().wait);
    py::object interval = py::float_(kWatchInterval), grace = py::float_(kAnswerGrace);
    py::str held("_async_token");
    auto waiting = [&] {
        py::object answered =
            ready.is_none() ? py::object(py::bool_(false))
                            : parked([&] { return steal(PyObject_CallNoArgs(ready.ptr())); });
        py::object current = parked([&] { return steal(PyObject_GetAttr(self.ptr(), held.ptr())); });
        return !tarvel::truthy(answered) && current.is(token);
    };
    long pid = 0;
    while (waiting()) {
        if (!pid) pid = noted_worker(path);
        if (pid && !process_exists(pid)) {
            parked([&] { return steal(PyObject_CallOneArg(wait.ptr(), grace.ptr())); });
            if (!waiting()) return;
            py::object lost = py::handle(PyExc_RuntimeError)(tarvel::format(
                "The pool's worker process (pid %ld) was lost while it ran component '%S'.",
                pid, self.attr(names()._name).ptr()));
            // Whatever the lost worker sent is shown first; the end of its
            // run never comes, which the wait tells once the channel is quiet.
            py::object deliver = delivery(self, token, wait_for_output, names().handle_error, show);
            parked([&] { return steal(PyObject_CallOneArg(deliver.ptr(), lost.ptr())); });
            return;
        }
        parked([&] { return steal(PyObject_CallOneArg(wait.ptr(), interval.ptr())); });
    }
}

// Gives the executor of a local task its note, the file the note is to write.
std::string note_for_worker(const Env &env, py::object runwright) {
    py::object folder = tarvel::import_from("tempfile", "gettempdir")();
    bool sweep;
    {
        std::lock_guard<std::mutex> hold(notes_lock);
        sweep = !std::exchange(swept, true);
    }
    if (sweep) sweep_notes(tarvel::fs_bytes(folder));
    py::object name = tarvel::format(
        "%s%ld-%S", kNotePrefix, static_cast<long>(getpid()),
        tarvel::import_from("uuid", "uuid4")().attr(names().hex).ptr());
    py::object path = env.get("os").attr(names().path).attr(names().join)(folder, name);
    runwright.attr(names()._worker_note) = env.get("_TarvelWorkerNote")(path, getpid());
    std::string note = tarvel::fs_bytes(path);
    std::lock_guard<std::mutex> hold(notes_lock);
    watched_notes[note] = static_cast<long>(getpid());
    return note;
}

void start_watch(py::object self, py::object token, py::object pending, std::string path,
                 bool show, py::object wait_for_output) {
    py::cpp_function watch([self, token, pending, path, show, wait_for_output]() {
        watch_pool_run(self, token, pending, path, show, wait_for_output);
    });
    tarvel::import_from("threading", "Thread")(
        py::arg("target") = watch, py::arg("name") = "tarvel-pool-run-watch",
        py::arg("daemon") = true).attr(names().start)();
}

py::object execute_async(const Env &env, py::object self, py::object process_pool,
                         py::object module_statements, py::object non_module_inputs,
                         py::object parameters, py::object display_sub_port,
                         py::object send_to_front) {
    RunInputs in = check_run_inputs(std::move(module_statements), std::move(non_module_inputs),
                                    std::move(parameters));
    tarvel::require_int(display_sub_port, "display_sub_port", true);
    // See execute: earlier submissions lose their claim before the status moves.
    self.attr(names()._async_token) = py::none();
    self.attr(names().status) = env.stepmark(names().RUNNING);

    return failing_ends_run(env, self, [&]() -> py::object {
        self.attr(names()._in_and_out) = in_out_record(env, in);
        py::object request = build_request(env, self, in);
        py::bytes payload = env.get("cloudpickle").attr(names().dumps)(request);

        py::object func;
        py::tuple args;
        py::object relayed = py::none();
        std::string note;
        if (!self.attr(names().remote_config).is_none()) {
            py::object refusal;
            py::object client = pinged_remote_client(env, self, refusal);
            if (client.is_none()) tarvel::raise(py::type::of(refusal), refusal);
            func = client.attr(names().execute);
            args = py::make_tuple(payload, py::none(), false, false);
        } else {
            py::object runwright = env.get("TarvelRunwright")(
                py::arg("identifier") = self.attr(names().id), py::arg("name") = self.attr(names().name));
            note = note_for_worker(env, runwright);
            func = runwright.attr(names().execute_with_serialized);
            args = py::make_tuple(payload, display_sub_port, send_to_front, false);
            // Announced from the submitting cell, whose displays the run's are.
            if (!display_sub_port.is_none())
                relayed = env.get("_expect_run")(display_sub_port, self.attr(names().id));
        }
        py::object wait_for_output = relayed.is_none() ? py::none() : py::object(relayed[py::int_(0)]);
        bool show = tarvel::truthy(send_to_front);
        // Set before submission: the pool may deliver before apply_async returns.
        py::object token = tarvel::call0(py::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
        self.attr(names()._async_token) = token;
        py::object pending;
        tarvel::Failure failed = tarvel::Failure::of([&] {
            pending = process_pool.attr(names().apply_async)(
                py::arg("func") = func, py::arg("args") = args,
                py::arg("callback") =
                    delivery(self, token, wait_for_output, names()._execute_async_result, show),
                py::arg("error_callback") =
                    delivery(self, token, wait_for_output, names().handle_error, show));
        });
        if (failed) {
            // Nothing was submitted: no end of this run will ever come, and
            // no worker will note itself.
            if (!relayed.is_none()) tarvel::call0(relayed[py::int_(1)]);
            if (!note.empty()) forget_note(note);
            failed.rethrow();
        }
        if (!note.empty())
            start_watch(self, token, pending, std::move(note), show, wait_for_output);
        return pending;
    });
}

py::object execute_async_result(const Env &env, py::object self, py::object response) {
    tarvel::require_bytes(response, "response");
    py::object loaded = env.get("cloudpickle").attr(names().loads)(response);
    self.attr(names().load_memory_cache)(py::arg("cache") = loaded.attr(names().result));
    // On the pool's result-handler thread: no waiting for a lock record.
    env.clear_for_new_result(self, false);
    return self.attr(names().last_output);
}

// ---------------------------------------------------------- the bindings

// An operation that takes the module's state first, as the method of the
// rest of its arguments.
template <typename F>
auto op(F operation) {
    return tarvel::with_state<module_state>(operation);
}

// The getter of a plain instance field.
auto field_of(py::handle name) {
    return [name](py::object self) { return self.attr(name); };
}

// The getter of a field of the component's metadata.
auto metadata_of(py::handle name) {
    return [name](py::object self) { return self.attr(names()._metadata).attr(name); };
}

}  // namespace

const Names &tarvel::notelet::names() { return state().n; }

PYBIND11_MODULE(notelet, m) {
    tarvel::warn_on_interpreter_mismatch("tarvel_core.components.notelet");
    for (const char *name : {"os", "pickle", "shutil", "signal", "sys", "traceback"})
        tarvel::import_module_into(m, name);
    tarvel::import_into(m, "multiprocessing", {"Process", "reduction"});
    tarvel::import_into(m, "typing", {"TYPE_CHECKING", "Any", "Dict", "List", "Optional"});
    tarvel::import_module_into(m, "cloudpickle");
    tarvel::import_into(m, "ipykernel.zmqshell", {"ZMQInteractiveShell"});
    tarvel::import_into(m, "IPython", {"get_ipython"});
    tarvel::import_into(m, "IPython.core.interactiveshell", {"InteractiveShell"});
    tarvel::import_into(m, "tarvel_core.capture", {"TarvelCapturedIO"});
    tarvel::import_into(m, "tarvel_core.common", {"TarvelForkingPickler", "format_code"});
    tarvel::import_into(m, "tarvel_core.common.mixins", {"LoggingMixin"});
    tarvel::import_into(m, "tarvel_core.contrib", {"diskcache"});
    tarvel::import_into(m, "tarvel_core.executors", {"TarvelRunwright", "TarvelRemoteRunwright"});
    tarvel::import_into(m, "tarvel_core.executors.runwrights.utils", {"parse_last_expr_from_code"});
    tarvel::import_into(m, "tarvel_core.misc",
                        {"TarvelStepmark", "TarvelSpoolmark", "TarvelPipelineError"});
    tarvel::import_into(m, "tarvel_core.misc.relaytap", {"_expect_run"});
    tarvel::import_into(m, "tarvel_core.misc.models",
                        {"TarvelCacheModel", "TarvelCapturedModel", "TarvelComponentInfoModel",
                         "TarvelComponentInOutModel", "TarvelComponentMetadataModel",
                         "TarvelComponentModel", "TarvelComponentOutputsSummaryModel",
                         "TarvelComponentRemoteConfigModel", "TarvelExecutionRequestModel",
                         "TarvelExecutionResponseModel"});

    // The state first: the rest of the entry uses its interned names.
    Env &module_env = module_state.make([&] {
        Env made;
        made.ns = tarvel::ModuleNames(m);
        made.module = m;
        const Names &n = made.n;
        made.assertions =
            made.get("sys").attr(n.flags).attr(n.optimize).cast<long>() == 0;
        return made;
    });
    const Names &n = module_env.n;

    m.attr(n.EXC_LINE_LENGTH) = kExcLineLength;
    m.attr(n.EXC_TRACEBACK) = kExcTraceback;

    // Worker processes started from here serialise with cloudpickle, for
    // good: nothing puts the previous class back.
    module_env.get("reduction").attr(n.ForkingPickler) = module_env.get("TarvelForkingPickler");

    // Every member has its place before any is defined.
    py::dict ns;
    for (const char *member : kMembers) ns[member] = py::none();
    py::object cls = tarvel::new_class(m, "TarvelComponentNotelet",
                                       py::make_tuple(module_env.get("LoggingMixin")),
                                       "One notebook cell as a component of a pipeline.", ns);
    using tarvel::def_method;
    using tarvel::def_property;
    using tarvel::def_property_rw;

    def_method(
        cls, "__init__",
        [cls](py::object self, py::object component) { construct(state(), cls, self, component); },
        py::arg("component"));
    def_method(cls, "__del__", &finalise);

    def_property(cls, "id", field_of(n._id));
    def_property_rw(cls, "name", field_of(n._name), &set_name);
    def_property_rw(cls, "cell_code", field_of(n._cell_code), op(set_cell_code));
    def_property(cls, "last_expr", op(last_expr));
    def_property_rw(cls, "metadata", field_of(n._metadata), op(set_metadata));
    def_property_rw(cls, "status", field_of(n._status), op(set_status));
    def_property(cls, "component_type", metadata_of(n.componentType));
    def_property_rw(cls, "use_diskcache", metadata_of(n.diskcache), &set_use_diskcache);
    def_property_rw(cls, "remote_config", metadata_of(n.remoteExecution), &set_remote_config);

    def_property(cls, "diskcache_dir", &diskcache_dir);
    def_property(cls, "spoolmark", op(spoolmark));
    def_property(cls, "module_statements", op(module_statements));
    def_property(cls, "non_module_outputs", op(non_module_outputs));
    def_property(cls, "outputs", op(outputs));
    def_property(cls, "last_output", op(last_output));
    def_property(cls, "captured", op(captured));
    def_property(cls, "exception_msg", op(exception_msg));
    def_property(cls, "exception", op(exception));
    def_property(cls, "outputs_summary", op(outputs_summary));
    def_property(cls, "in_and_out", op(in_and_out));
    def_property(cls, "info", op(info));

    def_method(cls, "load_memory_cache", op(load_memory_cache), py::arg("cache"));
    def_method(cls, "clear_memory_cache", &clear_memory_cache);
    def_method(cls, "clear_cache", &clear_cache);

    def_method(cls, "show_last_output", op(show_last_output));
    def_method(cls, "show_captured", op(show_captured));
    def_method(cls, "show_exception_msg", op(show_exception_msg));
    def_method(cls, "handle_error", op(handle_error), py::arg("exc"));

    def_method(cls, "execute", op(execute), py::arg("module_statements") = py::none(),
               py::arg("non_module_inputs") = py::none(), py::arg("parameters") = py::none(),
               py::arg("send_to_front") = true, py::arg("verbose") = false);
    def_method(cls, "execute_async", op(execute_async), py::arg("process_pool"),
               py::arg("module_statements") = py::none(),
               py::arg("non_module_inputs") = py::none(), py::arg("parameters") = py::none(),
               py::arg("display_sub_port") = py::none(), py::arg("send_to_front") = true);
    def_method(cls, "_execute_async_result", op(execute_async_result), py::arg("response"));

    module_env.clear_for_new_result = tarvel::notelet::define_diskcache(m, cls);

    tarvel::document(cls, {
        {"__init__", "Build the component of a component record; a record without metadata "
                     "is given a default metadata record."},
        {"__del__", "Remove the component's disk-cache directory when its disk cache is on."},
        {"id", "The component's id, from its record; never changes."},
        {"name", "The component's name; a new name changes nothing else."},
        {"cell_code", "The cell's source text; new code marks the component INVALID, which "
                      "empties its caches."},
        {"last_expr", "The text of the cell's last expression, or None."},
        {"metadata", "The metadata record; a new record keeps the current remote "
                     "configuration when it has none."},
        {"status", "The execution status (a TarvelStepmark); INVALID empties the caches."},
        {"component_type", "The component type named in the metadata."},
        {"use_diskcache", "The disk-cache switch of the metadata; switching it off empties the "
                          "disk cache."},
        {"remote_config", "The remote configuration of the metadata, or None for local runs."},
        {"diskcache_dir", "The directory of the disk cache written or adopted last, or None."},
        {"spoolmark", "The state of the disk cache (a TarvelSpoolmark)."},
        {"module_statements", "The import statements of the last run by name, or None."},
        {"non_module_outputs", "The output variables of the last run by name, or None."},
        {"outputs", "The outputs of the last run: module statements and output variables "
                    "together, or None."},
        {"last_output", "The value of the cell's last expression in the last run, or None."},
        {"captured", "The output items captured in the last run, or None."},
        {"exception_msg", "The error lines of a failed run, or None."},
        {"exception", "The error of a failed run as a TarvelPipelineError, or None."},
        {"outputs_summary", "The summary of the last run's outputs."},
        {"in_and_out", "The inputs, outputs, imports and summary of the last run."},
        {"info", "A new information record of the component for the server."},
        {"load_memory_cache", "Take a run's results into the memory cache; the status becomes "
                              "SUCCESSFUL, or FAILED when they hold error lines."},
        {"clear_memory_cache", "Empty the memory cache."},
        {"clear_cache", "Empty the memory cache and the disk cache."},
        {"load_diskcache", "Adopt the disk cache written in cache_dir for this component and "
                           "code; True when adopted, False (with a log line saying why) when "
                           "refused."},
        {"show_last_output", "Show the last output in the notebook."},
        {"show_captured", "Replay the captured output items in the notebook."},
        {"show_exception_msg", "Show the error lines of a failed run."},
        {"handle_error", "Mark the component FAILED after an error of an asynchronous run and "
                         "keep the error's lines."},
        {"execute", "Run the cell, locally or on the remote workers of its configuration, with "
                    "the parents' imports and outputs and the parameters; return the last "
                    "output, or None when the run failed."},
        {"execute_async", "Submit the run to process_pool and return its pending result; the "
                          "component takes the results when the pool delivers them."},
        {"__getstate__", "The state a copy or pickle takes: the instance's attributes without "
                         "the disk-cache writer's handle."},
        {"__setstate__", "Restore a copy from its pickled state; the copy holds the disk-cache "
                         "directory its state names."},
    });

    py::object note_cls = tarvel::new_class(
        m, "_TarvelWorkerNote", py::tuple(),
        "Carried by a local run to the pool's worker that takes it: notes the worker's process id.");
    def_method(note_cls, "__init__", &note_init, py::arg("path"), py::arg("owner"));
    def_method(note_cls, "taken", &note_taken,
               "Note this process as the one that runs the task (called by the run).");
    py::module_::import("atexit").attr(n.register_)(
        py::cpp_function(&remove_notes_at_exit, py::name("_remove_worker_notes")));
    def_method(note_cls, "__reduce__", [](py::object self) {
        return py::make_tuple(py::type::of(self),
                              py::make_tuple(self.attr(names()._path), self.attr(names()._owner)));
    });
}
