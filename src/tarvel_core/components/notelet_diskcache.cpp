// The disk cache of a notelet component.
//
// A component whose disk-cache switch is on keeps the results of its last
// successful run in a directory of two diskcache stores: the main store (the
// state under "status", identity, code and results) and, in the
// sub-directory "non_module_outputs", the outputs store with one entry per
// output variable.  The directory is written in line or by a writer process,
// read back by the component's result properties while it reads CACHED, and
// adopted by another component of the same id and code (one built after a
// kernel died, or beside a writer that still runs).
//
// This file holds the component's operations on its directory, then the
// steps they take; the stores, the lock records and the removal of a
// directory have sources of their own.
#include "tarvel/exit.hpp"  // first of all: it replaces Python's reference releases

#include "notelet_diskcache.hpp"

#include "notelet_disklock.hpp"
#include "notelet_diskremove.hpp"
#include "notelet_diskstore.hpp"
#include "notelet_names.hpp"
#include "notelet_records.hpp"

#include "tarvel/capi.hpp"
#include "tarvel/log.hpp"
#include "tarvel/pyhelpers.hpp"
#include "tarvel/state.hpp"
#include "tarvel_core/misc/models/captured.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <thread>

namespace tarvel::notelet {

namespace {

using namespace pybind11::literals;
using namespace disk;

// Where the log records of these operations say they come from.
constexpr const char *kModule = "tarvel_core.components.notelet";

// Made once at load and never released: a writer's reaping or a finaliser
// may still run on another thread at exit.
PYBIND11_CONSTINIT ModuleState<Env> module_state;

}  // namespace

const Env &disk::state() { return module_state.get(); }

namespace {

// `body(record, store)` on the store in `directory`, opened for writing and
// held under this component's lock record there.
template <typename F>
void with_held_store(const Env &env, py::handle self, py::handle directory, F &&body) {
    py::object where = py::reinterpret_borrow<py::object>(directory);
    auto open = [&] { return open_store_for_writing(env, where); };
    with_store(env, where, open, [&](py::object store) {
        LockRecord record(store, self.attr(names()._id), where);
        record.hold(env.seconds(kLockTimeout), [&] { body(record, store); });
    });
}

constexpr const char *kMessageLead =
    "Error: The cache can't be written to disk because there are non-serializable objects ";
constexpr const char *kMessageMiddle = " in the component '";
constexpr const char *kMessageTail = "'. Remove those objects from the component and try again.";

py::object clear_diskcache(const Env &env, py::object self, py::object rmtree);
py::object write_diskcache(const Env &env, py::object self, py::object cache_dir,
                           py::object async_true);
py::object write_to_disk_method(const Env &env, py::object self, py::object cache_dir);
py::object join_diskcache_task(const Env &env, py::object self, py::object timeout);
py::object cancel_diskcache_task(const Env &env, py::object self);
py::object load_diskcache(const Env &env, py::object self, py::object cache_dir);

// The memory fields a result fills, all empty after an adoption.
constexpr std::size_t kMemoryFieldCount = 5;
std::array<py::handle, kMemoryFieldCount> memory_fields() {
    const Names &n = names();
    return {n._module_statements, n._non_module_outputs, n._last_output, n._captured,
            n._outputs_summary};
}

// What a load takes from a directory it adopts.
struct Written {
    py::object summary, stamp = py::none();
    py::list names;
};
py::object inspect_written(const Env &env, py::handle self, py::handle cache_dir, Written &found);
py::object unreadable_by_this_interpreter(const Env &env, py::handle written_by);
py::dict writer_record(py::handle protocol, bool code);

// The steps the operations take.
void clear_directory(const Env &env, py::handle self, bool rmtree, double lock_bound);
void empty_store(const Env &env, LockRecord &record, py::handle store, py::handle directory,
                 bool main);
bool owned_by(py::handle store, py::handle self);
void refuse_foreign_directory(py::handle self, py::handle store, py::handle cache_dir);
bool results_live_on_disk(const Env &env, py::handle self);
bool same_directory(const Env &env, py::handle a, py::handle b);
bool holds_its_outputs(py::handle self);
void take_results_from_disk(py::handle self);
void write_to_disk(const Env &env, py::handle self, py::handle cache_dir);
void claim(const Env &env, py::handle self, py::handle store, py::handle cache_dir,
           py::handle stamp);
void write_results(const Env &env, py::handle self, py::handle store, py::handle cache_dir,
                   py::handle stamp);
void record_failed_start(const Env &env, py::handle self, py::handle message);
py::str failure_message(py::handle self);
py::str writer_name(py::handle self);
bool in_own_writer(const Env &env, py::handle self);
void stop_running_writer(const Env &env, py::handle self);
void interrupt_and_reap(const Env &env, py::handle process);
bool wait_for(py::handle process, double timeout);
py::object settle_and_take_over(const Env &env, py::handle self, py::handle default_status,
                                bool with_message, bool finished);
void settle_interrupted_write(const Env &env, py::handle self, py::handle store,
                              py::handle directory);
py::object take_over_from(const Env &env, py::handle self, py::handle store,
                          py::handle default_status, bool with_message);
void show_message(const Env &env, py::handle self, py::handle message);
void log_refusal(py::handle self, const char *operation, const char *what, py::handle directory,
                 py::handle reason);
void log_refusal(py::handle self, const char *operation, const char *what, py::handle directory,
                 const char *reason);
void import_missing(py::module_ &m, const char *module, std::initializer_list<const char *> names);
void import_module_if_missing(py::module_ &m, const char *module);
void set_default(py::module_ &m, const char *name, double value);

}  // namespace

ClearForNewResult define_diskcache(py::module_ &m, py::handle cls) {
    for (const char *module : {"os", "pickle", "shutil", "signal", "sqlite3"})
        import_module_if_missing(m, module);
    import_missing(m, "multiprocessing", {"Process"});
    if (!py::hasattr(m, names().urllib_parse))
        m.attr(names().urllib_parse) = py::module_::import("urllib.parse");
    import_missing(m, "IPython", {"get_ipython"});
    import_missing(m, "tarvel_core.capture", {"TarvelCapturedIO"});
    import_missing(m, "tarvel_core.contrib", {"diskcache"});
    import_missing(m, "tarvel_core.misc", {"TarvelStepmark", "TarvelSpoolmark"});
    import_missing(m, "tarvel_core.misc.models",
                   {"TarvelCapturedModel", "TarvelComponentInOutModel",
                    "TarvelComponentOutputsSummaryModel"});
    set_default(m, kJoinTimeout, kJoinTimeoutDefault);
    set_default(m, kLockTimeout, kLockTimeoutDefault);
    set_default(m, kStopTimeout, kStopTimeoutDefault);

    module_state.make([&] {
        Env made;
        made.ns = ModuleNames(m);
        made.multiprocessing = py::module_::import("multiprocessing");
        made.writer_disk = define_writer_disk(m);
        made.longest_wait =
            py::module_::import("threading").attr(names().TIMEOUT_MAX).cast<double>();
        return made;
    });
    define_directory_holding(cls);
    // A copy, a pickle, and the component a spawned writer rebuilds never
    // take the writer's handle: the handle is its original's alone (closed
    // when the original joins it), and a live process cannot be pickled.
    def_method(cls, "__getstate__", [](py::object self) {
        const Names &n = names();
        py::dict state = py::reinterpret_borrow<py::dict>(self.attr(n.dunder_dict)).attr(n.copy)();
        if (state.contains(n._diskcache_task)) state[n._diskcache_task] = py::none();
        return state;
    });

    def_method(cls, "clear_diskcache", with_state<module_state>(clear_diskcache),
               py::arg("rmtree") = false,
               py::doc("Disconnect diskcache database and delete diskcache directory."));
    def_method(cls, "write_diskcache", with_state<module_state>(write_diskcache),
               py::arg("cache_dir"), py::arg("async_true") = false,
               py::doc("Write cache to disk: in line, or with async_true in a writer process, "
                       "which is returned."));
    def_method(cls, "join_diskcache_task", with_state<module_state>(join_diskcache_task),
               py::kw_only(), py::arg("timeout") = py::none(),
               py::doc("Wait until the diskcache task terminates."));
    def_method(cls, "cancel_diskcache_task", with_state<module_state>(cancel_diskcache_task),
               py::doc("Cancel the diskcache task."));
    def_method(cls, "load_diskcache", with_state<module_state>(load_diskcache),
               py::arg("cache_dir"));
    def_method(cls, "_write_diskcache", with_state<module_state>(write_to_disk_method),
               py::arg("cache_dir"), py::doc("Write cache to disk."));

    return [](py::handle self, bool wait) {
        const Env &env = state();
        double bound = wait ? env.seconds(kLockTimeout) : 0.0;
        tarvel::Failure failed =
            tarvel::Failure::of([&] { clear_directory(env, self, false, bound); });
        if (!failed) return;
        // Whatever stops the clear (a holder that keeps its record, a
        // damaged or read-only store), the run's result stands.
        if (!failed.matches(PyExc_Exception)) failed.rethrow();
        // Only a synchronous run waits; a pool's result handler must not.
        const char *operation = wait ? "execute" : "_execute_async_result";
        log_from(self.attr(names().logger), kWarning, operation, kModule,
                 format("The disk cache of component '%S' could not be emptied after its new "
                        "result; the component answers the new result: %S",
                        self.attr(names()._name).ptr(), failed.value().ptr()));
    };
}

py::object open_for_reading(py::handle directory) { return open_store(state(), directory); }

namespace {

// The start of a writer process with the spawn method writes the pickled
// component down a pipe to the new interpreter.  The library keeps the
// pipe's reading end open in this process while it writes, so a writer that
// dies before it has read everything (or never reads) leaves that write,
// and the caller, blocked for good once the pipe is full.  A watcher thread
// bounds the start: once the writer has died, or has not taken its start
// data within the bound (it is then killed), and the caller still writes,
// the watcher reads the rest of the start data off a duplicate of that
// reading end, so the write ends and the caller learns the writer never
// began.
class StartWatch {
public:
    StartWatch(const Env &env, py::handle process, double bound) {
        py::object method = py::getattr(process, names()._start_method, py::none());
        if (method.is_none())
            method = env.multiprocessing.attr(names().get_start_method)("allow_none"_a = false);
        if (method.not_equal(py::str("spawn"))) return;
        py::object launch = py::module_::import("multiprocessing.popen_spawn_posix")
                                .attr(names().Popen)
                                .attr(names()._launch);
        state_ = std::make_shared<State>();
        state_->launch = launch.attr(names().dunder_code);
        state_->write_line = write_line(launch);
        if (state_->write_line < 0) {  // a library this watch does not know
            state_.reset();
            return;
        }
        state_->caller = py::module_::import("threading").attr(names().get_ident)();
        state_->deadline = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(std::min(bound, 1e9)));
        std::shared_ptr<State> state = state_;
        thread_ = py::module_::import("threading").attr(names().Thread)(
            "target"_a = py::cpp_function([state] { watch(*state); }),
            "name"_a = "tarvel-writer-start", "daemon"_a = true);
        thread_.attr(names().start)();
    }

