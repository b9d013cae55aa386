// Output capture of a running component.
//
// While a capture context is open, the write of the standard streams, the
// publish and clear_output of a kernel shell's display publisher and the info
// of the capture manager's logger are replaced by capturing versions.  They
// record what passes through them as TarvelCapturedModel items in the newest
// context's list, and pass it on to the front end or hold it back.
//
// The file reads top-down: the three classes first, then the replacements
// they install, then the machinery under both.  The stream replacement runs
// on every print of a component, so it is a plain C function on the
// vectorcall path (no argument tuples, no pybind11 dispatch) and builds its
// record without re-validation (capture_records.cpp).  A shell that puts the
// streams' own write back at the end of every cell (IPython 9.1 and later)
// gets the capturing writes again at the start of the next one
// (pre_execute_reinstall).  In a kernel shell, consecutive texts bound for
// the front end are held and sent as one message (held output, below).
#include "tarvel/exit.hpp"  // first of all: it replaces Python's reference releases

#include "capture.hpp"
#include "tarvel_core/misc/display_channel.hpp"
#include "tarvel/exit.hpp"

#include "tarvel/fastcall.hpp"
#include "tarvel/patch.hpp"
#include "tarvel/state.hpp"

#include <cxxabi.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tarvel::capture {

namespace {

// ------------------------------------------------------------ machinery
// Declared here, defined below the classes that use it.

struct Context {
    py::object outputs, send_to_front, verbose;
};

// The newest capture context, read in one go; false when the manager holds
// none (another thread inside one of the short windows of wrap_methods and
// unwrap_methods in which the replacements are installed but no context is
// on the stacks).
bool newest_context(const State &s, py::handle manager, Context &ctx);
py::object manager_attr(py::handle manager, PyObject *name);

// sys.stdout / sys.stderr as they are at this moment.
py::object sys_stream(PyObject *name);
bool is_kernel_shell(const State &s, py::handle shell);

// The four replacements of one wrap_methods call, each holding the manager.
struct Replacements {
    py::object logging_info, write, publish, clear_output;
};
Replacements new_replacements(py::handle manager);

// Puts the replacements on the process-wide objects; records on the manager
// what went where, so that the restore finds the same objects.
void install_replacements(const State &s, py::handle manager, const Replacements &fresh);
// Puts the saved callables back onto the objects the replacements were
// installed on.
void restore_saved(const State &s, py::handle manager);
// The shell's pre_execute callback that keeps the writes in place (see
// pre_execute_reinstall).
void register_pre_execute(const State &s, py::handle manager);
void unregister_pre_execute(const State &s, py::handle manager);

// Holds a manager's threading.Lock for one scope; releases it also when an
// exception leaves the scope.
class LockHold {
  public:
    LockHold(const State &s, py::object lock) : s_(s), lock_(std::move(lock)) {
        lock_.attr(s_.n.acquire)();
    }
    ~LockHold() {
        if (tarvel::thread_ending()) return;  // the lock dies with the process
        py::error_scope held;
        PyObject *r = PyObject_CallMethodNoArgs(lock_.ptr(), s_.n.release);
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(lock_.ptr());
    }
    LockHold(const LockHold &) = delete;
    LockHold &operator=(const LockHold &) = delete;

  private:
    const State &s_;
    py::object lock_;
};

// Replays one copied record: to the kernel shell's display publisher, or
// outside a kernel shell to the standard stream its bundle names.
void replay_record(const State &s, py::handle copy, py::handle component_id);

// What a manager holds back: text for the front end not yet sent, and the
// newest stream record, which may still take more text (see held output).
// One per manager, in a capsule under the manager's `_held_output`.
constexpr const char *kHeldCapsule = "tarvel_core.capture.capture.held";
// Held text of this many characters leaves at once, so that one message
// stays of a modest size.
constexpr Py_ssize_t kMostHeldChars = 1 << 16;
// A record's text grows by copying, so a record stops taking more text at
// this length: a longer text only costs more copying for no memory saved.
constexpr Py_ssize_t kMostRecordChars = 1024;

// TarvelCaptureManager itself, once the module has defined it.
PyObject *manager_class = nullptr;

// Counts the forks of this process.  A child gets fresh held state: the
// parent's turn may belong to a thread the child does not have, and the
// text held in the parent leaves from the parent.
std::atomic<unsigned long> fork_generation{0};

struct Held {
    unsigned long generation = fork_generation.load();
    std::recursive_mutex sending;  // see Turn
    // The held texts and where they go; read and changed under the
    // interpreter lock only.  `pieces` is null when nothing is held.
    py::object pieces, publish_fn, write_fn, metadata;
    PyObject *mime = nullptr;
    Py_ssize_t chars = 0;
    std::chrono::steady_clock::time_point since, last_write;
    // The timer armed to send the held text, and the number of the newest.
    py::object timer;
    unsigned long timer_number = 0;
    // The newest stream record and the text it was given.
    py::object last_record, last_text;
    PyObject *last_name = nullptr;
    // The stream written through last, and whether it is standard error.
    py::object last_stream;
    bool last_stream_is_stderr = false;
};

struct HeldRef {
    py::object capsule;  // keeps `held` alive while it is used
    Held *held = nullptr;
    explicit operator bool() const { return held != nullptr; }
    Held *operator->() const { return held; }
};
py::object new_held();
// The manager's held state; empty for a manager built without it.
HeldRef held_of(const State &s, py::handle manager);
// Holds `text` for the front end; it leaves through `publish_fn` under `mime`
// with `metadata`, then through `write_fn`.
void hold_text(const State &s, py::handle manager, Held &h, py::handle publish_fn, py::handle write_fn,
               py::handle metadata, PyObject *mime, py::handle text);
// Sends what is held, now; waits for another thread's sending to end first.
// With `whole_lines`, a last line not yet ended stays held (unless it has
// grown to the size bound).
void send_held(const State &s, Held &h, bool whole_lines = false);
// Adds `text` to the newest stream record when that record is the newest
// item of `outputs`, of the same stream, and still as it was built; false
// when a new record is needed.
bool extend_last_record(const State &s, Held &h, py::handle outputs, PyObject *name, py::handle text);
void remember_last_record(Held &h, py::handle record, PyObject *name, py::handle text);
// Sends the text the manager holds for the front end; when its last context
// has closed, also stops the timer that would have sent it.
void release_held(const State &s, py::handle manager, bool closing);
// A closing context's records take no more text, and its streams are asked
// their names anew.
void forget_last_record(const State &s, py::handle manager);

// The turn to send held text: one sender at a time, so that what leaves
// keeps its order whichever thread sends it.  Waiting for the turn lets go
// of the interpreter lock so that the sender can finish; a forced unwind met
// on taking the interpreter lock back releases the turn on its way out.
class Turn {
  public:
    explicit Turn(std::recursive_mutex &sending) : lock_(sending, std::try_to_lock) {
        if (lock_.owns_lock()) return;
        PyThreadState *saved = PyEval_SaveThread();
        lock_.lock();
        PyEval_RestoreThread(saved);
    }
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;

  private:
    std::unique_lock<std::recursive_mutex> lock_;
};

// ------------------------------------------------------- TarvelCapturedIO

void captured_io_init(py::object self, py::object outputs) {
    tarvel::require_list(outputs, "outputs", true);
    self.attr(state().n._outputs) = outputs.is_none() ? py::list() : outputs;
}

py::object captured_io_outputs(py::object self) { return self.attr(state().n._outputs); }

void captured_io_show(py::object self, py::object component_id) {
    const State &s = state();
    tarvel::require_str(component_id, "component_id", true);
    py::object outputs = self.attr(s.n._outputs);

    // Only what came after the last clear-output request is shown; the walk
    // ends before anything is replayed, so a replay that is captured into
    // this very list does not feed itself.
    std::vector<py::object> copies;
    for (Py_ssize_t i = py::len(outputs) - 1; i >= 0; --i) {
        py::object record = outputs[py::int_(i)];
        if (get(record, s.n.type).equal(borrow(s.n.clear_output))) break;
        // pydantic 2's shallow copy; its older name `copy` only warns that
        // it is deprecated.
        copies.push_back(record.attr(s.n.model_copy)());
    }
    std::reverse(copies.begin(), copies.end());
    for (py::object &copy : copies) replay_record(s, copy, component_id);
}

py::object define_captured_io(py::module_ &m) {
    py::object cls = tarvel::new_class(
        m, "TarvelCapturedIO", py::tuple(),
        "Captured output records and their replay to the front end or the standard streams.");
    tarvel::def_method(cls, "__init__", captured_io_init, py::arg("outputs") = py::none());
    tarvel::def_property(cls, "outputs", captured_io_outputs, "The list of records itself, oldest first.");
    tarvel::def_method(cls, "show", captured_io_show, py::arg("component_id") = py::none(),
                       "Replay the records after the last clear-output request, marked with component_id.");
    // Calling the container is calling show: the very same function object.
    cls.attr("__call__") = cls.attr("__dict__")["show"];
    tarvel::document(cls, {{"__init__", "Hold outputs (a list of captured records; a new empty "
                                        "list when None)."}});
    return cls;
}

// --------------------------------------------------- TarvelCaptureManager

void manager_init(py::object cls, py::object self, py::object metadata) {
    const State &s = state();
    tarvel::require_dict(metadata, "metadata", true);
    tarvel::call_next_init(cls, self);
    self.attr(s.n.metadata) = metadata;
    set(self, s.n._logging_info_orig, get(self.attr(s.n.logger), s.n.info));
    set(self, s.n._stdout_write_orig, get(sys_stream(s.n.stdout_), s.n.write));
    set(self, s.n._stderr_write_orig, get(sys_stream(s.n.stderr_), s.n.write));
    set(self, s.n._publish_orig, py::none());
    set(self, s.n._clear_output_orig, py::none());
    py::object shell = call0(s.get_ipython);
    set(self, s.n._ipython_shell, shell);
    if (is_kernel_shell(s, shell)) {
        py::object pub = get(shell, s.n.display_pub);
        set(self, s.n._publish_orig, get(pub, s.n.publish));
        set(self, s.n._clear_output_orig, get(pub, s.n.clear_output));
    }
    set(self, s.n._outputs_list, py::list());
    set(self, s.n._send_to_front_list, py::list());
    set(self, s.n._verbose_list, py::list());
    set(self, s.n._lock, call0(s.lock_type));
    // Where the replacements went, while they are installed.
    set(self, s.n._installed_on, py::list());
    // Records built outside the cyclic collector, until a context closes.
    set(self, s.n._untracked_records, py::list());
    // Text held for the front end (see held output).
    set(self, s.n._held_output, new_held());
}

void wrap_methods(py::object self, py::object outputs, py::object send_to_front, py::object verbose) {
    const State &s = state();
    tarvel::require_list(outputs, "outputs");
    Replacements fresh = new_replacements(self);  // a new set at every call, installed or not
    LockHold hold(s, get(self, s.n._lock));
    if (truthy(self.attr(s.n.is_unwrapped))) install_replacements(s, self, fresh);
    self.attr(s.n.store_context)(py::arg("outputs") = outputs, py::arg("send_to_front") = send_to_front,
                               py::arg("verbose") = verbose);
}

void unwrap_methods(py::object self) {
    const State &s = state();
    bool closing;
    {
        LockHold hold(s, get(self, s.n._lock));
        self.attr(s.n.remove_context)();
        closing = !truthy(self.attr(s.n.has_remaining_context));
        if (closing) restore_saved(s, self);
    }
    // Sent after the lock is let go: sending waits for the kernel's IOPub
    // thread, and another thread's wrap or unwrap need not wait for that.
    release_held(s, self, closing);
}

void store_context(py::object self, py::object outputs, py::object send_to_front, py::object verbose) {
    const State &s = state();
    tarvel::require_list(outputs, "outputs");
    get(self, s.n._outputs_list).attr(s.n.append)(outputs);
    get(self, s.n._send_to_front_list).attr(s.n.append)(send_to_front);
    get(self, s.n._verbose_list).attr(s.n.append)(verbose);
}

void remove_context(py::object self) {
    const State &s = state();
    get(self, s.n._outputs_list).attr(s.n.pop)();
    get(self, s.n._send_to_front_list).attr(s.n.pop)();
    get(self, s.n._verbose_list).attr(s.n.pop)();
    forget_last_record(s, self);
    track_records(s, get(self, s.n._untracked_records));
}

// Indexing an empty stack raises the interpreter's own IndexError.
py::object newest_of(py::handle self, PyObject *stack) { return get(self, stack)[py::int_(-1)]; }

bool is_unwrapped(py::object self) {
    const State &s = state();
    py::object current = get(sys_stream(s.n.stdout_), s.n.write);
    // The interpreter's ==, without an identity shortcut.
    return tarvel::compares_equal(current, get(self, s.n._stdout_write_orig));
}

py::object define_capture_manager(py::module_ &m) {
    py::object cls = tarvel::new_class(
        m, "TarvelCaptureManager", py::make_tuple(m.attr("LoggingMixin")),
        "Replaces the standard streams' write, a kernel shell's display publishing and its own "
        "logger's info with capturing versions while at least one capture context is open.");
    tarvel::def_method(
        cls, "__init__", [cls](py::object self, py::object metadata) { manager_init(cls, self, metadata); },
        py::arg("metadata") = py::none());
    tarvel::def_method(cls, "wrap_methods", wrap_methods, py::arg("outputs"), py::arg("send_to_front") = true,
                       py::arg("verbose") = true,
                       "Open a capture context; install the capturing replacements when none is in force.");
    tarvel::def_method(cls, "unwrap_methods", unwrap_methods,
                       "Close the newest capture context; restore the saved operations when none remains.");
    tarvel::def_method(cls, "store_context", store_context, py::arg("outputs"), py::arg("send_to_front"),
                       py::arg("verbose") = false, "Push a capture context without installing anything.");
    tarvel::def_method(cls, "remove_context", remove_context,
                       "Pop the newest capture context without restoring anything.");
    tarvel::def_property(
        cls, "outputs", [](py::object self) { return newest_of(self, state().n._outputs_list); },
        "The newest context's capture list.");
    tarvel::def_property(
        cls, "send_to_front", [](py::object self) { return newest_of(self, state().n._send_to_front_list); },
        "The newest context's send-to-front flag.");
    tarvel::def_property(
        cls, "verbose", [](py::object self) { return newest_of(self, state().n._verbose_list); },
        "The newest context's verbose flag.");
    tarvel::def_property(cls, "is_unwrapped", is_unwrapped,
                         "Whether sys.stdout.write is the callable saved at construction.");
    tarvel::def_property(
        cls, "has_remaining_context",
        [](py::object self) { return truthy(get(self, state().n._outputs_list)); },
        "Whether at least one capture context is open.");
    tarvel::def_property(
        cls, "is_multithread", [](py::object) { return false; },
        "Always False: one context stack serves every thread of the process.");
    tarvel::document(cls, {{"__init__", "A capture manager for the component named in metadata; "
                                        "it saves the operations it may replace."}});
    return cls;
}

// -------------------------------------------------- tarvel_capture_output

void capture_output_init(py::object self, py::object send_to_front, py::object capture_manager) {
    const State &s = state();
    self.attr(s.n._send_to_front) = send_to_front;
    self.attr(s.n._capture_manager) = capture_manager;
    sys_stream(s.n.stdout_).attr(s.n._exc) = py::none();
    sys_stream(s.n.stderr_).attr(s.n._exc) = py::none();
}

py::object capture_output_enter(py::object captured_io, py::object self) {
    const State &s = state();
    py::list outputs;
    py::object manager = self.attr(s.n._capture_manager);
    if (!manager.is_none()) manager.attr(s.n.wrap_methods)(outputs, self.attr(s.n._send_to_front));
    return captured_io(py::arg("outputs") = outputs);
}

// Whatever ended the block, interrupts included; the exception, if any, goes
// on to the caller.
void capture_output_exit(py::object self, py::object, py::object, py::object) {
    const State &s = state();
    py::object manager = self.attr(s.n._capture_manager);
    if (!manager.is_none()) manager.attr(s.n.unwrap_methods)();
}

void define_capture_output(py::module_ &m, py::object captured_io) {
    py::object cls = tarvel::new_class(
        m, "tarvel_capture_output", py::tuple(),
        "Context manager capturing the output of a block through a capture manager.");
    tarvel::def_method(cls, "__init__", capture_output_init, py::arg("send_to_front") = true,
                       py::arg("capture_manager") = py::none());
    tarvel::def_method(cls, "__enter__",
                       [captured_io](py::object self) { return capture_output_enter(captured_io, self); });
    tarvel::def_method(cls, "__exit__", capture_output_exit, py::arg("exc_type"), py::arg("exc_value"),
                       py::arg("traceback"));
    tarvel::document(cls, {
        {"__init__", "Capture through capture_manager (nothing is captured without one)."},
        {"__enter__", "Open a capture context and return the TarvelCapturedIO that collects "
                      "the block's output."},
        {"__exit__", "Close the capture context, whatever ended the block; an exception goes "
                     "on."},
    });
}

// ------------------------------------------------------------ the module

State build_state(py::module_ &m);

PYBIND11_CONSTINIT tarvel::ModuleState<State> module_state;

}  // namespace