    StartWatch(const StartWatch &) = delete;
    StartWatch &operator=(const StartWatch &) = delete;

    // The start returned: end the watch.  True when the writer never took
    // its start data.
    bool finish() {
        if (!state_) return false;
        state_->done = true;
        thread_.attr(names().join)();
        bool never_started = state_->drained;
        state_.reset();
        return never_started;
    }

    ~StartWatch() {
        if (!state_ || tarvel::thread_ending()) return;
        // Left by an error of the start: the watch ends with it, and its
        // thread (at most one pause later) before the interpreter may end.
        state_->done = true;
        py::error_scope keep_pending;
        tarvel::Failure failed = tarvel::Failure::of([&] { thread_.attr(names().join)(); });
        // An interrupt cannot leave a destructor: it is raised again at the
        // next chance.
        if (failed.matches(PyExc_KeyboardInterrupt))
            PyErr_SetInterruptEx(SIGINT);
        else if (failed)
            failed.discard_as_unraisable("ending the watch of a disk-cache writer's start");
    }

private:
    struct State {
        py::object launch, caller;
        long write_line = -1;
        std::chrono::steady_clock::time_point deadline;
        std::atomic<bool> done{false};
        std::atomic<bool> drained{false};
    };

    // The line of the library's launch that writes the start data.
    static long write_line(py::handle launch) {
        py::tuple source = py::module_::import("inspect").attr(names().getsourcelines)(launch);
        py::list lines = source[0];
        long first = source[1].cast<long>();
        for (size_t i = 0; i < lines.size(); ++i) {
            std::string line = py::str(lines[i]).cast<std::string>();
            if (line.find("f.write(") != std::string::npos) return first + static_cast<long>(i);
        }
        return -1;
    }

    static bool dead(long pid) {
        siginfo_t info{};
        // Not reaped: the process object waits for it as usual.
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return errno == ECHILD;
        return info.si_pid != 0;
    }

    // The reading end of the pipe the caller writes the start data to,
    // duplicated, while the caller is inside that write (-1 otherwise).
    // Called with the interpreter held, and calling no Python code, so the
    // caller cannot leave the write and close the pipe meanwhile.
    static int reading_end(State &state, long &pid) {
        py::dict frames = py::module_::import("sys").attr(names()._current_frames)();
        PyObject *top = PyDict_GetItemWithError(frames.ptr(), state.caller.ptr());
        if (!top) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return -1;
        }
        py::object frame = py::reinterpret_borrow<py::object>(top);
        while (!frame.is_none() && !py::object(frame.attr(names().f_code)).is(state.launch))
            frame = frame.attr(names().f_back);
        if (frame.is_none()) return -1;
        if (PyFrame_GetLineNumber(reinterpret_cast<PyFrameObject *>(frame.ptr())) !=
            state.write_line)
            return -1;
        py::object locals = frame.attr(names().f_locals);
        py::object popen = locals["self"], child_r = locals["child_r"], parent_w = locals["parent_w"];
        if (child_r.is_none() || parent_w.is_none()) return -1;
        pid = popen.attr(names().pid).cast<long>();
        int read_end = child_r.cast<int>(), write_end = parent_w.cast<int>();
        struct stat read_info {}, write_info {};
        if (fstat(read_end, &read_info) != 0 || fstat(write_end, &write_info) != 0 ||
            read_info.st_ino != write_info.st_ino || !S_ISFIFO(read_info.st_mode))
            return -1;
        return fcntl(read_end, F_DUPFD_CLOEXEC, 0);
    }

    static void watch(State &state) {
        try {
            watch_until_done(state);
        } catch (py::error_already_set &e) {
            // The caller's frames could not be read: the start goes unwatched.
            if (!e.matches(PyExc_Exception)) throw;
        }
    }

    static void watch_until_done(State &state) {
        int fd = -1;
        bool killed = false;
        while (!state.done) {
            if (fd < 0) {
                {
                    py::gil_scoped_release idle;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                if (state.done) break;
                long pid = -1;
                int end = reading_end(state, pid);
                if (end < 0) continue;
                if (dead(pid)) {
                    fd = end;
                    continue;
                }
                close(end);
                if (!killed && std::chrono::steady_clock::now() >= state.deadline) {
                    kill(static_cast<pid_t>(pid), SIGKILL);
                    killed = true;
                }
                continue;
            }
            // Nobody else reads the pipe any more: read the rest of the
            // start data, so the caller's write ends.  A writer that died
            // after reading all of it left nothing to read.
            py::gil_scoped_release idle;
            pollfd ready{fd, POLLIN, 0};
            if (poll(&ready, 1, 20) > 0) {
                char buffer[1 << 16];
                if (read(fd, buffer, sizeof buffer) <= 0) break;
                state.drained = true;
            }
        }
        if (fd >= 0) close(fd);
    }

    std::shared_ptr<State> state_;
    py::object thread_;
};

// ------------------------------------------------------------ operations

py::object clear_diskcache(const Env &env, py::object self, py::object rmtree) {
    clear_directory(env, self, truthy(rmtree), env.seconds(kLockTimeout));
    return py::none();
}

py::object write_diskcache(const Env &env, py::object self, py::object cache_dir,
                           py::object async_true) {
    require_str(cache_dir, "cache_dir");
    if (!truthy(self.attr(names().use_diskcache))) {
        log_refusal(self, "write_diskcache", "write its disk cache to", cache_dir, "its disk cache is switched off");
        return py::none();
    }
    if (self.attr(names().status).not_equal(env["TarvelStepmark"].attr(names().SUCCESSFUL))) {
        log_refusal(self, "write_diskcache", "write its disk cache to", cache_dir, "it holds no successful run");
        return py::none();
    }
    if (!holds_its_outputs(self)) {
        log_refusal(self, "write_diskcache", "write its disk cache to", cache_dir,
                    "the outputs it lists are no longer in memory");
        return py::none();
    }
    cache_dir = absolute_directory(env, cache_dir);
    if (results_live_on_disk(env, self)) {
        // Adopted: the memory cache is empty and the results are in the
        // directory.  Written there again they would be replaced by nothing;
        // written elsewhere they are copied from it.
        if (same_directory(env, self.attr(names()._diskcache_dir), cache_dir)) return py::none();
        take_results_from_disk(self);
    }
    stop_running_writer(env, self);
    py::object earlier_dir = self.attr(names()._diskcache_dir);
    py::object earlier_mark = self.attr(names()._spoolmark);
    py::object earlier_stamp = py::getattr(self, names()._diskcache_stamp, py::none());
    self.attr(names()._diskcache_dir) = cache_dir;
    hold_directory(self);
    self.attr(names()._spoolmark) = env.spoolmark(names().UPDATING);
    // This write's own stamp, which the writer (in line or in its process)
    // tags the entries with.
    self.attr(names()._diskcache_stamp) = new_stamp();
    // A directory of another component is refused before anything changes.
    auto refuse_foreign = [&](py::handle store) {
        tarvel::on_failure([&] { refuse_foreign_directory(self, store, cache_dir); },
                           [&] {
                               self.attr(names()._diskcache_dir) = earlier_dir;
                               self.attr(names()._spoolmark) = earlier_mark;
                               self.attr(names()._diskcache_stamp) = earlier_stamp;
                           });
    };

    if (!truthy(async_true)) {
        // The main store is opened once, for the write and the read-back.
        LogKeeper keeper(env, cache_dir);
        auto failed = [&] { self.attr(names()._spoolmark) = env.spoolmark(names().FAILED); };
        py::object store =
            tarvel::on_failure([&] { return open_store_for_writing(env, cache_dir); }, failed);
        keeper.join();
        py::object message;
        auto write_and_read_back = [&] {
            refuse_foreign(store);
            Env::Loan loan{cache_dir, store};
            Lent<Env::Loan>::Scope lent(env.lent_stores, self, &loan);
            tarvel::on_failure(
                [&] { self.attr(names()._write_diskcache)("cache_dir"_a = cache_dir); }, failed);
            message = take_over_from(env, self, store, env.spoolmark(names().UNCACHED), true);
        };
        // The keeper leaves before the store closes, so the log folds back
        // (see `with_kept_store`).
        closing(store, [&](py::object) {
            tarvel::on_failure(write_and_read_back, [&] { keeper.leave_after_error(); });
            fold_without_sync(store);
            keeper.leave();
        });
        if (!message.is_none()) show_message(env, self, message);
        return py::none();
    }

    // The directory it wrote or adopted last is its own (a writer meeting
    // another component's claim there refuses it all the same).
    if (!earlier_dir.equal(cache_dir) && has_store(env, cache_dir)) {
        tarvel::on_failure([&] {
            // Read from the database: opening the store costs the caller more.
            bool readable = true;
            py::object owner;
            try {
                owner = stored_identifier(env, cache_dir, readable);
            } catch (py::error_already_set &e) {
                // A database whose tables are not made yet (another process
                // is making the store): opening the store waits for them,
                // within the bound, as the in-line road does.
                if (!e.matches(env["sqlite3"].attr(names().Error))) throw;
                readable = false;
            }
            if (!readable || (!owner.is_none() && owner.not_equal(self.attr(names()._id))))
                with_store(env, cache_dir, [&] { return open_store(env, cache_dir); },
                           refuse_foreign);
        }, [&] {
            // The component stays as it was.
            self.attr(names()._diskcache_dir) = earlier_dir;
            self.attr(names()._spoolmark) = earlier_mark;
        });
    }

    py::object process = env["Process"]("name"_a = writer_name(self),
                                        "target"_a = self.attr(names()._write_diskcache),
                                        "args"_a = py::make_tuple(cache_dir));
    self.attr(names()._diskcache_task) = process;
    bool started = true;
    py::object message;
    {
        StartWatch watch(env, process, env.seconds(kLockTimeout));
        try {
            process.attr(names().start)();
        } catch (py::error_already_set &e) {
            py::object pickle = env["pickle"];
            if (!is_one_of(e, {PyExc_TypeError, pickle.attr(names().PickleError),
                               pickle.attr(names().PicklingError)}))
                throw;
            started = false;
            message = failure_message(self);
        }
        if (started && watch.finish()) {
            // Started, but it ended (or was ended) before it read what it
            // was to write: it never began.
            wait_for(process, env.seconds(kStopTimeout));
            started = false;
            message = format("Error: the disk-cache writer of the component '%S' ended before it "
                             "started (exit code %S); the cache was not written to disk.",
                             py::str(self.attr(names()._name)).ptr(),
                             py::str(process.attr(names().exitcode)).ptr());
        }
    }
    if (!started) {
        process.attr(names().close)();
        self.attr(names()._diskcache_task) = py::none();
        record_failed_start(env, self, message);
        self.attr(names()._spoolmark) = env.spoolmark(names().FAILED);
        show_message(env, self, message);
    }
    return self.attr(names()._diskcache_task);
}

py::object write_to_disk_method(const Env &env, py::object self, py::object cache_dir) {
    require_str(cache_dir, "cache_dir");
    write_to_disk(env, self, cache_dir);
    return py::none();
}

// A time-out given by the caller: a non-negative number of seconds, where
// infinity (or a number too large for a wait) waits without limit.
double join_bound(py::handle timeout) {
    constexpr const char *kWhat =
        "timeout must be None or a non-negative number of seconds, not %R";
    PyObject *value = timeout.ptr();
    if (PyBool_Check(value) || !(PyLong_Check(value) || PyFloat_Check(value) ||
                                 PyObject_HasAttr(value, names().dunder_float)))
        raise(PyExc_TypeError, format(kWhat, value));
    if (PyLong_Check(value)) {
        int sign = PyObject_RichCompareBool(value, py::int_(0).ptr(), Py_LT);
        if (sign < 0) throw py::error_already_set();
        if (sign) raise(PyExc_ValueError, format(kWhat, value));
        double seconds = PyLong_AsDouble(value);
        if (seconds == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            PyErr_Clear();
            return std::numeric_limits<double>::infinity();
        }
        return seconds;
    }
    double seconds = PyFloat_AsDouble(value);
    if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (std::isnan(seconds) || seconds < 0) raise(PyExc_ValueError, format(kWhat, value));
    return seconds;
}

py::object join_diskcache_task(const Env &env, py::object self, py::object timeout) {
    double bound = timeout.is_none() ? env.seconds(kJoinTimeout) : join_bound(timeout);
    py::object process = self.attr(names()._diskcache_task);
    if (process.is_none()) return py::none();
    if (truthy(process.attr(names().is_alive)())) {
        if (!wait_for(process, bound)) {
            raise(PyExc_TimeoutError,
                  format("the disk-cache writer '%S' (process %S) is still running after %S "
                         "seconds; join it again or cancel it",
                         process.attr(names().name).ptr(), py::str(process.attr(names().pid)).ptr(),
                         py::str(py::float_(bound)).ptr()));
        }
    }
    // A writer that did not end normally did not finish this run's write,
    // whatever the directory holds (an earlier run's cache, say).
    bool finished = py::object(process.attr(names().exitcode)).equal(py::int_(0));
    process.attr(names().close)();
    self.attr(names()._diskcache_task) = py::none();
    py::object message =
        settle_and_take_over(env, self, env.spoolmark(names().UNCACHED), true, finished);
    if (!message.is_none()) show_message(env, self, message);
    return py::none();
}

py::object cancel_diskcache_task(const Env &env, py::object self) {
    py::object process = self.attr(names()._diskcache_task);
    if (process.is_none()) return py::none();
    interrupt_and_reap(env, process);
    bool finished = py::object(process.attr(names().exitcode)).equal(py::int_(0));
    process.attr(names().close)();
    self.attr(names()._diskcache_task) = py::none();
    settle_and_take_over(env, self, env.spoolmark(names().FAILED), false, finished);
    return py::none();
}

py::object load_diskcache(const Env &env, py::object self, py::object cache_dir) {
    require_str(cache_dir, "cache_dir");
    auto refuse = [&](py::handle reason) {
        log_refusal(self, "load_diskcache", "adopt the disk cache", cache_dir, reason);
        return py::bool_(false);
    };
    if (!truthy(self.attr(names().use_diskcache)))
        return refuse(py::str("its disk cache is switched off"));
    cache_dir = absolute_directory(env, cache_dir);
    py::object path = env["os"].attr(names().path);
    if (!truthy(path.attr(names().exists)(cache_dir)))
        return refuse(py::str("the directory does not exist"));
    if (!truthy(path.attr(names().isdir)(cache_dir)))
        return refuse(py::str("it is not a directory"));

    Written found;
    py::object refusal;
    try {
        refusal = inspect_written(env, self, cache_dir, found);
    } catch (py::error_already_set &e) {
        // A store this process cannot open or read (another user's, no free
        // file descriptor, a damaged database) is a refusal like any other;
        // a wait that ran out, or an interrupt, goes on.
        if (e.matches(PyExc_TimeoutError) ||
            !is_one_of(e, {PyExc_OSError, env["sqlite3"].attr(names().Error)}))
            throw;
        refusal = format("its stores cannot be read: %S", py::str(e.value()).ptr());
    }
    if (!refusal.is_none()) return refuse(refusal);

    // What an adoption cut short puts back: by a value that cannot be read
    // (a class this process does not have, say), or by an interrupt.
    py::object earlier_in_and_out = self.attr(names()._in_and_out);
    py::object earlier_outputs = py::none(), earlier_summary = py::none();
    if (!earlier_in_and_out.is_none()) {
        earlier_outputs = earlier_in_and_out.attr(names().outputs);
        earlier_summary = earlier_in_and_out.attr(names().summary);
    }
    py::object earlier_mark = self.attr(names()._spoolmark);
    py::object earlier_dir = self.attr(names()._diskcache_dir);
    py::object earlier_stamp = py::getattr(self, names()._diskcache_stamp, py::none());
    py::object earlier_status = self.attr(names()._status);
    auto memory = memory_fields();
    py::object earlier_memory[kMemoryFieldCount];
    for (size_t i = 0; i < kMemoryFieldCount; ++i) earlier_memory[i] = self.attr(memory[i]);

    tarvel::on_failure([&] {
        if (self.attr(names()._in_and_out).is_none())
            self.attr(names()._in_and_out) = tarvel::in_out_record(
                env["TarvelComponentInOutModel"], env["TarvelComponentOutputsSummaryModel"]);
        py::object in_and_out = self.attr(names()._in_and_out);
        in_and_out.attr(names().outputs) = found.names;
        in_and_out.attr(names().summary) = found.summary;
        self.attr(names()._spoolmark) = env.spoolmark(names().CACHED);
        self.attr(names()._diskcache_dir) = cache_dir;
        self.attr(names()._diskcache_stamp) = found.stamp;
        self.attr(names().status) = env["TarvelStepmark"].attr(names().SUCCESSFUL);

        py::object shell = env["get_ipython"]();
        if (!shell.is_none()) {
            py::object variables = self.attr(names().outputs);
            require_exact_value(variables, &PyDict_Type, "the component's outputs", true);
            if (!variables.is_none()) shell.attr(names().push)(variables);
        }
        self.attr(names().clear_memory_cache)();
    }, [&] {
        // Not adopted after all: the component is as it was.
        if (earlier_in_and_out.is_none()) {
            self.attr(names()._in_and_out) = py::none();
        } else {
            earlier_in_and_out.attr(names().outputs) = earlier_outputs;
            earlier_in_and_out.attr(names().summary) = earlier_summary;
            self.attr(names()._in_and_out) = earlier_in_and_out;
        }
        for (size_t i = 0; i < kMemoryFieldCount; ++i) self.attr(memory[i]) = earlier_memory[i];
        self.attr(names()._status) = earlier_status;
        self.attr(names()._diskcache_dir) = earlier_dir;
        self.attr(names()._diskcache_stamp) = earlier_stamp;
        self.attr(names()._spoolmark) = earlier_mark;
    });
    hold_directory(self);
    return py::bool_(true);
}

// What the stores of `cache_dir` say about adopting them: the reason to
// refuse, or None with what an adoption takes in `found`.
py::object inspect_written(const Env &env, py::handle self, py::handle cache_dir, Written &found) {
    py::object refusal = py::none();
    auto refuse = [&](const char *reason) { refusal = py::str(reason); };
    auto open_main = [&] { return open_store(env, cache_dir); };
    with_kept_store(env, cache_dir, open_main, [&](py::object store, LogKeeper &keeper) {
        py::object get = store.attr(names().get);
        py::tuple tagged =
            get("status", "default"_a = env.spoolmark(names().UNCACHED), "tag"_a = true);
        py::object status = tagged[0];
        if (status.equal(env.spoolmark(names().FAILED))) return refuse("its write failed");
        if (status.equal(env.spoolmark(names().UPDATING)))
            return refuse("it is still being written, or its writer stopped before the end");
        if (status.not_equal(env.spoolmark(names().CACHED)))
            return refuse("it holds no written disk cache");
        py::object identifier = get("identifier", "default"_a = py::none());
        require_exact_value(identifier, &PyUnicode_Type, "the stored 'identifier'", true);
        if (identifier.not_equal(self.attr(names()._id)))
            return refuse("it was written by another component");
        py::object code = get("code", "default"_a = py::none());
        require_exact_value(code, &PyUnicode_Type, "the stored 'code'", true);
        if (code.not_equal(self.attr(names()._cell_code)))
            return refuse("it was written for other code of the component");
        refusal = unreadable_by_this_interpreter(env, get("written_by", "default"_a = py::none()));
        if (!refusal.is_none()) return;
        found.stamp = stamp_of(tagged[1]);
        found.summary =
            get("outputs_summary", "default"_a = env["TarvelComponentOutputsSummaryModel"]());
        // A directory whose stores lost or damaged files (or the outputs
        // store altogether) would answer None, or the wrong value, for them.
        std::string fault;
        py::object key = damaged_entry(env, cache_dir, keeper.connection(), fault);
        if (!key.is_none())
            refusal = format("it is damaged: the stored %R: %s", key.ptr(), fault.c_str());
    });
    if (!refusal.is_none()) return refusal;
    py::object outputs_dir = outputs_path(env, cache_dir);
    if (!has_store(env, outputs_dir)) return py::str("it is damaged: its outputs store is missing");

    auto open_outputs = [&] { return open_store(env, outputs_dir); };
    with_kept_store(env, outputs_dir, open_outputs, [&](py::object outputs, LogKeeper &keeper) {
        std::string fault;
        py::object name = damaged_entry(env, outputs_dir, keeper.connection(), fault);
        if (!name.is_none()) {
            refusal = format("it is damaged: the variable %R: %s", name.ptr(), fault.c_str());
            return;
        }
        for (py::handle variable : outputs.attr(names().iterkeys)())
            if (PyUnicode_Check(variable.ptr())) found.names.append(variable);  // not a lock record
    });
    return refusal;
}

// What wrote a directory, as its "written_by" records it: whether this
// interpreter can read its values.  Plain data reads anywhere; the code of
// a function or class of the notebook, stored by value, runs only on the
// interpreter (implementation and minor version) that compiled it, and is
// rebuilt by the cloudpickle that stored it.  A directory that records
// nothing predates the record and is read as before.
py::object unreadable_by_this_interpreter(const Env &env, py::handle written_by) {
    if (!PyDict_Check(written_by.ptr())) return py::none();
    py::dict record = py::reinterpret_borrow<py::dict>(written_by);
    py::dict here = writer_record(env["pickle"].attr(names().HIGHEST_PROTOCOL), false);
    py::object protocol = record.attr(names().get)("pickle_protocol");
    py::object highest = env["pickle"].attr(names().HIGHEST_PROTOCOL);
    if (PyLong_Check(protocol.ptr()) && protocol > highest)
        return format("its values were pickled with protocol %S, above the %S this interpreter "
                      "reads",
                      protocol.ptr(), highest.ptr());
    if (!truthy(record.attr(names().get)("code", false))) return py::none();
    auto interpreter = [](py::handle r) {
        py::object version = r.attr(names().get)("version", py::make_tuple());
        if (!PyTuple_Check(version.ptr()) && !PyList_Check(version.ptr()))
            version = py::make_tuple(version);
        py::list parts;
        for (py::handle part : version) parts.append(py::str(part));
        return format("%S %S", py::str(r.attr(names().get)("implementation")).ptr(),
                      py::str(".").attr(names().join)(parts).ptr());
    };
    py::object theirs = interpreter(record), ours = interpreter(here);
    if (theirs.not_equal(ours))
        return format("it holds functions or classes of the notebook, stored as code of %S, "
                      "which this interpreter (%S) cannot run",
                      theirs.ptr(), ours.ptr());
    auto major = [](py::handle version) -> py::object {
        py::list parts = py::str(version).attr(names().split)(".");
        return parts[0];
    };
    py::object their_pickler = record.attr(names().get)("cloudpickle", py::str(""));
    py::object our_pickler = here["cloudpickle"];
    if (major(their_pickler).not_equal(major(our_pickler)))
        return format("it holds functions or classes of the notebook, stored by cloudpickle %S, "
                      "which cloudpickle %S cannot rebuild",
                      py::str(their_pickler).ptr(), our_pickler.ptr());
    return py::none();
}

// What this interpreter records as the writer of a directory; `code`:
// whether the write pickled code.
py::dict writer_record(py::handle protocol, bool code) {
    py::object sys = py::module_::import("sys");
    py::object version = sys.attr(names().version_info);
    py::dict record;
    record["implementation"] = sys.attr(names().implementation).attr(names().name);
    record["version"] = py::make_tuple(version.attr(names().major_), version.attr(names().minor_));
    record["pickle_protocol"] = protocol;
    record["cloudpickle"] = py::module_::import("cloudpickle").attr(names().dunder_version);
    record["code"] = py::bool_(code);
    return record;
}

// ------------------------------------------------------------ clearing

// Empty the directory of `self` (and remove it with `rmtree`), waiting at
// most `lock_bound` seconds for each lock record.
void clear_directory(const Env &env, py::handle self, bool rmtree, double lock_bound) {
    if (in_own_writer(env, self)) return;
    if (!truthy(self.attr(names().use_diskcache))) return;
    py::object directory = self.attr(names().diskcache_dir);
    if (directory.is_none()) return;
    // From here on the component answers from memory, whatever becomes of
    // the directory: a clear that cannot finish must not leave it serving
    // the directory's older results.  An adopted component holds none
    // there: it has no results any more (what the status setter does for
    // INVALID, its memory cache being empty already).
    bool adopted = results_live_on_disk(env, self);
    self.attr(names()._spoolmark) = env.spoolmark(names().UNCACHED);
    if (adopted) {
        self.attr(names()._in_and_out) = py::none();
        self.attr(names()._status) = env["TarvelStepmark"].attr(names().INVALID);
    }
    stop_running_writer(env, self);
    bool ours = true;
    // A directory that is not there holds nothing to empty; opening its
    // stores would only create it again.
    if (is_dir(env, directory)) {
        with_store(env, directory, [&] { return open_store(env, directory); }, [&](py::object store) {
            // The main store goes first and its record is held throughout, so
            // a reader never meets CACHED beside an emptied outputs store and
            // no writer fills the outputs store while it is emptied.
            LockRecord record(store, self.attr(names()._id), directory);
            record.hold(lock_bound, [&] {
                ours = owned_by(store, self);
                if (!ours) return;
                empty_store(env, record, store, directory, true);
                // A link is never followed: what it leads to is not ours.
                py::object outputs_dir = outputs_path(env, directory);
                if (!is_own_subdirectory(outputs_dir)) return;
                auto open = [&] { return open_store(env, outputs_dir); };
                with_store(env, outputs_dir, open, [&](py::object outputs) {
                    LockRecord outputs_record(outputs, self.attr(names()._id), outputs_dir);
                    outputs_record.hold(lock_bound, [&] {
                        empty_store(env, outputs_record, outputs, outputs_dir, false);
                    });
                });
            });
        });
    }
    // Another component of this process still reads the directory.
    if (rmtree && ours && !held_by_another(self, directory)) remove_directory(env, directory);
}

// Empty a store under `record`, which this process holds.  At no point may
// the directory read CACHED with a value file gone, nor keep a file that no
// row names.  The library removes value files before the transaction that
// drops their rows commits, and a transaction cut short brings the rows
// back: so the main store's "status" goes first, in a transaction of its
// own, and the files that outlive their rows go after the commit.
void empty_store(const Env &env, LockRecord &record, py::handle store, py::handle directory,
                 bool main) {
    if (main) record.transaction([&] { store.attr(names().delete_)("status"); });
    record.clear_store();
    remove_value_files(env, directory);
}

// Whether the directory of `store` is free for `self`: it holds no
// component's cache, or this component's.
bool owned_by(py::handle store, py::handle self) {
    py::object owner =
        store.attr(names().get)("identifier", "default"_a = py::none(), "retry"_a = true);
    return owner.is_none() || owner.equal(self.attr(names()._id));
}

py::str foreign_message(py::handle self, py::handle store, py::handle cache_dir) {
    py::object owner =
        store.attr(names().get)("identifier", "default"_a = py::none(), "retry"_a = true);
    return format("the disk-cache directory '%S' holds the cache of component %R; component %R "
                  "cannot write there",
                  cache_dir.ptr(), owner.ptr(), self.attr(names()._id).ptr());
}

[[noreturn]] void raise_foreign(py::handle self, py::handle store, py::handle cache_dir) {
    raise(PyExc_ValueError, foreign_message(self, store, cache_dir));
}

// One directory holds one component's cache.
void refuse_foreign_directory(py::handle self, py::handle store, py::handle cache_dir) {
    if (!owned_by(store, self)) raise_foreign(self, store, cache_dir);
}

// ------------------------------------------------------------ adopted results


bool results_live_on_disk(const Env &env, py::handle self) {
    if (py::object(self.attr(names().spoolmark)).not_equal(env.spoolmark(names().CACHED)))
        return false;
    for (py::handle name : memory_fields())
        if (!self.attr(name).is_none()) return false;
    return true;
}

// Whether the memory cache holds every output the component lists (or its
// results live in its directory): a write of anything less would store a
// CACHED directory without them.
bool holds_its_outputs(py::handle self) {
    py::object record = self.attr(names()._in_and_out);
    if (record.is_none()) return true;
    py::object listed = record.attr(names().outputs);
    if (!truthy(listed)) return true;
    if (results_live_on_disk(state(), self)) return true;
    py::object held = self.attr(names()._non_module_outputs);
    if (!PyDict_Check(held.ptr())) return false;
    for (py::handle name : listed) {
        int has = PyDict_Contains(held.ptr(), name.ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) return false;
    }
    return true;
}

bool same_directory(const Env &env, py::handle a, py::handle b) {
    py::object realpath = env["os"].attr(names().path).attr(names().realpath);
    return realpath(a).equal(realpath(b));
}

// The adopted results, read through the result properties, become the
// memory cache again, as if this process had run the cell.
void take_results_from_disk(py::handle self) {
    const Names &n = names();
    py::object values[] = {self.attr(n.module_statements), self.attr(n.non_module_outputs),
                           self.attr(n.last_output), self.attr(n.captured),
                           self.attr(n.outputs_summary)};
    auto memory = memory_fields();
    for (size_t i = 0; i < kMemoryFieldCount; ++i) self.attr(memory[i]) = values[i];
}


// ------------------------------------------------------------ the writer

// The write itself, in line or in the writer process: under the main
// store's record, with the failure recorded before the record is left.
void write_to_disk(const Env &env, py::handle self, py::handle cache_dir) {
    // A write called by itself, not through write_diskcache, stamps its own.
    py::object stamp = py::getattr(self, names()._diskcache_stamp, py::none());
    if (stamp.is_none()) {
        stamp = new_stamp();
        self.attr(names()._diskcache_stamp) = stamp;
    }
    auto write = [&](py::object store) {
        LockRecord record(store, self.attr(names()._id),
                          py::reinterpret_borrow<py::object>(cache_dir));
        record.hold(env.seconds(kLockTimeout), [&] {
            // A write cut short that nobody settled (its kernel died) may
            // have left a value file without its row.
            bool cut_short = py::object(store.attr(names().get)("status", "default"_a = py::none()))
                                 .equal(env.spoolmark(names().UPDATING));
            claim(env, self, store, cache_dir, stamp);
            if (cut_short) remove_unnamed_value_files(env, cache_dir);
            tarvel::Failure failed = tarvel::Failure::of(
                [&] { write_results(env, self, store, cache_dir, stamp); });
            if (!failed) return;
            if (!failed.matches(PyExc_Exception) && !failed.matches(PyExc_KeyboardInterrupt) &&
                !failed.matches(PyExc_SystemExit))
                failed.rethrow();
            // The failure is recorded before the record is left, so no clear
            // can interleave with it.
            empty_store(env, record, store, cache_dir, false);
            py::object set = store.attr(names().set);
            set("key"_a = "status", "value"_a = env.spoolmark(names().FAILED));
            if (failed.matches(PyExc_TypeError))
                set("key"_a = "_error_msg", "value"_a = failure_message(self));
            failed.rethrow();
        });
    };
    // A lent store is its lender's to close.
    const Env::Loan *loan = env.lent_stores.find(self);
    if (loan && equal(loan->directory, cache_dir))
        return write(py::reinterpret_borrow<py::object>(loan->store));
    with_store(env, cache_dir, [&] { return open_store_for_writing(env, cache_dir); }, write);
}

// The first step of a write: "status" UPDATING and "identifier", written
// at once and only when the directory holds no other component's cache
// (two components writing one directory would mix their results).
void claim(const Env &env, py::handle self, py::handle store, py::handle cache_dir,
           py::handle stamp) {
    py::object set = store.attr(names().set);
    StoreTransaction transaction(py::reinterpret_borrow<py::object>(store),
                                 py::reinterpret_borrow<py::object>(cache_dir),
                                 env.seconds(kLockTimeout));
    transaction.run([&] {
        if (!owned_by(store, self)) raise_foreign(self, store, cache_dir);
        set("key"_a = "status", "value"_a = env.spoolmark(names().UPDATING), "tag"_a = stamp);
        set("key"_a = "identifier", "value"_a = self.attr(names()._id), "tag"_a = stamp);
    });
}

// Steps of a write, all under the main store's record.  The outputs store is
// emptied first, so the directory never offers a variable this run did not
// have, and is filled in one transaction.
void write_results(const Env &env, py::handle self, py::handle store, py::handle cache_dir,
                   py::handle stamp) {
    py::object put_tagged = store.attr(names().set);
    auto set = [&](auto key, auto value) { put_tagged(key, value, "tag"_a = stamp); };
    pickled_code(true);
    py::object pickle = env["pickle"];
    py::object pickle_error = pickle.attr(names().PickleError);
    py::object pickling_error = pickle.attr(names().PicklingError);

    // One transaction per key: a transaction held while a value is pickled
    // would hold off every other process's lock record, whose wait must
    // stay bounded.
    set("key"_a = "code", "value"_a = self.attr(names()._cell_code));
    set("key"_a = "module_statements", "value"_a = self.attr(names()._module_statements));
    tarvel::Failure unstored = tarvel::Failure::of(
        [&] { set("key"_a = "last_output", "value"_a = self.attr(names()._last_output)); });
    if (unstored) {
        if (!unstored.matches(pickle_error) && !unstored.matches(pickling_error) &&
            !unstored.matches(PyExc_AttributeError))
            unstored.rethrow();
        set("key"_a = "last_output", "value"_a = py::none());
    }
    py::object no_expiry = py::none(), not_read = py::bool_(false);

    py::list unstorable;
    py::object unnamed = py::none();  // why a variable's name could not be stored
    py::object outputs_dir = outputs_path(env, cache_dir);
    // Filling the outputs store empties it first: never through a link.
    if (truthy(env["os"].attr(names().path).attr(names().islink)(outputs_dir)))
        raise(PyExc_OSError, format("'%S' is a link; the disk cache writes no store through it",
                                    outputs_dir.ptr()));
    with_held_store(env, self, outputs_dir, [&](LockRecord &record, py::object outputs) {
        empty_store(env, record, outputs, outputs_dir, false);
        auto fill = [&] {
            py::object variables = self.attr(names()._non_module_outputs);
            if (variables.is_none()) return;
            py::object put = outputs.attr(names().set);
            py::object items = steal(PyObject_CallMethodNoArgs(variables.ptr(), names().items));
            for (py::handle item : items) {
                py::tuple pair = py::reinterpret_borrow<py::object>(item);
                if (pair.size() != 2)
                    raise(PyExc_ValueError, py::str("an item of the outputs is not a pair"));
                // A name the database cannot hold as text (a lone surrogate)
                // fails that variable alone, before a value file is made.
                PyObject *name = PyTuple_GET_ITEM(pair.ptr(), 0);
                if (PyUnicode_Check(name) && !PyUnicode_AsUTF8AndSize(name, nullptr)) {
                    py::error_already_set e;
                    if (!e.matches(PyExc_UnicodeEncodeError)) throw e;
                    unstorable.append(name);
                    if (unnamed.is_none())
                        unnamed = format("the name of the variable %R cannot be stored: %S", name,
                                         e.value().ptr());
                    continue;
                }
                // Positional: a call with keywords costs a dictionary per variable.
                PyObject *args[] = {PyTuple_GET_ITEM(pair.ptr(), 0),
                                    PyTuple_GET_ITEM(pair.ptr(), 1), no_expiry.ptr(),
                                    not_read.ptr(), stamp.ptr()};
                PyObject *done = PyObject_Vectorcall(put.ptr(), args, 5, nullptr);
                if (done) {
                    Py_DECREF(done);
                    continue;
                }
                py::error_already_set e;
                if (!is_one_of(e, {pickle_error, pickling_error, PyExc_AttributeError})) throw e;
                unstorable.append(args[0]);
            }
        };
        // Filled in one transaction.  A fill cut short leaves the store
        // empty, beside a main store that reads FAILED, but keeps the files
        // it wrote: they go with it.
        tarvel::on_failure(
            [&] {
                record.transaction([&] {
                    fill();
                    seal_value_files(outputs, outputs_dir, stamp);
                });
            },
            [&] { remove_value_files(env, outputs_dir); });
    });
    if (!unstorable.empty()) {
        if (unnamed.is_none()) raise(PyExc_TypeError, failure_message(self));
        // The message stays the one every failed write shows; its cause
        // says which name failed.
        PyErr_SetObject(PyExc_ValueError, unnamed.ptr());
        py::error_already_set cause;
        raise_from(cause, PyExc_TypeError, "%U", failure_message(self).ptr());
    }

    set("key"_a = "captured", "value"_a = self.attr(names()._captured));
    set("key"_a = "outputs_summary", "value"_a = self.attr(names()._outputs_summary));
    // What a reader in another interpreter needs to know before it reads.
    set("key"_a = "written_by",
        "value"_a = writer_record(store.attr(names().disk).attr(names().pickle_protocol),
                                  pickled_code()));
    seal_value_files(store, cache_dir, stamp);
    set("key"_a = "status", "value"_a = env.spoolmark(names().CACHED));
}

// A writer process that could not be started: the directory records why.
void record_failed_start(const Env &env, py::handle self, py::handle message) {
    py::object directory = self.attr(names()._diskcache_dir);
    with_held_store(env, self, directory, [&](LockRecord &record, py::object store) {
        empty_store(env, record, store, directory, true);
        store.attr(names().set)("key"_a = "status", "value"_a = env.spoolmark(names().FAILED));
        store.attr(names().set)("key"_a = "_error_msg", "value"_a = message);
    });
}

py::str failure_message(py::handle self) {
    return format("%s%s%S%s", kMessageLead, kMessageMiddle, py::str(self.attr(names()._name)).ptr(),
                  kMessageTail);
}

py::str writer_name(py::handle self) {
    return format("TarvelComponentNotelet-%S-diskcache", py::str(self.attr(names()._id)).ptr());
}

// The writer's copy of a component lives in the writer process, which must
// never empty or remove the directory it writes when that copy is dropped.
bool in_own_writer(const Env &env, py::handle self) {
    py::object name = env.multiprocessing.attr(names().current_process)().attr(names().name);
    return name.equal(writer_name(self));
}

// ------------------------------------------------------------ the writer process


// Before a new write or a clear: a writer of this component still running
// would otherwise go on and could mark a newer state CACHED.
void stop_running_writer(const Env &env, py::handle self) {
    py::object process = self.attr(names()._diskcache_task);
    if (process.is_none()) return;
    interrupt_and_reap(env, process);
    process.attr(names().close)();
    self.attr(names()._diskcache_task) = py::none();
}

// Interrupt the writer (SIGINT: its failure handling records FAILED), and
// kill it when it does not end within the stop bound.
void interrupt_and_reap(const Env &env, py::handle process) {
    if (!truthy(process.attr(names().is_alive)())) return;
    double bound = env.seconds(kStopTimeout);
    env["os"].attr(names().kill)(process.attr(names().pid), env["signal"].attr(names().SIGINT_));
    if (wait_for(process, bound)) return;
    process.attr(names().kill)();
    if (wait_for(process, bound)) return;
    raise(PyExc_TimeoutError,
          format("the disk-cache writer '%S' (process %S) did not end within %S seconds of being "
                 "killed",
                 process.attr(names().name).ptr(), py::str(process.attr(names().pid)).ptr(),
                 py::str(py::float_(bound)).ptr()));
}

// Wait for the writer process to end within `timeout`; false if it did not.
bool wait_for(py::handle process, double timeout) {
    // Beyond the longest wait the platform allows, a wait has no limit.
    if (timeout >= state().longest_wait)
        process.attr(names().join)();
    else
        process.attr(names().join)(timeout);
    return !truthy(process.attr(names().is_alive)());
}

// ------------------------------------------------------------ the stored state

// After the writer process ended: settle an interrupted write, then take
// over the stored state, on one opening of the main store.
// `finished`: the writer process ended normally, so the directory holds
// what it wrote; otherwise whatever the directory holds besides its own
// failure record is not this write's.
py::object settle_and_take_over(const Env &env, py::handle self, py::handle default_status,
                                bool with_message, bool finished) {
    py::object failed = env.spoolmark(names().FAILED);
    py::object directory = self.attr(names()._diskcache_dir);
    if (directory.is_none() || !is_dir(env, directory)) {
        // Nothing to take over, and no store to create by opening it.
        self.attr(names()._spoolmark) =
            finished ? py::reinterpret_borrow<py::object>(default_status) : failed;
        return py::none();
    }
    py::object message;
    auto open = [&] { return open_store_for_writing(env, directory); };
    with_store(env, directory, open, [&](py::object store) {
        settle_interrupted_write(env, self, store, directory);
        message = take_over_from(env, self, store, default_status, with_message);
        if (!finished && py::object(self.attr(names()._spoolmark)).not_equal(failed)) {
            self.attr(names()._spoolmark) = failed;
            message = py::none();
            // A writer that found another component's cache there (one that
            // claimed the directory after this write began) says whose.
            if (with_message && !owned_by(store, self))
                message = foreign_message(self, store, directory);
        }
    });
    return message;
}

// A writer that ended without reaching its end left "status" UPDATING (its
// record, if any, is a dead holder's).  Under the main record an UPDATING
// store has no live writer, so it is recorded as the failed write it was.
void settle_interrupted_write(const Env &env, py::handle self, py::handle store,
                              py::handle directory) {
    py::object updating = env.spoolmark(names().UPDATING);
    if (!store.attr(names().get)("status", "default"_a = py::none()).equal(updating)) return;
    if (!owned_by(store, self)) return;  // another component's write
    LockRecord record(py::reinterpret_borrow<py::object>(store), self.attr(names()._id),
                      py::reinterpret_borrow<py::object>(directory));
    record.hold(env.seconds(kLockTimeout), [&] {
        if (!store.attr(names().get)("status", "default"_a = py::none()).equal(updating)) return;
        empty_store(env, record, store, directory, false);
        // The outputs of a write cut short are worth nothing, and the files
        // it was writing have no row.
        py::object outputs_dir = outputs_path(env, directory);
        if (is_own_subdirectory(outputs_dir))
            with_held_store(env, self, outputs_dir, [&](LockRecord &held, py::object outputs) {
                empty_store(env, held, outputs, outputs_dir, false);
            });
        store.attr(names().set)("key"_a = "status", "value"_a = env.spoolmark(names().FAILED));
    });
}

// Take over the state the main store records: `_spoolmark` = its "status".
// Returns the stored failure message to show, or None.
py::object take_over_from(const Env &env, py::handle self, py::handle store,
                          py::handle default_status, bool with_message) {
    py::object message = py::none();
    py::object status = store.attr(names().get)("status", "default"_a = default_status);
    self.attr(names()._spoolmark) = status;
    if (with_message && status.equal(env.spoolmark(names().FAILED))) {
        message = store.attr(names().get)("_error_msg", "default"_a = py::none());
        require_exact_value(message, &PyUnicode_Type, "the stored '_error_msg'", true);
    }
    return message;
}

// One standard-error item, replayed to the front end tagged with the
// component id (or written to standard error outside a kernel).
void show_message(const Env &env, py::handle self, py::handle message) {
    py::object item = stderr_item(env["TarvelCapturedModel"], message);
    py::list items;
    items.append(item);
    env["TarvelCapturedIO"]("outputs"_a = items)
        .attr(names().show)("component_id"_a = self.attr(names().id));
}

// Why an operation did nothing: the caller sees only None or False.
void log_refusal(py::handle self, const char *operation, const char *what, py::handle directory,
                 py::handle reason) {
    log_from(self.attr(names().logger), kInfo, operation, kModule,
             format("Component '%S' (%S) did not %s '%S': %S.",
                    py::str(self.attr(names()._name)).ptr(), py::str(self.attr(names()._id)).ptr(),
                    what, directory.ptr(), reason.ptr()));
}

void log_refusal(py::handle self, const char *operation, const char *what, py::handle directory,
                 const char *reason) {
    log_refusal(self, operation, what, directory, py::str(reason));
}

// ------------------------------------------------------------ the module

// Names the operations use from the component module, bound there when the
// module did not import them itself.
void import_missing(py::module_ &m, const char *module, std::initializer_list<const char *> names) {
    for (const char *name : names) {
        if (!py::hasattr(m, name)) m.attr(name) = import_from(module, name);
    }
}

void import_module_if_missing(py::module_ &m, const char *module) {
    if (!py::hasattr(m, module)) m.attr(module) = py::module_::import(module);
}

void set_default(py::module_ &m, const char *name, double value) {
    if (!py::hasattr(m, name)) m.attr(name) = py::float_(value);
}

}  // namespace

}  // namespace tarvel::notelet