const State &state() { return module_state.get(); }

namespace {

namespace channel = tarvel::display_channel;

// ---------------------------------------------------------- replacements
//
// Each replacement is a builtin function whose __self__ is the manager;
// wrap_methods binds it to the patched object with types.MethodType, so the
// patched object arrives as the first argument.

// Parameters of the replacements; `self` is the manager they were made for.
constexpr fastcall::Parameters<2> kWriteParams{"_write", {"stream", "string"}};
constexpr fastcall::Parameters<5> kPublishParams{
    "_publish", {"publisher", "data", "metadata", "transient", "update"}};
constexpr fastcall::Parameters<2> kClearOutputParams{"_clear_output", {"publisher", "wait"}};
constexpr fastcall::Parameters<2> kLoggingInfoParams{"_logging_info", {"stream", "string"}};

// Runs a replacement's body through the shared error exit (which lets the
// forced unwind of a daemon thread at exit through: a print of that thread
// may be waiting for the interpreter here).
template <typename F>
PyObject *guarded(F &&body) {
    return fastcall::guarded(std::forward<F>(body));
}

// The text of a write or log call: a str subclass (an enumeration member,
// numpy's str_, markupsafe's Markup) counts as its text, as a stream's own
// write takes it; anything else is refused naming the argument.
py::object exact_text(PyObject *value, const char *arg) {
    if (PyUnicode_CheckExact(value)) return borrow(value);
    if (PyUnicode_Check(value)) return steal(PyUnicode_FromObject(value));
    tarvel::require_str(value, arg);  // raises
    return py::object();
}

bool names_stderr(const State &s, py::handle stream);
bool stream_is_stderr(const State &s, const HeldRef &held, py::handle stream);
void send_log_lines(const State &s, py::handle manager, py::handle string);
void publish_text(const State &s, py::handle publish_fn, PyObject *mime, py::handle text, py::handle metadata);
void forward_display(const State &s, py::handle publish_fn, py::handle data, py::handle metadata,
                     py::handle transient, py::handle update);
void append(py::handle list, py::handle item);
void call_with(py::handle fn, py::handle arg);

PyObject *replacement_write(PyObject *manager, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return guarded([&]() -> py::object {
        const State &s = state();
        std::array<PyObject *, 2> values{nullptr, nullptr};
        fastcall::parse(kWriteParams, args, nargs, kwnames, values);
        py::handle stream = values[0];
        py::object string = exact_text(values[1], "string");

        Context ctx;
        if (!newest_context(s, manager, ctx)) {
            PyObject *saved_write = names_stderr(s, stream) ? s.n._stderr_write_orig : s.n._stdout_write_orig;
            py::object write = manager_attr(manager, saved_write);
            return call1(write, string);
        }
        HeldRef held = held_of(s, manager);
        bool is_stderr = stream_is_stderr(s, held, stream);
        PyObject *saved_write = is_stderr ? s.n._stderr_write_orig : s.n._stdout_write_orig;

        // The manager's own log lines, not whatever sits in the shared class
        // logger's info: under nested managers that is the inner manager's,
        // whose lines come back through this write.
        if (truthy(ctx.verbose)) send_log_lines(s, manager, string);
        PyObject *name = is_stderr ? s.n.stderr_ : s.n.stdout_;
        if (!held || !extend_last_record(s, *held.held, ctx.outputs, name, string)) {
            py::object record = stream_record(s, name, string.ptr());
            append(ctx.outputs, record);
            py::object untracked = manager_attr(manager, s.n._untracked_records);
            append(untracked, record);
            if (held) remember_last_record(*held.held, record, name, string);
        }
        if (truthy(ctx.send_to_front)) {
            py::object publish_orig = manager_attr(manager, s.n._publish_orig);
            py::object write = manager_attr(manager, saved_write);
            if (!publish_orig.is_none()) {
                py::object metadata = manager_attr(manager, s.n.metadata);
                PyObject *mime = is_stderr ? s.n.mime_stderr : s.n.mime_stdout;
                if (held) {
                    hold_text(s, manager, *held.held, publish_orig, write, metadata, mime, string);
                } else {
                    publish_text(s, publish_orig, mime, string, metadata);
                    call_with(write, string);
                }
            } else {
                call_with(write, string);
            }
        }
        return steal(PyLong_FromSsize_t(PyUnicode_GET_LENGTH(string.ptr())));
    });
}

// Forwards a display or a clear-output request after the text held before
// it, within one turn, so that no held text can slip in between.
template <typename Forward>
void after_held_text(const State &s, PyObject *manager, Forward &&forward) {
    HeldRef held = held_of(s, manager);
    if (!held) {
        forward();
        return;
    }
    Turn turn(held->sending);
    send_held(s, *held.held);
    forward();
}

// The shared tail of _publish and _clear_output: the record goes into the
// newest context, and the operation goes on to the front end when that
// context sends there.  Without a context it only passes through, unchanged.
template <typename MakeRecord, typename Forward>
void record_then_forward(const State &s, PyObject *manager, MakeRecord &&make_record, Forward &&forward) {
    Context ctx;
    bool open = newest_context(s, manager, ctx);
    if (open) {
        py::object record = make_record();
        append(ctx.outputs, record);
    }
    if (!open || truthy(ctx.send_to_front)) forward();
}

// A new dictionary of the given entries.
py::object new_dict(std::initializer_list<std::pair<PyObject *, py::handle>> entries) {
    py::object d = steal(PyDict_New());
    for (const auto &[key, value] : entries)
        if (PyDict_SetItem(d.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
    return d;
}

PyObject *replacement_publish(PyObject *manager, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return guarded([&]() -> py::object {
        const State &s = state();
        std::array<PyObject *, 5> values{nullptr, nullptr, Py_None, Py_None, Py_False};
        fastcall::parse(kPublishParams, args, nargs, kwnames, values);
        py::handle data = values[1], transient = values[3], update = values[4];
        py::object metadata = borrow(values[2]);
        tarvel::require_dict(data, "data");
        tarvel::require_dict(metadata, "metadata", true);
        tarvel::require_dict(transient, "transient", true);

        record_then_forward(
            s, manager,
            [&] {
                // The caller's own dictionary receives the manager's entries.
                py::object own = get(manager, s.n.metadata);
                if (!own.is_none()) {
                    if (metadata.is_none()) metadata = steal(PyDict_New());
                    if (PyDict_Merge(metadata.ptr(), own.ptr(), 1) < 0) throw py::error_already_set();
                }
                py::object fields = new_dict({{s.n.type, s.n.display_data},
                                       {s.n.data, data},
                                       {s.n.metadata, metadata},
                                       {s.n.transient, transient},
                                       {s.n.update, update}});
                return validated_record(s, fields);
            },
            [&] {
                py::object publish_orig = get(manager, s.n._publish_orig);
                if (publish_orig.is_none()) return;
                after_held_text(s, manager,
                                [&] { forward_display(s, publish_orig, data, metadata, transient, update); });
            });
        return py::none();
    });
}

PyObject *replacement_clear_output(PyObject *manager, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kwnames) {
    return guarded([&]() -> py::object {
        const State &s = state();
        std::array<PyObject *, 2> values{nullptr, Py_False};
        fastcall::parse(kClearOutputParams, args, nargs, kwnames, values);
        py::handle wait = values[1];

        record_then_forward(
            s, manager,
            [&] {
                py::object fields = new_dict({{s.n.type, s.n.clear_output}, {s.n.wait, wait}});
                return validated_record(s, fields);
            },
            [&] {
                py::object clear_orig = get(manager, s.n._clear_output_orig);
                if (clear_orig.is_none()) return;
                after_held_text(s, manager, [&] {
                    PyObject *kwargs[] = {wait.ptr()};
                    py::object done = steal(PyObject_Vectorcall(clear_orig.ptr(), kwargs, 0, s.n.kw_wait));
                });
            });
        return py::none();
    });
}

PyObject *replacement_logging_info(PyObject *manager, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kwnames) {
    return guarded([&]() -> py::object {
        const State &s = state();
        std::array<PyObject *, 2> values{nullptr, nullptr};
        fastcall::parse(kLoggingInfoParams, args, nargs, kwnames, values);
        py::object string = exact_text(values[1], "string");
        send_log_lines(s, manager, string);
        return py::none();
    });
}

// Log lines skip the logger's handlers: each line of the message goes out
// prefixed with the component id, to the front end (kernel shell) and to
// standard error, whatever the context's flags, and is not recorded.  They
// leave through the callables the manager saved, which lead away from this
// manager (outwards, to the capture it was built under, if any), so a log
// line never comes back to the manager that sent it.
void send_log_lines(const State &s, py::handle manager, py::handle string) {
    py::object metadata = get(manager, s.n.metadata);
    py::object component_id = py::none();
    if (!metadata.is_none()) {
        py::object get_fn = get(metadata, s.n.get);
        PyObject *args[] = {s.n.component_id, Py_None};
        component_id = steal(PyObject_Vectorcall(get_fn.ptr(), args, 2, nullptr));
    }
    if (!component_id.is_none() && !PyUnicode_CheckExact(component_id.ptr()))
        tarvel::raise_must_be("metadata 'component_id'", "str or None", component_id);
    py::object prefix = tarvel::format("[ComponentID=%S] ", component_id.is_none() ? s.n.None : component_id.ptr());

    py::object segments = steal(PyUnicode_Split(string.ptr(), s.n.newline, -1));
    py::object publish_orig = get(manager, s.n._publish_orig);
    py::object stderr_orig = get(manager, s.n._stderr_write_orig);
    HeldRef held = publish_orig.is_none() ? HeldRef() : held_of(s, manager);
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(segments.ptr()); i < n; ++i) {
        py::object line = steal(PyUnicode_Concat(prefix.ptr(), PyList_GET_ITEM(segments.ptr(), i)));
        line = steal(PyUnicode_Concat(line.ptr(), s.n.newline));
        if (held) {
            hold_text(s, manager, *held.held, publish_orig, stderr_orig, metadata, s.n.mime_stderr, line);
            continue;
        }
        if (!publish_orig.is_none()) publish_text(s, publish_orig, s.n.mime_stderr, line, metadata);
        call_with(stderr_orig, line);
    }
}

// IPython 9.1 and later save each standard stream's write when a cell starts
// and assign it back when the cell ends, which takes off a capture installed
// by an earlier cell.  The shell's pre_execute event fires after that save,
// inside the next cell: the capture puts its writes back there, on the
// stream objects it installed on and only while they are still sys.stdout
// and sys.stderr.  A write of another capture stays on top of ours (one built
// inside ours, still capturing), unless it is the very write this manager
// forwards to: that one was taken off too, and put back by its own callback
// before ours runs.
bool is_capture_write(py::handle write);

// Whether `write` ends only in the stream's own write, through functions
// that close over the next one (the shell's per-cell write does): forwarding
// through such a write cannot come back to a capture.  A write that reaches
// a capture (a cell run while a capture was in place), or that cannot be
// seen through, is not forwarded to: the manager keeps the write it has.
bool leads_only_to(py::handle write, py::handle stream, int depth) {
    if (depth > 8 || is_capture_write(write)) return false;
    if (PyMethod_Check(write.ptr())) return PyMethod_GET_SELF(write.ptr()) == stream.ptr();
    if (PyCFunction_Check(write.ptr())) return PyCFunction_GET_SELF(write.ptr()) == stream.ptr();
    if (!PyFunction_Check(write.ptr())) return false;
    PyObject *closure = PyFunction_GET_CLOSURE(write.ptr());
    bool reaches_stream = false;
    for (Py_ssize_t i = 0, n = closure ? PyTuple_GET_SIZE(closure) : 0; i < n; ++i) {
        PyObject *content = PyCell_GET(PyTuple_GET_ITEM(closure, i));
        if (!content || !PyCallable_Check(content)) continue;
        if (!leads_only_to(content, stream, depth + 1)) return false;
        reaches_stream = true;
    }
    return reaches_stream;
}

// It takes no lock: between reading where the writes went and putting them
// back it makes no call that lets another thread run, so an unwrap on
// another thread happens wholly before or after it.
PyObject *pre_execute_reinstall(PyObject *manager, PyObject *) {
    return guarded([&]() -> py::object {
        const State &s = state();
        py::object installed = get(manager, s.n._installed_on);
        if (!truthy(installed)) {
            // A callback left behind by a removal that did not finish.
            unregister_pre_execute(s, manager);
            return py::none();
        }
        for (py::handle entry : installed) {
            py::tuple patch = py::reinterpret_borrow<py::tuple>(entry);
            if (!py::object(patch[1]).is(borrow(s.n.write))) continue;
            py::object target = patch[0], replacement = patch[2];
            PyObject *saved_name = py::object(patch[3]).ptr();
            PyObject *sys_name = saved_name == s.n._stdout_write_orig ? s.n.stdout_ : s.n.stderr_;
            if (PySys_GetObject(PyUnicode_AsUTF8(sys_name)) != target.ptr()) continue;
            py::object current = get(target, s.n.write);
            if (current.is(replacement)) continue;
            if (is_capture_write(current)) {
                if (!current.equal(get(manager, saved_name))) continue;
            } else if (leads_only_to(current, target, 0)) {
                // The cell's own write: forwarding through it keeps the
                // shell's record of this cell's output as it would be
                // without capture.
                set(manager, saved_name, current);
            }
            set(target, s.n.write, replacement);
        }
        return py::none();
    });
}

// The replacements take their arguments the vectorcall way.
using fastcall::as_cfunction;

PyMethodDef kWriteDef = {"_write", as_cfunction(replacement_write), METH_FASTCALL | METH_KEYWORDS,
                         "Capturing write of a standard stream: records the text, passes it on when "
                         "the context sends to the front end, returns its length."};
PyMethodDef kPublishDef = {"_publish", as_cfunction(replacement_publish), METH_FASTCALL | METH_KEYWORDS,
                           "Capturing publish of the display publisher."};
PyMethodDef kClearOutputDef = {"_clear_output", as_cfunction(replacement_clear_output),
                               METH_FASTCALL | METH_KEYWORDS, "Capturing clear_output of the display publisher."};
PyMethodDef kLoggingInfoDef = {"_logging_info", as_cfunction(replacement_logging_info),
                               METH_FASTCALL | METH_KEYWORDS, "The capture manager logger's info while capturing."};
PyMethodDef kPreExecuteDef = {"_pre_execute", pre_execute_reinstall, METH_NOARGS,
                              "Puts the capturing writes back on the streams at the start of a cell."};

py::object new_function(const State &s, PyMethodDef *def, py::handle manager) {
    return fastcall::function(*def, manager, s.module_name);
}

bool is_capture_write(py::handle write) {
    if (!PyMethod_Check(write.ptr())) return false;
    PyObject *function = PyMethod_GET_FUNCTION(write.ptr());
    return PyCFunction_Check(function) && PyCFunction_GET_FUNCTION(function) == kWriteDef.ml_meth;
}

Replacements new_replacements(py::handle manager) {
    const State &s = state();
    return {new_function(s, &kLoggingInfoDef, manager), new_function(s, &kWriteDef, manager),
            new_function(s, &kPublishDef, manager), new_function(s, &kClearOutputDef, manager)};
}

py::object bind(py::handle function, py::handle target) { return steal(PyMethod_New(function.ptr(), target.ptr())); }

// ---------------------------------------------------- installing, restoring

// The shell's event manager, or None outside a shell.
py::object shell_events(const State &s, py::handle manager) {
    py::object shell = get(manager, s.n._ipython_shell);
    if (shell.is_none()) return py::none();
    return steal(PyObject_GetAttr(shell.ptr(), s.n.events));
}

void register_pre_execute(const State &s, py::handle manager) {
    py::object events = shell_events(s, manager);
    if (events.is_none()) return;
    get(events, s.n.register_)(borrow(s.n.pre_execute), new_function(s, &kPreExecuteDef, manager));
}

// Builtin functions of one definition and one manager compare equal, so a new
// one finds the one registered.
void unregister_pre_execute(const State &s, py::handle manager) {
    py::object events = shell_events(s, manager);
    if (events.is_none()) return;
    try {
        get(events, s.n.unregister)(borrow(s.n.pre_execute), new_function(s, &kPreExecuteDef, manager));
    } catch (py::error_already_set &e) {
        // Already gone: the shell dropped its callbacks, or a stale callback
        // removed itself.
        if (!e.matches(PyExc_ValueError)) throw;
    }
}

// The attributes installed by one wrap_methods, so that a failing step can
// put back what the steps before it changed, and the restore can find the
// objects installed on: (target, attribute, replacement, name of the saved
// callable), in the order installed.
struct Installed {
    tarvel::Patches patches;
    py::list entries;

    void install(py::handle target, PyObject *name, py::handle value, PyObject *saved_name) {
        patches.put(target, name, value);
        entries.append(py::make_tuple(target, borrow(name), value, borrow(saved_name)));
    }
};

void install_replacements(const State &s, py::handle manager, const Replacements &fresh) {
    Installed patches;
    try {
        py::object logger = manager.attr(s.n.logger);
        patches.install(logger, s.n.info, bind(fresh.logging_info, logger), s.n._logging_info_orig);
        py::object out = sys_stream(s.n.stdout_);
        patches.install(out, s.n.write, bind(fresh.write, out), s.n._stdout_write_orig);
        py::object err = sys_stream(s.n.stderr_);
        patches.install(err, s.n.write, bind(fresh.write, err), s.n._stderr_write_orig);
        py::object shell = get(manager, s.n._ipython_shell);
        if (is_kernel_shell(s, shell)) {
            py::object pub = get(shell, s.n.display_pub);
            patches.install(pub, s.n.publish, bind(fresh.publish, pub), s.n._publish_orig);
            patches.install(pub, s.n.clear_output, bind(fresh.clear_output, pub), s.n._clear_output_orig);
        }
        register_pre_execute(s, manager);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (const std::exception &) {
        // Never leave the process half-patched.
        patches.patches.undo();
        throw;
    }
    set(manager, s.n._installed_on, patches.entries);
}

// Onto the objects installed on, so that a cell that left sys.stdout naming
// its own file neither gets the real stream's write nor leaves the
// replacement on the real stream.  When this manager installed nothing (a
// stream replaced before its first wrap), the saved callables go onto the
// objects current now.  Every step here is a plain attribute assignment, so
// an interrupt cannot land between them; the callback is unregistered last,
// and one that an interrupt left registered removes itself when it next runs.
void restore_saved(const State &s, py::handle manager) {
    py::object installed = get(manager, s.n._installed_on);
    if (truthy(installed)) {
        for (py::handle entry : installed) {
            py::tuple patch = py::reinterpret_borrow<py::tuple>(entry);
            set(patch[0], py::object(patch[1]).ptr(), get(manager, py::object(patch[3]).ptr()));
        }
    } else {
        set(manager.attr(s.n.logger), s.n.info, get(manager, s.n._logging_info_orig));
        set(sys_stream(s.n.stdout_), s.n.write, get(manager, s.n._stdout_write_orig));
        set(sys_stream(s.n.stderr_), s.n.write, get(manager, s.n._stderr_write_orig));
        py::object shell = get(manager, s.n._ipython_shell);
        if (is_kernel_shell(s, shell)) {
            py::object pub = get(shell, s.n.display_pub);
            set(pub, s.n.publish, get(manager, s.n._publish_orig));
            set(pub, s.n.clear_output, get(manager, s.n._clear_output_orig));
        }
    }
    set(manager, s.n._installed_on, py::list());
    if (truthy(installed)) unregister_pre_execute(s, manager);
}

// ------------------------------------------------------ reading the manager

py::object sys_stream(PyObject *name) {
    PyObject *found = PySys_GetObject(PyUnicode_AsUTF8(name));
    if (!found) tarvel::raise(PyExc_AttributeError, "lost sys.%U", name);
    return borrow(found);
}

bool is_kernel_shell(const State &s, py::handle shell) {
    return !shell.is_none() && is_instance(shell, s.zmq_shell);
}

// A manager's attribute.  The replacements read several at every write: for
// a manager of the class itself (no subclass can have put a descriptor in
// the way) they come straight from its instance dictionary.
py::object manager_attr(py::handle manager, PyObject *name) {
    if (reinterpret_cast<PyObject *>(Py_TYPE(manager.ptr())) == manager_class) {
        py::object own = steal(PyObject_GenericGetDict(manager.ptr(), nullptr));
        PyObject *value = PyDict_GetItemWithError(own.ptr(), name);
        if (value) return borrow(value);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return get(manager, name);
}

// The newest entry of `stack`, or a null object when it is empty.
py::object newest_in(py::object stack) {
    if (PyList_CheckExact(stack.ptr())) {
        Py_ssize_t n = PyList_GET_SIZE(stack.ptr());
        return n ? borrow(PyList_GET_ITEM(stack.ptr(), n - 1)) : py::object();
    }
    Py_ssize_t n = PyObject_Length(stack.ptr());
    if (n < 0) throw py::error_already_set();
    return n ? steal(PySequence_GetItem(stack.ptr(), n - 1)) : py::object();
}

// The three stacks, read from one look at the instance dictionary for a
// manager of the class itself (see manager_attr).
bool newest_context(const State &s, py::handle manager, Context &ctx) {
    PyObject *names[] = {s.n._outputs_list, s.n._send_to_front_list, s.n._verbose_list};
    py::object *slots[] = {&ctx.outputs, &ctx.send_to_front, &ctx.verbose};
    py::object own;
    if (reinterpret_cast<PyObject *>(Py_TYPE(manager.ptr())) == manager_class)
        own = steal(PyObject_GenericGetDict(manager.ptr(), nullptr));
    for (int i = 0; i < 3; ++i) {
        PyObject *stack = own ? PyDict_GetItemWithError(own.ptr(), names[i]) : nullptr;
        if (!stack && PyErr_Occurred()) throw py::error_already_set();
        *slots[i] = newest_in(stack ? borrow(stack) : get(manager, names[i]));
    }
    return ctx.outputs && ctx.send_to_front && ctx.verbose;
}

void append(py::handle list, py::handle item) {
    if (PyList_CheckExact(list.ptr())) {
        if (PyList_Append(list.ptr(), item.ptr()) < 0) throw py::error_already_set();
        return;
    }
    py::object append_fn = steal(PyObject_GetAttr(list.ptr(), state().n.append));
    call_with(append_fn, item);
}

// fn(arg), its result dropped.
void call_with(py::handle fn, py::handle arg) {
    PyObject *args[] = {arg.ptr()};
    py::object result = steal(PyObject_Vectorcall(fn.ptr(), args, 1, nullptr));
}

// "stderr" for the interpreter's and a kernel's standard-error streams; every
// other stream object counts as standard output, whatever it stands for (a
// Celery worker's LoggingProxy replaces both streams).  A stream whose name is
// missing or not text has no "stderr" in its name.
bool names_stderr(const State &s, py::handle stream) {
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(stream.ptr()));
    bool known = type == s.text_io_wrapper || type == s.out_stream || is_instance(stream, s.text_io_wrapper) ||
                 is_instance(stream, s.out_stream);
    if (!known) return false;
    PyObject *name = PyObject_GetAttr(stream.ptr(), s.n.name);
    if (!name) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    py::object held = steal(name);
    if (!PyUnicode_Check(name)) return false;
    int found = PyUnicode_Contains(name, s.n.stderr_);
    if (found < 0) throw py::error_already_set();
    return found != 0;
}

// The same answer, asked once per stream a manager's context writes through
// in a row:
// a stream's name is its file's, fixed while it is open, and reading it
// takes three attribute lookups (text stream, buffer, raw file) a write.
bool stream_is_stderr(const State &s, const HeldRef &held, py::handle stream) {
    if (!held) return names_stderr(s, stream);
    Held &h = *held.held;
    if (h.last_stream.ptr() != stream.ptr()) {
        h.last_stream_is_stderr = names_stderr(s, stream);
        h.last_stream = borrow(stream.ptr());
    }
    return h.last_stream_is_stderr;
}

// ------------------------------------------------------------- forwarding

// display_pub.publish with all four by keyword.
void publish(const State &s, py::handle publish_fn, py::handle data, py::handle metadata, py::handle transient,
             py::handle update) {
    PyObject *args[] = {data.ptr(), metadata.ptr(), transient.ptr(), update.ptr()};
    py::object result = steal(PyObject_Vectorcall(publish_fn.ptr(), args, 0, s.n.kw_publish));
}

// A display passed on by _publish: data and metadata by position, transient
// and update by keyword, since ipykernel 7's publish takes those two only as
// keywords.
void forward_display(const State &s, py::handle publish_fn, py::handle data, py::handle metadata,
                     py::handle transient, py::handle update) {
    PyObject *args[] = {data.ptr(), metadata.ptr(), transient.ptr(), update.ptr()};
    py::object result = steal(PyObject_Vectorcall(publish_fn.ptr(), args, 2, s.n.kw_display));
}

void publish_text(const State &s, py::handle publish_fn, PyObject *mime, py::handle text, py::handle metadata) {
    py::object data = new_dict({{mime, text}});
    py::object transient = steal(PyDict_New());
    publish(s, publish_fn, data, metadata, transient, Py_False);
}

void replay_record(const State &s, py::handle copy, py::handle component_id) {
    py::object type = get(copy, s.n.type);
    bool is_stream = type.equal(borrow(s.n.stream));
    if (!is_stream && !type.equal(borrow(s.n.display_data))) return;
    if (is_stream) {
        bool is_stderr = contains(get(copy, s.n.name), borrow(s.n.stderr_));
        py::dict data;
        data[is_stderr ? s.n.mime_stderr : s.n.mime_stdout] = get(copy, s.n.text);
        set(copy, s.n.data, data);
    }
    if (get(copy, s.n.metadata).is_none()) set(copy, s.n.metadata, py::dict());
    get(copy, s.n.metadata)[borrow(s.n.component_id)] = component_id;

    py::object shell = call0(s.get_ipython);
    if (is_kernel_shell(s, shell)) {
        py::object pub = get(shell, s.n.display_pub);
        publish(s, get(pub, s.n.publish), get(copy, s.n.data), get(copy, s.n.metadata), get(copy, s.n.transient),
                get(copy, s.n.update));
        return;
    }
    // The stdout key first: a bundle holding both writes only its stdout text.
    py::object data = get(copy, s.n.data);
    for (PyObject *mime : {s.n.mime_stdout, s.n.mime_stderr}) {
        if (!contains(data, borrow(mime))) continue;
        py::object stream = sys_stream(mime == s.n.mime_stdout ? s.n.stdout_ : s.n.stderr_);
        call1(get(stream, s.n.write), data[borrow(mime)]);
        stream.attr(s.n.flush)();
        return;
    }
}

// ------------------------------------------------------------ held output
//
// In a kernel shell each forwarded text would be a display message of its
// own, and the display publisher first waits for the kernel's IOPub thread
// to flush the streams: about a millisecond a print.  Consecutive texts that
// go to the same place are held and sent as one, as ipykernel's own output
// stream holds its writes.  Held text leaves before anything else the
// manager forwards (a display, a clear-output request, text bound for the
// other stream or with other metadata), when a context of the manager
// closes, and at the latest one flush interval of ipykernel's output stream
// after it was written: the front end receives the same texts, in the same
// order, under the same tags.  Each sending is one display message and one
// call of the saved stream write, as for a single text.
//
// The records follow the same idea: consecutive texts of one stream extend
// the newest record, up to a modest length, so that a print does not leave
// a record of its own for the text and another for its line end.

void free_held(PyObject *capsule) {
    delete static_cast<Held *>(PyCapsule_GetPointer(capsule, kHeldCapsule));
}

py::object new_held() {
    auto held = std::make_unique<Held>();
    py::object capsule = steal(PyCapsule_New(held.get(), kHeldCapsule, free_held));
    held.release();
    return capsule;
}

HeldRef held_of(const State &s, py::handle manager) {
    PyObject *found = nullptr;
    if (reinterpret_cast<PyObject *>(Py_TYPE(manager.ptr())) == manager_class) {
        py::object own = steal(PyObject_GenericGetDict(manager.ptr(), nullptr));
        found = PyDict_GetItemWithError(own.ptr(), s.n._held_output);
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        Py_XINCREF(found);
    }
    if (!found) found = PyObject_GetAttr(manager.ptr(), s.n._held_output);
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return {};
    }
    HeldRef h{steal(found), nullptr};
    h.held = static_cast<Held *>(PyCapsule_GetPointer(h.capsule.ptr(), kHeldCapsule));
    if (!h.held) throw py::error_already_set();
    if (h.held->generation != fork_generation.load()) {
        // The parent's state is left untouched, lock and references alike.
        PyCapsule_SetDestructor(h.capsule.ptr(), nullptr);
        h.capsule = new_held();
        set(manager, s.n._held_output, h.capsule);
        h.held = static_cast<Held *>(PyCapsule_GetPointer(h.capsule.ptr(), kHeldCapsule));
    }
    return h;
}

PyObject *timer_sends_held(PyObject *self, PyObject *);
PyMethodDef kSendHeldDef = {"_send_held", timer_sends_held, METH_NOARGS,
                            "Sends the text a capture manager holds for the front end."};

// A daemon threading.Timer whose function holds the manager and the
// timer's number.  False when no thread can be started (the interpreter is
// shutting down): the caller then sends at once.
bool arm_timer(const State &s, py::handle manager, Held &h) {
    if (h.timer) return true;
    py::object number = steal(PyLong_FromUnsignedLong(++h.timer_number));
    py::object self = steal(PyTuple_Pack(2, manager.ptr(), number.ptr()));
    py::object function = steal(PyCFunction_NewEx(&kSendHeldDef, self.ptr(), s.module_name));
    py::object interval = steal(PyFloat_FromDouble(s.flush_interval));
    PyObject *args[] = {interval.ptr(), function.ptr()};
    py::object timer = steal(PyObject_Vectorcall(s.timer_type, args, 2, nullptr));
    set(timer, s.n.daemon, Py_True);
    h.timer = timer;
    try {
        py::object started = steal(PyObject_CallMethodNoArgs(timer.ptr(), s.n.start));
    } catch (py::error_already_set &e) {
        if (h.timer.ptr() == timer.ptr()) h.timer = py::object();
        if (!e.matches(PyExc_RuntimeError)) throw;
        return false;
    }
    return true;
}

PyObject *timer_sends_held(PyObject *self, PyObject *) {
    return guarded([&]() -> py::object {
        const State &s = state();
        PyObject *manager = PyTuple_GET_ITEM(self, 0);
        unsigned long number = PyLong_AsUnsignedLong(PyTuple_GET_ITEM(self, 1));
        HeldRef held = held_of(s, manager);
        if (!held) return py::none();
        if (held->timer_number == number) held->timer = py::object();
        // A writer still writing is in the middle of a line, perhaps: only
        // whole lines leave, and the rest waits for the next look.  One that
        // has paused for an interval has its last line shown as it stands.
        bool paused = std::chrono::steady_clock::now() - held->last_write >=
                      std::chrono::duration<double>(s.flush_interval);
        send_held(s, *held.held, !paused);
        if (held->pieces && !arm_timer(s, manager, *held.held)) send_held(s, *held.held);
        return py::none();
    });
}

void hold_text(const State &s, py::handle manager, Held &h, py::handle publish_fn, py::handle write_fn,
               py::handle metadata, PyObject *mime, py::handle text) {
    auto same_place = [&] {
        return h.mime == mime && h.publish_fn.ptr() == publish_fn.ptr() && h.write_fn.ptr() == write_fn.ptr() &&
               h.metadata.ptr() == metadata.ptr();
    };
    // Sending lets other threads run, and one of them may hold text anew.
    while (h.pieces && !same_place()) send_held(s, h);
    auto now = std::chrono::steady_clock::now();
    if (!h.pieces) {
        h.pieces = steal(PyList_New(0));
        h.publish_fn = borrow(publish_fn.ptr());
        h.write_fn = borrow(write_fn.ptr());
        h.metadata = borrow(metadata.ptr());
        h.mime = mime;
        h.chars = 0;
        h.since = now;
    }
    if (PyList_Append(h.pieces.ptr(), text.ptr()) < 0) throw py::error_already_set();
    h.chars += PyUnicode_GET_LENGTH(text.ptr());
    h.last_write = now;
    // A writer that never pauses sends as it goes, whole lines only; the
    // timer covers the text written last.
    if (h.chars >= kMostHeldChars || now - h.since >= std::chrono::duration<double>(s.flush_interval))
        send_held(s, h, true);
    if (h.pieces && !arm_timer(s, manager, h)) send_held(s, h);
}

void send_held(const State &s, Held &h, bool whole_lines) {
    Turn turn(h.sending);
    if (!h.pieces) return;
    py::object text = PyList_GET_SIZE(h.pieces.ptr()) == 1 ? borrow(PyList_GET_ITEM(h.pieces.ptr(), 0))
                                                    : steal(PyUnicode_Join(s.n.empty, h.pieces.ptr()));
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    // Text is cut at a line end, as a terminal shows it, or at the size
    // bound within a line longer than that.
    Py_ssize_t cut = length;
    if (whole_lines) {
        Py_ssize_t last_end = PyUnicode_FindChar(text.ptr(), '\n', 0, length, -1);
        if (last_end == -2) throw py::error_already_set();
        if (length - (last_end + 1) < kMostHeldChars) cut = last_end + 1;
    }
    if (cut == 0) {
        // Nothing whole yet: the text stays held, as one piece.
        h.pieces = steal(PyList_New(1));
        PyList_SET_ITEM(h.pieces.ptr(), 0, text.release().ptr());
        return;
    }
    py::object publish_fn = h.publish_fn, write_fn = h.write_fn, metadata = h.metadata;
    if (cut < length) {
        // The rest, held where it goes, starts a new interval.
        py::object rest = steal(PyUnicode_Substring(text.ptr(), cut, length));
        text = steal(PyUnicode_Substring(text.ptr(), 0, cut));
        h.pieces = steal(PyList_New(1));
        PyList_SET_ITEM(h.pieces.ptr(), 0, rest.release().ptr());
        h.chars = length - cut;
        h.since = std::chrono::steady_clock::now();
    } else {
        h.pieces = py::object();
        h.publish_fn = py::object();
        h.write_fn = py::object();
        h.metadata = py::object();
        h.chars = 0;
    }
    publish_text(s, publish_fn, h.mime, text, metadata);
    call_with(write_fn, text);
}

void release_held(const State &s, py::handle manager, bool closing) {
    HeldRef held = held_of(s, manager);
    if (!held) return;
    send_held(s, *held.held);
    if (!closing || !held->timer) return;
    // Nothing is held any more: the timer has nothing left to do.
    py::object timer = std::move(held->timer);
    py::object cancelled = steal(PyObject_CallMethodNoArgs(timer.ptr(), s.n.cancel));
    // A timer whose thread another thread is still starting ends on its own
    // once started: it finds itself cancelled.
    py::object alive = steal(PyObject_CallMethodNoArgs(timer.ptr(), s.n.is_alive));
    if (!truthy(alive)) return;
    py::object bound = steal(PyFloat_FromDouble(s.flush_interval * 10));
    py::object joined = steal(PyObject_CallMethodOneArg(timer.ptr(), s.n.join, bound.ptr()));
}

bool extend_last_record(const State &s, Held &h, py::handle outputs, PyObject *name, py::handle text) {
    if (!h.last_record || h.last_name != name || !PyList_CheckExact(outputs.ptr())) return false;
    Py_ssize_t n = PyList_GET_SIZE(outputs.ptr());
    if (n == 0 || PyList_GET_ITEM(outputs.ptr(), n - 1) != h.last_record.ptr()) return false;
    if (PyUnicode_GET_LENGTH(h.last_text.ptr()) + PyUnicode_GET_LENGTH(text.ptr()) > kMostRecordChars)
        return false;
    // A record whose fields were assigned since it was built is left as it
    // is.  A record built directly keeps its fields as plain entries of its
    // instance dictionary.
    py::object own = steal(PyObject_GenericGetDict(h.last_record.ptr(), nullptr));
    PyObject *current_text = PyDict_GetItemWithError(own.ptr(), s.n.text);
    if (!current_text && PyErr_Occurred()) throw py::error_already_set();
    PyObject *current_name = PyDict_GetItemWithError(own.ptr(), s.n.name);
    if (!current_name && PyErr_Occurred()) throw py::error_already_set();
    if (current_text != h.last_text.ptr() || current_name != name) return false;
    py::object joined = steal(PyUnicode_Concat(current_text, text.ptr()));
    if (PyDict_SetItem(own.ptr(), s.n.text, joined.ptr()) < 0) throw py::error_already_set();
    h.last_text = std::move(joined);
    return true;
}

// Only records built directly take more text: a record validated by a model
// class that is not plain may not keep its fields as plain attributes.
void remember_last_record(Held &h, py::handle record, PyObject *name, py::handle text) {
    if (!state().stream_layout.direct) return;
    h.last_record = borrow(record.ptr());
    h.last_text = borrow(text.ptr());
    h.last_name = name;
}

void forget_last_record(const State &s, py::handle manager) {
    HeldRef held = held_of(s, manager);
    if (!held) return;
    held->last_record = py::object();
    held->last_text = py::object();
    held->last_name = nullptr;
    held->last_stream = py::object();
}

// ------------------------------------------------------------ module state

State build_state(py::module_ &m) {
    State s{};
    s.module_name = keep(m.attr("__name__"));
    s.captured_model = keep(m.attr("TarvelCapturedModel"));
    s.text_io_wrapper = keep(m.attr("io").attr("TextIOWrapper"));
    s.out_stream = keep(m.attr("OutStream"));
    s.zmq_shell = keep(m.attr("ZMQInteractiveShell"));
    s.get_ipython = keep(m.attr("get_ipython"));
    s.lock_type = keep(m.attr("threading").attr("Lock"));
    s.empty_tuple = keep(py::tuple());

    s.timer_type = keep(m.attr("threading").attr("Timer"));
    s.flush_interval = m.attr("OutStream").attr("flush_interval").cast<double>();
    s.stream_layout = learn_stream_record_layout(s);
    return s;
}

}  // namespace

}  // namespace tarvel::capture

PYBIND11_MODULE(capture, m) {
    using namespace tarvel::capture;
    tarvel::warn_on_interpreter_mismatch("tarvel_core.capture.capture");
    for (const char *name : {"sys", "threading", "collections", "io", "types", "typing"})
        tarvel::import_module_into(m, name);
    tarvel::import_into(m, "celery.utils.log", {"LoggingProxy"});
    tarvel::import_into(m, "ipykernel.iostream", {"OutStream"});
    tarvel::import_into(m, "ipykernel.zmqshell", {"ZMQDisplayPublisher", "ZMQInteractiveShell"});
    tarvel::import_into(m, "IPython", {"get_ipython"});
    tarvel::import_into(m, "IPython.terminal.interactiveshell", {"InteractiveShell"});
    tarvel::import_into(m, "tarvel_core.common.mixins", {"LoggingMixin"});
    tarvel::import_into(m, "tarvel_core.misc.models", {"TarvelCapturedModel"});

    module_state.make([&] {
        pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1); });
        return build_state(m);
    });
    py::object captured_io = define_captured_io(m);
    manager_class = tarvel::keep(define_capture_manager(m));
    define_capture_output(m, captured_io);
}
