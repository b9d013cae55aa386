// The local component executor.
//
// A component's cell runs in the IPython shell of this process, or, in a
// process without one (a pool worker, a Celery worker), in the shell of a
// kernel host opened for that run alone.  The shell belongs to whoever owns
// it, so a run takes it over for a while: it saves the owner's namespace and
// the shell settings a run must not inherit or disturb, strips the namespace
// down to the shell's housekeeping names, builds the component's own
// namespace in it, runs the cell under output capture, harvests what the cell
// left behind and gives the shell back as it found it before it answers.  A
// failing cell is an answer (status 500 with the traceback lines), never an
// exception.
//
// A pool worker forked from a notebook kernel inherits the kernel's shell,
// but not its kernel: the kernel's session refuses to send from any other
// process, and what the inherited streams write goes to the kernel's last
// cell untagged.  Such a shell is no shell of this process: a run sets it
// aside, with the streams that belong to it, opens a private kernel host as a
// process without a shell does and gives the inherited objects back
// untouched when it is done.  A pool's run (given a display port) in a
// worker forked from a terminal shell sets that shell aside in the same way:
// its output is relayed, and the end of its run, which the caller waits for,
// is sent as from any other worker.
//
// The capture manager is installed through cell text run in the shell,
// exactly as user code would do it.  The run keeps hold of the manager it
// installed, so that capture comes off on every way out, whatever the cell
// did to the names in its namespace.
#include "tarvel/exit.hpp"  // first of all: it replaces Python's reference releases

#include "module_statements.hpp"

#include "tarvel/capi.hpp"
#include "tarvel/patch.hpp"
#include "tarvel/pyhelpers.hpp"
#include "tarvel/reentry.hpp"
#include "tarvel/state.hpp"
#include "tarvel_core/misc/display_key.hpp"
#include "tarvel_core/misc/models/captured.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <exception>
#include <initializer_list>
#include <stdexcept>
#include <utility>

namespace py = pybind11;

using tarvel::borrow;
using tarvel::contains;
using tarvel::format;
using tarvel::is_instance;
using tarvel::steal;
using tarvel::truthy;

namespace {

// The shell's own housekeeping names; a run never removes them.
constexpr const char *kKeepList[] = {
    "__name__", "__doc__", "__package__", "__loader__", "__spec__", "__builtin__",
    "__builtins__", "__annotations__", "_ih", "_oh", "_dh", "In", "Out", "get_ipython",
    "exit", "quit", "open"};

constexpr const char *kManagerName = "_tarvel_capture_manager";
constexpr const char *kTearDownCell = "_tarvel_capture_manager.unwrap_methods()";

// Escape sequences of a coloured traceback, removed before it is logged.
constexpr const char *kAnsiEscape = R"(\x1B(?:[@-Z\\-_]|\[[0-?]*[ -/]*[@-~]))";

constexpr const char *kHistoryName = R"([_]+[i\d]*$)";

constexpr const char *kWarningLead =
    "Warning: Tarvel pipeline does not support non-serializable objects by policy in "
    "order to pass objects from a parent component to a child component. ";
constexpr const char *kWarningTail =
    "so these are only available in the component in which they have been declared. "
    "If necessary, please redefine the objects in the child components\n";

constexpr const char *kLastOutputWarning =
    "Warning: the last output of component '%S' (of type %s) cannot be serialized, so it "
    "is only available in the component in which it was produced.\n";

constexpr const char *kVariablesRemoved =
    "Warning: the component's cell removed the executor's variables "
    "(_tarvel_capture_manager); the executor removed the output capture itself.";

constexpr const char *kExitRefused =
    "a component cannot shut down the kernel it runs in: exit() and quit() are refused "
    "while a component runs";

// A cell may open further contexts on the run's manager; removing capture
// closes them all, within reason.
constexpr int kMostContexts = 10000;

// ------------------------------------------------------- module state

// The pickled answer a run makes for execute_with_serialized: the first run
// of that call takes the request.
struct SerialisedAnswer {
    bool taken = false;
    py::object bytes;
};

// The attribute names the operations use, interned once.
struct Names {
    tarvel::Name dunder_dict{"__dict__"};
    tarvel::Name dunder_mro{"__mro__"};
    tarvel::Name dunder_traceback{"__traceback__"};
    tarvel::Name _id{"_id"};
    tarvel::Name _last_traceback{"_last_traceback"};
    tarvel::Name _name{"_name"};
    tarvel::Name _render_traceback_{"_render_traceback_"};
    tarvel::Name _send_run_end{"_send_run_end"};
    tarvel::Name alias{"alias"};
    tarvel::Name append{"append"};
    tarvel::Name asname{"asname"};
    tarvel::Name attribute{"attribute"};
    tarvel::Name call_pdb{"call_pdb"};
    tarvel::Name captured{"captured"};
    tarvel::Name cell_code{"cell_code"};
    tarvel::Name classes{"classes"};
    tarvel::Name close{"close"};
    tarvel::Name col_offset{"col_offset"};
    tarvel::Name compile{"compile"};
    tarvel::Name copy{"copy"};
    tarvel::Name copy_context{"copy_context"};
    tarvel::Name devnull{"devnull"};
    tarvel::Name dumps{"dumps"};
    tarvel::Name error_before_exec{"error_before_exec"};
    tarvel::Name error_in_exec{"error_in_exec"};
    tarvel::Name exec_result{"exec_result"};
    tarvel::Name execute{"execute"};
    tarvel::Name extract_tb{"extract_tb"};
    tarvel::Name find_spec{"find_spec"};
    tarvel::Name format_exception{"format_exception"};
    tarvel::Name functions{"functions"};
    tarvel::Name get{"get"};
    tarvel::Name has_remaining_context{"has_remaining_context"};
    tarvel::Name Import{"Import"};
    tarvel::Name info{"info"};
    tarvel::Name InteractiveTB{"InteractiveTB"};
    tarvel::Name INTERNAL_SERVER_ERROR{"INTERNAL_SERVER_ERROR"};
    tarvel::Name ipython_shell{"ipython_shell"};
    tarvel::Name is_alive{"is_alive"};
    tarvel::Name items{"items"};
    tarvel::Name join{"join"};
    tarvel::Name keepkernel_on_exit{"keepkernel_on_exit"};
    tarvel::Name last_output{"last_output"};
    tarvel::Name lineno{"lineno"};
    tarvel::Name loads{"loads"};
    tarvel::Name logger{"logger"};
    tarvel::Name match{"match"};
    tarvel::Name message{"message"};
    tarvel::Name module{"module"};
    tarvel::Name modules{"modules"};
    tarvel::Name name{"name"};
    tarvel::Name names{"names"};
    tarvel::Name non_module_outputs{"non_module_outputs"};
    tarvel::Name objects{"objects"};
    tarvel::Name OK{"OK"};
    tarvel::Name open{"open"};
    tarvel::Name parse{"parse"};
    tarvel::Name PARTIAL_CONTENT{"PARTIAL_CONTENT"};
    tarvel::Name pop{"pop"};
    tarvel::Name push{"push"};
    tarvel::Name result{"result"};
    tarvel::Name rsplit{"rsplit"};
    tarvel::Name run{"run"};
    tarvel::Name run_cell{"run_cell"};
    tarvel::Name semicolon_at_end_of_expression{"semicolon_at_end_of_expression"};
    tarvel::Name set_mode{"set_mode"};
    tarvel::Name sort{"sort"};
    tarvel::Name status{"status"};
    tarvel::Name stb2text{"stb2text"};
    tarvel::Name stderr_{"stderr"};
    tarvel::Name stdout_{"stdout"};
    tarvel::Name structured_traceback{"structured_traceback"};
    tarvel::Name sub{"sub"};
    tarvel::Name success{"success"};
    tarvel::Name SyntaxTB{"SyntaxTB"};
    tarvel::Name taken{"taken"};
    tarvel::Name transform_cell{"transform_cell"};
    tarvel::Name unwrap_methods{"unwrap_methods"};
    tarvel::Name UsageError{"UsageError"};
    tarvel::Name user_ns{"user_ns"};
    tarvel::Name user_ns_hidden{"user_ns_hidden"};
    tarvel::Name VERBOSE{"VERBOSE"};
    tarvel::Name walk{"walk"};
};

// What every run needs, made once per process and never released: a daemon
// thread may still be inside a run when the interpreter finalises.
struct State {
    // Imported names, looked up in the module's namespace at every use, so
    // whatever a caller binds there is what runs.
    tarvel::ModuleNames ns;
    Names n;                     // the attribute names, interned
    py::object keep;             // frozenset of kKeepList
    py::object kw_store_history; // ("store_history",)
    py::object kw_replay;        // ("raw_cell", "store_history")
    py::object kw_open;          // ("bind_display_sub_port",)
    py::object refuse_exit;      // stands in for the shell's ask_exit during a run
    py::object no_op;            // stands in for the display hook's publishing steps
    py::object no_format_data;   // and for its formatting: nothing to publish
    py::object discard;          // a text stream to the null device, made on first use

    // The serialised road asks the run its execute makes to serialise the
    // answer while the cell's namespace is still in place.
    tarvel::Lent<SerialisedAnswer> serialising;
};

PYBIND11_CONSTINIT tarvel::ModuleState<State> module_state;

State &state() { return module_state.get(); }
const Names &names() { return state().n; }

// --------------------------------------------------- namespace helpers

bool is_kept(py::handle name) { return contains(state().keep, name); }

// The shell's history names: underscores followed by any run of 'i' and
// digits (_, __, _i, _ii2, _7).  Plain ASCII names are decided here; any other
// key goes to the regular expression itself, which also gives non-text keys
// the error the namespace would give.
bool is_history_name(py::handle name) {
    if (PyUnicode_CheckExact(name.ptr()) && PyUnicode_IS_ASCII(name.ptr())) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
        const char *s = reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(name.ptr()));
        Py_ssize_t i = 0;
        while (i < n && s[i] == '_') ++i;
        if (i == 0) return false;
        while (i < n && (s[i] == 'i' || (s[i] >= '0' && s[i] <= '9'))) ++i;
        // "$" also matches just before a final line feed.
        return i == n || (i == n - 1 && s[i] == '\n');
    }
    return !state().ns["re"].attr(names().match)(kHistoryName, name).is_none();
}

py::object shallow_copy(py::handle mapping) {
    if (PyDict_CheckExact(mapping.ptr())) return tarvel::dict_copy(mapping);
    return mapping.attr(names().copy)();
}

// mapping.get(name), None when absent.
py::object ns_get(py::handle mapping, const char *name) {
    if (PyDict_CheckExact(mapping.ptr())) {
        py::handle value = tarvel::dict_find(mapping, name);
        return value ? borrow(value.ptr()) : py::none();
    }
    return mapping.attr(names().get)(name, py::none());
}

// mapping.pop(name, None).
py::object ns_pop(py::handle mapping, const char *name) {
    if (PyDict_CheckExact(mapping.ptr())) {
        py::handle value = tarvel::dict_find(mapping, name);
        if (!value) return py::none();
        py::object kept = borrow(value.ptr());
        if (PyDict_DelItemString(mapping.ptr(), name) < 0) throw py::error_already_set();
        return kept;
    }
    return mapping.attr(names().pop)(name, py::none());
}

// Remove every name of the namespace that is not on the keep-list.  `names`
// is a snapshot of the namespace taken by the caller.  For a plain dict the
// kept entries are put back after a clear: same entries, same order as
// popping the others one by one, without leaving a table full of holes.
void strip_namespace(py::handle user_ns, py::handle names) {
    if (PyDict_CheckExact(user_ns.ptr()) && PyDict_CheckExact(names.ptr())) {
        py::list kept;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(names.ptr(), &pos, &key, &value)) {
            if (is_kept(key)) kept.append(py::make_tuple(py::handle(key), py::handle(value)));
        }
        PyDict_Clear(user_ns.ptr());
        for (py::handle item : kept) {
            if (PyDict_SetItem(user_ns.ptr(), PyTuple_GET_ITEM(item.ptr(), 0),
                               PyTuple_GET_ITEM(item.ptr(), 1)) < 0)
                throw py::error_already_set();
        }
        return;
    }
    py::object pop = user_ns.attr(state().n.pop);
    for (py::handle name : names) {
        if (!is_kept(name)) pop(name);
    }
}

// A kernel object (a kernel, one of its output streams) that belongs to
// another process: whatever goes through it from here is lost or misrouted.
// Its session was made in another process (a session refuses to send from
// any process but its own), or the IOPub thread it sends through does not
// run here: a forked child has none of its parent's threads, and an
// inherited stream that sent once from the child (a plain pool task that
// printed) has written the child's process id into the session.
bool sends_for_another_process(py::handle obj) {
    if (obj.is_none()) return false;
    for (const char *field : {"iopub_thread", "pub_thread"}) {
        py::object io_thread = py::getattr(obj, field, py::none());
        py::object thread = io_thread.is_none() ? py::none() : py::getattr(io_thread, "thread", py::none());
        if (!thread.is_none() && !truthy(thread.attr(names().is_alive)())) return true;
    }
    py::object session = py::getattr(obj, "session", py::none());
    if (session.is_none()) return false;
    py::object pid = py::getattr(session, "pid", py::none());
    if (!PyLong_CheckExact(pid.ptr())) return false;
    long made_in = PyLong_AsLong(pid.ptr());
    if (made_in == -1 && PyErr_Occurred()) throw py::error_already_set();
    return made_in != static_cast<long>(getpid());
}

// Whether `shell`, the process's shell, is set aside for a run in a private
// host: a kernel shell inherited from another process, and a terminal shell
// that a pool's worker inherited, for a run given a display port.  The
// caller of such a run waits for the end of its run on that port, which
// only a private host sends: run in the worker's copy of the caller's
// terminal shell, each result would wait for an end that never comes.  A
// shell that runs in this process keeps the run, port or not.
bool not_for_this_run(py::handle shell, py::handle display_sub_port) {
    const tarvel::ModuleNames &ns = state().ns;
    if (sends_for_another_process(py::getattr(shell, "kernel", py::none()))) return true;
    return !display_sub_port.is_none() && !is_instance(shell, ns["ZMQInteractiveShell"]) &&
           !tarvel::call0(ns["parent_process"]).is_none();
}

// Put the saved entries of a dict back in place of what it holds now.
void refill(py::handle target, py::handle saved) {
    PyDict_Clear(target.ptr());
    if (PyDict_Update(target.ptr(), saved.ptr()) < 0) throw py::error_already_set();
}

// A request map: the request's attribute, a new empty map when it is None.
py::dict request_map(py::handle request, const char *field) {
    py::object value = request.attr(field);
    if (value.is_none()) return py::dict();
    std::string what = std::string("request.") + field;
    tarvel::require_exact_value(value, &PyDict_Type, what.c_str(), true);
    return py::reinterpret_borrow<py::dict>(value);
}

// An instance attribute that shadows a class attribute for the length of a
// run, and what stood there before it.
using Shadow = tarvel::Patch;

// A standard stream's own `write`, as a run found it (a Patch that only
// notes).  A shell that wraps the streams' write around every cell it runs
// (IPython 9 notes each cell's output that way) hands the capture manager,
// made inside the set-up cell, that cell's wrapper as the write to restore:
// capture taken off outside a cell would leave the wrapper of a finished
// cell on the stream.  The run therefore puts back what it found, on the
// object it found it on.
using OwnWrite = tarvel::Patch;

// --------------------------------------------------- serialised answers

// Make the answer able to travel: drop what cannot be pickled, say so, and
// return the pickled response.
py::bytes serialise(py::handle component_name, py::handle response) {
    State &st = state();
    py::object dumps = st.ns["cloudpickle"].attr(names().dumps);
    py::object status = st.ns["HTTPStatus"];
    if (!response.attr(names().status).equal(status.attr(names().OK))) return dumps(response);

    auto serialisable = [&](py::handle obj) {
        try {
            dumps(obj);
            return true;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return false;
        }
    };
    auto warn = [&](py::handle result, py::handle text) {
        if (result.attr(names().captured).is_none()) result.attr(names().captured) = py::list();
        result.attr(names().captured)
            .attr(names().append)(tarvel::stderr_item(st.ns["TarvelCapturedModel"], text));
    };

    py::object result = response.attr(names().result);
    py::object last_output = result.attr(names().last_output);
    if (!last_output.is_none() && !serialisable(last_output)) {
        response.attr(names().status) = status.attr(names().PARTIAL_CONTENT);
        response.attr(names().message) = "Warning";
        result.attr(names().last_output) = py::none();
        warn(result, format(kLastOutputWarning, component_name.ptr(), Py_TYPE(last_output.ptr())->tp_name));
    }

    py::object outputs = result.attr(names().non_module_outputs);
    py::list non_serializable_objs;
    for (py::handle entry : outputs.attr(names().items)()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
        if (!serialisable(pair[1])) non_serializable_objs.append(pair[0]);
    }
    if (!non_serializable_objs.empty()) {
        response.attr(names().status) = status.attr(names().PARTIAL_CONTENT);
        response.attr(names().message) = format("%sObjects %R in component '%S' cannot be serialized. %s",
                                          kWarningLead, non_serializable_objs.ptr(),
                                          component_name.ptr(), kWarningTail);
        warn(result, response.attr(names().message));
        py::object pop = result.attr(names().non_module_outputs).attr(names().pop);
        for (py::handle name : non_serializable_objs) pop(name);
    }
    return dumps(response);
}

// ---------------------------------------------------------------- one run

enum class Exit { replay, setup, cell, teardown };

class Run {
public:
    Run(py::object self, py::object send_to_front, py::object verbose)
        : self_(std::move(self)), send_to_front_(std::move(send_to_front)),
          verbose_(std::move(verbose)) {}

    py::object answer(py::handle request, py::handle display_sub_port);

private:
    py::object run_steps(py::handle display_sub_port);

    // Steps of the run, in the order they happen.
    void unpack(py::handle request);
    void find_shell(py::handle display_sub_port);
    void set_inherited_shell_aside();
    void relay_only(py::handle display_sub_port);
    void take_over_shell();
    bool replay_module_statements();
    bool install_capture();
    bool run_component_cell();
    bool remove_capture();
    void harvest();
    py::object take_captured();
    py::dict cell_outputs();
    void split_modules(const py::dict &outputs, py::dict &module_outputs,
                       py::dict &non_module_outputs);
    py::object module_statements_of(const py::dict &module_outputs);
    py::object summarise(const py::dict &non_module_outputs, py::handle converted);
    bool left_as_received(py::handle name, py::handle obj);
    py::object give_back(py::object response);

    // What the steps share.
    py::object run_cell(py::handle code);
    bool succeeded() { return truthy(shell_result_.attr(names().success)); }
    py::str replay_cell() const;
    py::str setup_cell() const;
    bool cell_kept_the_manager();
    void take_capture_off();
    void restore_shell();
    void close_kernel();
    void give_inherited_back();
    py::object failure(Exit exit);
    py::object traceback_lines();
    void log_failure(py::handle lines);
    // When one of the run's own steps raises: take capture off, give the
    // shell back and close a private host, then let the exception go on.
    void abandon();

    py::object self_, send_to_front_, verbose_;
    bool to_front_ = true, verbose_on_ = false;
    SerialisedAnswer *serialised_ = nullptr;  // where the pickled answer goes, if asked

    // The request.
    py::object cell_code_;
    py::dict module_statements_, parameters_, credentials_, non_module_locals_;

    // The shell and what the run changed of it.
    py::object shell_, user_ns_, run_cell_;
    py::object kernel_ = py::none();
    // A kernel shell this process inherited, and what the run moved out of
    // its way: the classes whose singleton it is, and the standard streams.
    py::object inherited_;
    py::list inherited_classes_;
    Shadow inherited_streams_[2];
    // The standard streams of a run whose output is relayed (see relay_only).
    Shadow relayed_streams_[2];
    py::object saved_ns_;      // the owner's namespace; empty once given back
    py::object saved_hidden_;  // the shell's register of names hidden from %who
    py::object hook_, hook_unders_, hook_exec_result_;  // the display hook's state
    py::object out_, saved_out_, reprs_, saved_reprs_;  // Out and its text forms
    py::object pdb_was_on_;  // the owner's %pdb, when it was on
    py::object tb_mode_;     // the owner's %xmode, when it showed local values
    Shadow quiet_, ask_exit_, traceback_display_;
    Shadow publishing_[4];   // the display hook's steps that would show a value
    OwnWrite stream_writes_[2];  // sys.stdout's and sys.stderr's, as found
    py::object keepkernel_;  // what ZMQExitAutocall may overwrite
    bool has_keepkernel_ = false;
    py::object cell_text_;   // whose trailing ';' silences the display hook

    // The cells and their outcome.
    py::object manager_;  // the capture manager the set-up cell installed
    bool variables_removed_ = false;
    py::object shell_result_, formatted_cell_code_, last_output_, cache_;
};

// A run that fails is taken back before its exception goes on, outside the
// handler (see tarvel::Failure).
py::object Run::answer(py::handle request, py::handle display_sub_port) {
    unpack(request);
    py::object answered;
    tarvel::Failure failed = tarvel::Failure::of([&] { answered = run_steps(display_sub_port); });
    if (failed) {
        abandon();
        failed.rethrow();
    }
    return answered;
}

py::object Run::run_steps(py::handle display_sub_port) {
    find_shell(display_sub_port);
    take_over_shell();
    if (!replay_module_statements()) return failure(Exit::replay);
    shell_.attr(names().push)(non_module_locals_);
    if (!install_capture()) return failure(Exit::setup);
    if (!run_component_cell()) return failure(Exit::cell);
    last_output_ = shell_result_.attr(names().result);
    if (!remove_capture()) return failure(Exit::teardown);
    harvest();
    State &st = state();
    return give_back(st.ns["TarvelExecutionResponseModel"](
        py::arg("status") = st.ns["HTTPStatus"].attr(names().OK), py::arg("result") = cache_,
        py::arg("message") = py::none()));
}

// Everything about the request is checked before the shell is touched.
void Run::unpack(py::handle request) {
    cell_code_ = request.attr(names().cell_code);
    tarvel::require_exact_value(cell_code_, &PyUnicode_Type, "request.cell_code", true);
    // No cell text runs as an empty cell.
    if (cell_code_.is_none()) cell_code_ = py::str("");
    module_statements_ = request_map(request, "module_statements");
    py::dict non_module_inputs = request_map(request, "non_module_inputs");
    parameters_ = request_map(request, "parameters");
    credentials_ = request_map(request, "credentials");
    // Credentials win over parameters, parameters over inputs.
    for (const py::dict &source : {non_module_inputs, parameters_, credentials_}) {
        if (PyDict_Update(non_module_locals_.ptr(), source.ptr()) < 0) throw py::error_already_set();
    }
    // The flags enter the set-up cell as literals, never as the caller's text.
    to_front_ = truthy(send_to_front_);
    verbose_on_ = truthy(verbose_);
    SerialisedAnswer *asked = state().serialising.find(self_);
    if (asked && !asked->taken) {
        asked->taken = true;
        serialised_ = asked;
    }
}

void Run::find_shell(py::handle display_sub_port) {
    State &st = state();
    shell_ = tarvel::call0(st.ns["get_ipython"]);
    if (!shell_.is_none() && not_for_this_run(shell_, display_sub_port)) set_inherited_shell_aside();
    if (shell_.is_none()) {
        kernel_ = tarvel::call0(st.ns["TarvelIPythonKernel"]);
        // Opening a host takes a while: a call the interpreter's exit may meet.
        py::object open = kernel_.attr(names().open);
        PyObject *args[] = {display_sub_port.ptr()};
        tarvel::parked([&] { return steal(PyObject_Vectorcall(open.ptr(), args, 0, st.kw_open.ptr())); });
        shell_ = kernel_.attr(names().ipython_shell);
        relay_only(display_sub_port);
    }
    run_cell_ = shell_.attr(names().run_cell);
}

// What a component writes goes to the front end twice, as a display tagged
// with its id and as plain text on the standard stream; in a notebook's own
// kernel both copies land under the running cell.  A worker's standard
// streams lead elsewhere: to the notebook kernel's own descriptors, whose
// text that kernel files under whichever cell runs when it comes, or to a
// terminal that the subscriber writes the relayed text to as well.  A run
// whose displays reach a subscriber therefore writes nothing there; the
// subscriber makes the plain copy, under the cell that started the run.
void Run::relay_only(py::handle display_sub_port) {
    tarvel::display_key::PeerKeys keys;
    if (display_sub_port.is_none() || !tarvel::display_key::read(display_sub_port.cast<long>(), keys))
        return;
    State &st = state();
    if (!st.discard) {
        py::module_ os = py::module_::import("os");
        st.discard = py::module_::import("builtins").attr(names().open)(os.attr(names().devnull), "w");
    }
    py::module_ sys = py::module_::import("sys");
    relayed_streams_[0].put(sys, "stdout", st.discard);
    relayed_streams_[1].put(sys, "stderr", st.discard);
}

// The inherited shell stops being this process's shell for the run: the
// singleton is cleared on every class that holds it, so that the private host
// makes a shell of its own, and the streams that would send through the
// parent's kernel give way to the process's own.  Nothing of the parent's is
// closed or touched otherwise: the run only stops using it.
void Run::set_inherited_shell_aside() {
    inherited_ = std::exchange(shell_, py::none());
    py::str instance("_instance");
    for (py::handle cls : py::type::of(inherited_).attr(names().dunder_mro)) {
        py::object own = py::reinterpret_borrow<py::object>(cls).attr(names().dunder_dict);
        if (!own.attr(names().get)(instance).is(inherited_)) continue;
        inherited_classes_.append(cls);
        py::setattr(cls, instance, py::none());
    }
    py::module_ sys = py::module_::import("sys");
    const char *streams[] = {"stdout", "stderr"}, *own[] = {"__stdout__", "__stderr__"};
    for (int i = 0; i < 2; ++i) {
        py::object original = py::getattr(sys, own[i], py::none());
        if (!original.is_none() && sends_for_another_process(py::getattr(sys, streams[i], py::none())))
            inherited_streams_[i].put(sys, streams[i], original);
    }
}

// Save what the owner will want back, turn off what must not reach into a
// component run, and leave the namespace holding only housekeeping names.
void Run::take_over_shell() {
    py::module_ sys = py::module_::import("sys");
    stream_writes_[0].note(sys.attr(names().stdout_), "write");
    stream_writes_[1].note(sys.attr(names().stderr_), "write");
    user_ns_ = shell_.attr(names().user_ns);
    saved_ns_ = shallow_copy(user_ns_);
    // push() unhides every name it binds; the owner's %who must look as before.
    py::object hidden = py::getattr(shell_, "user_ns_hidden", py::none());
    if (PyDict_CheckExact(hidden.ptr())) saved_hidden_ = tarvel::dict_copy(hidden);

    // The display hook keeps its own `_`, `__`, `___` and fills Out and the
    // result of the cell that is running; a run's values belong to none of them.
    hook_ = py::getattr(shell_, "displayhook", py::none());
    if (!hook_.is_none()) {
        hook_unders_ = py::make_tuple(py::getattr(hook_, "_", py::none()),
                                      py::getattr(hook_, "__", py::none()),
                                      py::getattr(hook_, "___", py::none()));
        hook_exec_result_ = py::getattr(hook_, "exec_result", py::none());
        // For the component's cell it still records the last value for the
        // run, but shows it nowhere: a component shows its last output
        // itself, tagged with its id, and a kernel shell's hook would send an
        // untagged copy to the front end as the result of the owner's cell.
        const char *steps[] = {"start_displayhook", "write_output_prompt", "finish_displayhook"};
        for (int i = 0; i < 3; ++i) publishing_[i].put(hook_, steps[i], state().no_op);
        publishing_[3].put(hook_, "compute_format_data", state().no_format_data);
        // The hook stays quiet for the run's own cells; for the component's
        // cell it asks that cell's text, not the owner's last stored cell.
        Run *run = this;
        quiet_.put(hook_, "quiet", py::cpp_function([run]() -> bool {
                       if (!run->cell_text_ || run->cell_text_.is_none()) return true;
                       try {
                           return truthy(run->hook_.attr(names().semicolon_at_end_of_expression)(
                               run->cell_text_));
                       } catch (py::error_already_set &e) {
                           if (!e.matches(PyExc_Exception)) throw;
                           return false;
                       }
                   }));
    }
    out_ = ns_get(user_ns_, "_oh");
    if (PyDict_CheckExact(out_.ptr())) saved_out_ = tarvel::dict_copy(out_);
    py::object history = py::getattr(shell_, "history_manager", py::none());
    if (!history.is_none()) {
        reprs_ = py::getattr(history, "output_hist_reprs", py::none());
        if (PyDict_CheckExact(reprs_.ptr())) saved_reprs_ = tarvel::dict_copy(reprs_);
    }

    // A failing component must not stop at a debugger prompt hidden in its
    // captured output, nor show local values (credentials) in its answer.
    py::object call_pdb = py::getattr(shell_, "call_pdb", py::none());
    if (!call_pdb.is_none() && truthy(call_pdb)) {
        pdb_was_on_ = call_pdb;
        shell_.attr(names().call_pdb) = false;
    }
    py::object tb = py::getattr(shell_, "InteractiveTB", py::none());
    py::object mode = tb.is_none() ? py::none() : py::getattr(tb, "mode", py::none());
    if (py::isinstance<py::str>(mode) && mode.equal(py::str("Verbose"))) {
        tb_mode_ = mode;
        tb.attr(names().set_mode)(py::arg("mode") = "Context");
    }
    // A kernel shell shows a traceback by sending an error message of its
    // own to the front end, which marks the owner's cell as failed (and ends
    // a notebook run by nbclient or papermill) although only the component
    // failed.  For the run it only keeps the lines: they are the component's
    // answer, which the component shows tagged with its id when asked to.
    if (is_instance(shell_, state().ns["ZMQInteractiveShell"])) {
        Run *run = this;
        traceback_display_.put(shell_, "_showtraceback",
                               py::cpp_function(
                                   [run](py::object, py::object, py::object stb) {
                                       run->shell_.attr(names()._last_traceback) = stb;
                                   },
                                   py::name("_showtraceback"), py::arg("etype"), py::arg("evalue"),
                                   py::arg("stb")));
    }
    // exit() and quit() end the owner's kernel or terminal, not a component.
    has_keepkernel_ = py::hasattr(shell_, "keepkernel_on_exit");
    if (has_keepkernel_) keepkernel_ = shell_.attr(names().keepkernel_on_exit);
    ask_exit_.put(shell_, "ask_exit", state().refuse_exit);

    strip_namespace(user_ns_, saved_ns_);
}

// The parents' module statements, one line each.
py::str Run::replay_cell() const {
    py::list lines;
    for (auto item : module_statements_)
        lines.append(tarvel::module_statement_line(item.first, item.second));
    return py::str("\n").attr(names().join)(lines);
}

bool Run::replay_module_statements() {
    py::str code = replay_cell();
    PyObject *args[] = {code.ptr(), Py_False};
    shell_result_ = tarvel::parked([&] {
        return steal(PyObject_Vectorcall(run_cell_.ptr(), args, 0, state().kw_replay.ptr()));
    });
    return succeeded();
}

py::str Run::setup_cell() const {
    py::object id = self_.attr(names()._id);
    return format(
        "from tarvel_core.capture import TarvelCaptureManager\n"
        "_tarvel_capture_manager = TarvelCaptureManager(metadata={'component_id': %R})\n"
        "_tarvel_captured = []\n"
        "_tarvel_capture_manager.wrap_methods(outputs=_tarvel_captured, send_to_front=%s, "
        "verbose=%s)",
        id.ptr(), to_front_ ? "True" : "False", verbose_on_ ? "True" : "False");
}

bool Run::install_capture() {
    shell_result_ = run_cell(setup_cell());
    // Kept whatever the cell does later, so that capture always comes off.
    py::object manager = ns_get(user_ns_, kManagerName);
    if (!manager.is_none()) manager_ = manager;
    return succeeded();
}

bool Run::run_component_cell() {
    formatted_cell_code_ = state().ns["format_code"](cell_code_);
    tarvel::require_exact_value(formatted_cell_code_, &PyUnicode_Type, "format_code() result", true);
    if (formatted_cell_code_.is_none()) formatted_cell_code_ = py::str("");
    cell_text_ = formatted_cell_code_;
    shell_result_ = run_cell(formatted_cell_code_);
    cell_text_ = py::object();
    variables_removed_ = !cell_kept_the_manager();
    return succeeded();
}

bool Run::cell_kept_the_manager() {
    return manager_ && ns_get(user_ns_, kManagerName).is(manager_);
}

// The tear-down cell, when the cell left the manager where the set-up cell
// put it; the manager itself otherwise, and after any tear-down that did not
// take everything off.
bool Run::remove_capture() {
    if (variables_removed_) {
        take_capture_off();
        return true;
    }
    shell_result_ = run_cell(py::str(kTearDownCell));
    bool ok = succeeded();
    take_capture_off();
    return ok;
}

void Run::take_capture_off() {
    if (!manager_) return;
    py::object unwrap = py::type::of(manager_).attr(names().unwrap_methods);
    for (int i = 0; i < kMostContexts && truthy(manager_.attr(names().has_remaining_context)); ++i)
        unwrap(manager_);
}

py::object Run::run_cell(py::handle code) {
    PyObject *args[] = {code.ptr(), Py_False};
    return tarvel::parked([&] {
        return steal(PyObject_Vectorcall(run_cell_.ptr(), args, 1, state().kw_store_history.ptr()));
    });
}

// Put back the owner's namespace and every shell setting the run changed.
void Run::restore_shell() {
    if (!saved_ns_) return;
    strip_namespace(user_ns_, shallow_copy(user_ns_));
    shell_.attr(names().push)(saved_ns_);
    if (saved_hidden_) {
        py::object hidden = shell_.attr(names().user_ns_hidden);
        if (PyDict_CheckExact(hidden.ptr())) refill(hidden, saved_hidden_);
    }
    if (saved_out_) refill(out_, saved_out_);
    if (saved_reprs_) refill(reprs_, saved_reprs_);
    if (hook_unders_) {
        const char *unders[] = {"_", "__", "___"};
        for (int i = 0; i < 3; ++i) {
            py::object saved = hook_unders_[py::int_(i)];
            if (!py::getattr(hook_, unders[i], py::none()).is(saved)) py::setattr(hook_, unders[i], saved);
        }
        if (py::getattr(hook_, "exec_result", py::none()).ptr() != hook_exec_result_.ptr())
            hook_.attr(names().exec_result) = hook_exec_result_;
    }
    quiet_.lift();
    for (Shadow &step : publishing_) step.lift();
    for (OwnWrite &stream : stream_writes_) stream.lift();
    ask_exit_.lift();
    traceback_display_.lift();
    if (has_keepkernel_ && py::object(shell_.attr(names().keepkernel_on_exit)).ptr() != keepkernel_.ptr())
        shell_.attr(names().keepkernel_on_exit) = keepkernel_;
    if (pdb_was_on_) shell_.attr(names().call_pdb) = std::exchange(pdb_was_on_, py::object());
    if (tb_mode_)
        shell_.attr(names().InteractiveTB)
            .attr(names().set_mode)(py::arg("mode") = std::exchange(tb_mode_, py::object()));
    saved_ns_ = py::object();
}

// The end of the run goes out behind all of its output, so that the
// notebook delivers the run's result only once that output is shown; a
// host that cannot send it any more is closed all the same.
void Run::close_kernel() {
    if (kernel_.is_none()) return;
    py::object kernel = std::exchange(kernel_, py::none());
    tarvel::Failure failed =
        tarvel::Failure::of([&] { kernel.attr(names()._send_run_end)(self_.attr(names()._id)); });
    if (failed) {
        if (!failed.matches(PyExc_Exception)) failed.rethrow();
        failed.discard_as_unraisable("tarvel executor: sending the end of a run");
    }
    py::object close = kernel.attr(names().close);
    tarvel::parked([&] { return tarvel::call0(close); });
}

// After the private host has gone (and taken its shell with it), the
// inherited shell is the process's singleton again, as the run found it.
void Run::give_inherited_back() {
    for (Shadow &stream : relayed_streams_) stream.lift();
    if (!inherited_) return;
    py::object shell = std::exchange(inherited_, py::object());
    py::str instance("_instance");
    for (py::handle cls : std::exchange(inherited_classes_, py::list())) {
        py::object own = py::reinterpret_borrow<py::object>(cls).attr(names().dunder_dict);
        if (own.attr(names().get)(instance).is_none())
            py::setattr(cls, instance, shell);
    }
    for (Shadow &stream : inherited_streams_) stream.lift();
}

// The answer leaves the run here.  On the serialised road it is pickled
// first, while the functions the cell defined still find their globals.
py::object Run::give_back(py::object response) {
    if (serialised_) serialised_->bytes = serialise(self_.attr(names()._name), response);
    restore_shell();
    close_kernel();
    give_inherited_back();
    return response;
}

// ------------------------------------------------------------- harvest

// A dotted import the cell holds but that may never have happened (an
// optional one inside try/except ImportError): a child can only replay it
// when the module is there to import.
bool importable(py::handle module_path) {
    int loaded = PyDict_Contains(PyImport_GetModuleDict(), module_path.ptr());
    if (loaded < 0) throw py::error_already_set();
    if (loaded) return true;
    try {
        return !py::module_::import("importlib.util").attr(names().find_spec)(module_path).is_none();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// What the run leaves: the cell's captured output, the module statements a
// child replays, the other values, the last output and a summary of names.
void Run::harvest() {
    py::object captured = take_captured();
    py::dict module_outputs, non_module_outputs;
    split_modules(cell_outputs(), module_outputs, non_module_outputs);
    py::object converted = module_statements_of(module_outputs);
    py::object summary = summarise(non_module_outputs, converted);
    cache_ = state().ns["TarvelCacheModel"](
        py::arg("module_statements") = converted, py::arg("non_module_outputs") = non_module_outputs,
        py::arg("last_output") = last_output_, py::arg("captured") = captured,
        py::arg("outputs_summary") = summary);
}

// The run's own names leave the namespace; the captured output they held
// comes back, with a note when the cell took the capture manager away.
py::object Run::take_captured() {
    ns_pop(user_ns_, "_tarvel_capture_manager");
    ns_pop(user_ns_, "TarvelCaptureManager");
    py::object captured = ns_pop(user_ns_, "_tarvel_captured");
    tarvel::require_exact_value(captured, &PyList_Type, "_tarvel_captured", true);
    if (variables_removed_) {
        if (captured.is_none()) captured = py::list();
        captured.attr(names().append)(tarvel::stderr_item(state().ns["TarvelCapturedModel"],
                                                    format("%s\n", kVariablesRemoved)));
    }
    return captured;
}

// The names the cell left, without the shell's own, its history, and the
// parameters and credentials the run was given.
py::dict Run::cell_outputs() {
    // A snapshot first: the tests below may run Python code.
    py::object entries = PyDict_CheckExact(user_ns_.ptr()) ? steal(PyDict_Items(user_ns_.ptr()))
                                                           : py::list(user_ns_.attr(names().items)());
    py::dict outputs;
    for (py::handle entry : entries) {
        py::handle name = PyTuple_GET_ITEM(entry.ptr(), 0);
        if (is_kept(name) || is_history_name(name) || parameters_.contains(name) ||
            credentials_.contains(name))
            continue;
        outputs[name] = PyTuple_GET_ITEM(entry.ptr(), 1);
    }
    return outputs;
}

// Modules apart from everything else, by an isinstance test as inspect's
// ismodule makes it.
void Run::split_modules(const py::dict &outputs, py::dict &module_outputs,
                        py::dict &non_module_outputs) {
    py::handle module_type(reinterpret_cast<PyObject *>(&PyModule_Type));
    for (auto item : outputs) {
        if (is_instance(item.second, module_type))
            module_outputs[item.first] = item.second;
        else
            non_module_outputs[item.first] = item.second;
    }
}

// The module paths of the cell's plain dotted imports ("import a.b", not
// "import a.b as c" nor "from a import b"), in the order they stand in the
// cell, indented ones (in a function, a try block) included.  The cell is
// read as the shell runs it: its IPython syntax (magics, shell escapes)
// becomes Python first.  A text that is no Python has none.
py::list dotted_imports(py::handle cell_code) {
    const auto &ns = state().ns;
    py::list found;
    py::object tree;
    try {
        py::object source = tarvel::call0(ns["TransformerManager"]).attr(names().transform_cell)(cell_code);
        tree = ns["ast"].attr(names().parse)(source);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_SyntaxError) && !e.matches(PyExc_ValueError)) throw;
        return found;
    }
    py::object import_type = ns["ast"].attr(names().Import);
    py::list positioned;
    for (py::handle node : ns["ast"].attr(names().walk)(tree)) {
        if (!is_instance(node, import_type)) continue;
        for (py::handle alias : node.attr(names().names)) {
            py::object module_path = alias.attr(names().name);
            if (!alias.attr(names().asname).is_none() || !contains(module_path, py::str("."))) continue;
            positioned.append(py::make_tuple(node.attr(names().lineno), node.attr(names().col_offset),
                                             py::len(positioned), module_path));
        }
    }
    positioned.attr(names().sort)();
    for (py::handle entry : positioned) found.append(py::reinterpret_borrow<py::tuple>(entry)[3]);
    return found;
}

// The statements that import the modules again in a child: those of the
// modules bound to names, and the dotted imports of the cell that bound no
// name of their own (`import a.b` binds `a`, which does not say that a.b was
// loaded).
py::object Run::module_statements_of(const py::dict &module_outputs) {
    py::object converted = state().ns["convert_modules_to_statements"](module_outputs);
    tarvel::require_exact_value(converted, &PyDict_Type, "convert_modules_to_statements() result", true);

    // A cell that has no import, or no dot, has no dotted import: skip the
    // scan there.
    if (!contains(cell_code_, py::str("import")) || !contains(cell_code_, py::str(".")))
        return converted;
    for (py::handle module_path : dotted_imports(cell_code_)) {
        if (!importable(module_path)) continue;
        py::str last = module_path.attr(names().rsplit)(".", 1)[py::int_(-1)];
        py::str statement =
            format("__import__(\"%U\", fromlist=[\"%U\"])", module_path.ptr(), last.ptr());
        if (PyObject_SetItem(converted.ptr(), module_path.ptr(), statement.ptr()) < 0)
            throw py::error_already_set();
    }
    return converted;
}

// The names the run made, sorted into classes, functions and other objects
// (as inspect's isclass and isfunction test), and the modules it added.
py::object Run::summarise(const py::dict &non_module_outputs, py::handle converted) {
    py::handle class_type(reinterpret_cast<PyObject *>(&PyType_Type));
    py::handle function_type(reinterpret_cast<PyObject *>(&PyFunction_Type));
    py::object summary = tarvel::call0(state().ns["TarvelComponentOutputsSummaryModel"]);
    py::object classes = summary.attr(names().classes), functions = summary.attr(names().functions),
               objects = summary.attr(names().objects), modules = summary.attr(names().modules);
    for (auto item : non_module_outputs) {
        py::handle name = item.first, obj = item.second;
        if (left_as_received(name, obj)) continue;
        py::handle target = objects;
        if (is_instance(obj, class_type))
            target = classes;
        else if (is_instance(obj, function_type))
            target = functions;
        target.attr(names().append)(name);
    }
    for (py::handle key : converted) {
        if (!module_statements_.contains(key)) modules.attr(names().append)(key);
    }
    return summary;
}

// An input the cell left equal to what it received is not new.  The
// comparison is the == operator, not identity, so a NaN never counts as
// unchanged; a comparison that cannot answer counts as unchanged.
bool Run::left_as_received(py::handle name, py::handle obj) {
    try {
        py::handle found = tarvel::dict_find(non_module_locals_, name);
        return found && tarvel::compares_equal(obj, found);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return true;
    }
}

// -------------------------------------------------------- failure exits

py::object Run::failure(Exit exit) {
    State &st = state();
    py::object lines = py::getattr(shell_, "_last_traceback", py::none());
    tarvel::require_exact_value(lines, &PyList_Type, "ipython_shell._last_traceback", true);
    if (lines.is_none() || PyList_GET_SIZE(lines.ptr()) == 0) lines = traceback_lines();

    if (exit == Exit::cell) {
        if (verbose_on_) log_failure(lines);
        if (!variables_removed_) run_cell(py::str(kTearDownCell));
    }
    // Capture comes off on every way out, whatever the failed cell left.
    take_capture_off();
    if (variables_removed_) {
        lines = py::list(lines);
        lines.attr(names().append)(kVariablesRemoved);
    }
    return give_back(st.ns["TarvelExecutionResponseModel"](
        py::arg("status") = st.ns["HTTPStatus"].attr(names().INTERNAL_SERVER_ERROR),
        py::arg("result") = st.ns["TarvelCacheModel"](py::arg("exception_msg") = lines),
        py::arg("message") = shell_.attr(names().InteractiveTB).attr(names().stb2text)(lines)));
}

// The shell kept no traceback lines: a terminal shell never stores them, and
// a kernel shell stores none after a UsageError.  Render the failed cell's
// exception the way the shell showed it, so the user still sees why.
py::object Run::traceback_lines() {
    py::object exc = shell_result_.attr(names().error_in_exec);
    bool raised_in_cell = !exc.is_none();
    if (!raised_in_cell) exc = shell_result_.attr(names().error_before_exec);
    if (exc.is_none()) return py::list();
    py::object etype = py::type::of(exc);
    py::object tb = exc.attr(names().dunder_traceback);
    py::module_ traceback = py::module_::import("traceback");

    if (etype.is(py::module_::import("IPython.core.error").attr(names().UsageError))) {
        py::list out;
        out.append(py::str("UsageError: {}").format(exc));
        return std::move(out);
    }
    int syntax = PyObject_IsSubclass(etype.ptr(), PyExc_SyntaxError);
    if (syntax < 0) throw py::error_already_set();
    if (syntax) {
        py::object frames = raised_in_cell ? traceback.attr(names().extract_tb)(tb) : py::list();
        return shell_.attr(names().SyntaxTB).attr(names().structured_traceback)(etype, exc, frames);
    }
    if (py::hasattr(exc, "_render_traceback_")) return exc.attr(names()._render_traceback_)();
    // The plain traceback when the shell's own rendering fails, taken outside
    // the handler (see tarvel::Failure).
    py::object lines;
    tarvel::Failure failed = tarvel::Failure::of([&] {
        lines = shell_.attr(names().InteractiveTB).attr(names().structured_traceback)(etype, exc, tb);
    });
    if (!failed) return lines;
    if (!failed.matches(PyExc_Exception)) failed.rethrow();
    return traceback.attr(names().format_exception)(exc);
}

// Verbose runs also log the traceback, free of colour escapes, through the
// capture manager's logger while capture is still installed.
void Run::log_failure(py::handle lines) {
    py::object re = state().ns["re"];
    py::object ansi_escape = re.attr(names().compile)(kAnsiEscape, re.attr(names().VERBOSE));
    py::object text = shell_.attr(names().InteractiveTB).attr(names().stb2text)(lines);
    py::object log_txt = ansi_escape.attr(names().sub)("", text);
    tarvel::require_exact_value(log_txt, &PyUnicode_Type, "failure log text", true);
    if (variables_removed_) {
        // The cell took the manager's name away: log through the manager itself.
        if (manager_) manager_.attr(names().logger).attr(names().info)(log_txt);
        return;
    }
    tarvel::parked([&] {
        return tarvel::call1(run_cell_, format("_tarvel_capture_manager.logger.info(%R)", log_txt.ptr()));
    });
}

void Run::abandon() {
    // Each clean-up step is tried on its own; a failure there must not hide
    // the exception that is on its way to the caller.
    py::error_scope held;
    auto attempt = [](auto &&step) {
        std::string unexpected;
        tarvel::Failure failed = tarvel::Failure::of([&] {
            try {
                tarvel::parked([&] { step(); });
            } catch (py::error_already_set &) {
                throw;
            } catch (const std::exception &e) {
                unexpected = e.what();
            }
        });
        if (failed)
            failed.discard_as_unraisable("tarvel executor clean-up");
        else if (!unexpected.empty())
            PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "tarvel executor clean-up: %s", unexpected.c_str());
    };
    if (shell_ && !shell_.is_none()) {
        // Raised while the set-up cell was still on its way back: the
        // manager it bound is the run's.
        if (!manager_ && user_ns_) attempt([&] {
            py::object manager = ns_get(user_ns_, kManagerName);
            if (!manager.is_none()) manager_ = manager;
        });
        attempt([&] { take_capture_off(); });
        attempt([&] { restore_shell(); });
    }
    attempt([&] { close_kernel(); });
    attempt([&] { give_inherited_back(); });
}

// ------------------------------------------------------------ operations

py::object execute(py::object self, py::object request, py::object display_sub_port,
                   py::object send_to_front, py::object verbose) {
    tarvel::require_int(display_sub_port, "display_sub_port", true);
    Run run(std::move(self), std::move(send_to_front), std::move(verbose));
    // A kernel host, and the shell and streams it makes, each set context
    // variables of their own, which stay in the calling context for good: a
    // worker that runs thousands of components would pile them up.  A run in
    // a private host therefore happens in a copy of the caller's context,
    // dropped with everything the host set there.
    py::object shell = tarvel::call0(state().ns["get_ipython"]);
    if (!shell.is_none() && !not_for_this_run(shell, display_sub_port))
        return run.answer(request, display_sub_port);
    py::object answer;
    py::cpp_function in_copy([&]() { answer = run.answer(request, display_sub_port); });
    state().ns["contextvars"].attr(names().copy_context)().attr(names().run)(in_copy);
    return answer;
}

py::bytes execute_with_serialized(py::object self, py::object request, py::object display_sub_port,
                                  py::object send_to_front, py::object verbose) {
    tarvel::require_bytes(request, "request");
    tarvel::require_int(display_sub_port, "display_sub_port", true);
    // A pool's worker tells the component that submitted the run which
    // process has taken it, through the note the component left.
    py::object note = py::getattr(self, "_worker_note", py::none());
    if (!note.is_none()) note.attr(names().taken)();
    State &st = state();
    py::object deserialized_request = st.ns["cloudpickle"].attr(names().loads)(request);
    // Looked up on the object, so a subclass's execute runs; the run it makes
    // serialises the answer before it gives the namespace back.
    SerialisedAnswer answer;
    py::object response;
    {
        tarvel::Lent<SerialisedAnswer>::Scope lend(st.serialising, self, &answer);
        response = self.attr(names().execute)(
            py::arg("request") = deserialized_request, py::arg("display_sub_port") = display_sub_port,
            py::arg("send_to_front") = send_to_front, py::arg("verbose") = verbose);
    }
    if (answer.bytes) return py::reinterpret_borrow<py::bytes>(answer.bytes);
    // An execute that made no run of its own: its answer is all there is.
    return serialise(self.attr(names()._name), response);
}

// Both operations run component code; a daemon thread inside one when the
// interpreter finalises stays where it is (tarvel/exit.hpp): unwinding its
// frames would run clean-up cells in an interpreter that is going away.
template <typename F>
auto parked_at_exit(F f) {
    return [f](py::object self, py::object request, py::object display_sub_port,
               py::object send_to_front, py::object verbose) {
        return tarvel::parked([&] {
            return f(std::move(self), std::move(request), std::move(display_sub_port),
                     std::move(send_to_front), std::move(verbose));
        });
    };
}

State make_state(py::module_ &m) {
    State st;
    st.ns = tarvel::ModuleNames(m);
    py::list keep;
    for (const char *name : kKeepList) keep.append(py::str(name));
    st.keep = py::frozenset(keep);
    st.kw_store_history = py::make_tuple("store_history");
    st.kw_replay = py::make_tuple("raw_cell", "store_history");
    st.kw_open = py::make_tuple("bind_display_sub_port");
    st.no_op = tarvel::function([](py::args) {}, py::name("silenced"),
                                py::doc("Publishes nothing while a component runs."));
    st.no_format_data = tarvel::function(
        [](py::args) { return py::make_tuple(py::dict(), py::dict()); },
        py::name("compute_format_data"),
        py::doc("Formats nothing while a component runs: its last output is not shown."));
    st.refuse_exit = tarvel::function(
        []() { throw std::runtime_error(kExitRefused); }, py::name("ask_exit"),
        py::doc("Refuses to end the shell while a component runs in it."));
    return st;
}

}  // namespace

PYBIND11_MODULE(executor, m) {
    tarvel::warn_on_interpreter_mismatch("tarvel_core.executors.runwrights.local_executor.executor");
    tarvel::import_module_into(m, "contextvars");
    tarvel::import_into(m, "multiprocessing", {"parent_process"});
    tarvel::import_module_into(m, "inspect");
    tarvel::import_module_into(m, "re");
    tarvel::import_into(m, "http", {"HTTPStatus"});
    tarvel::import_into(m, "typing", {"Any", "Dict", "List", "Optional"});
    tarvel::import_module_into(m, "cloudpickle");
    tarvel::import_module_into(m, "ast");
    tarvel::import_into(m, "IPython.core.inputtransformer2", {"TransformerManager"});
    tarvel::import_into(m, "IPython", {"get_ipython"});
    tarvel::import_into(m, "IPython.core.interactiveshell", {"ExecutionResult", "InteractiveShell"});
    tarvel::import_into(m, "ipykernel.zmqshell", {"ZMQInteractiveShell"});
    tarvel::import_into(m, "tarvel_core.common", {"format_code"});
    tarvel::import_into(m, "tarvel_core.misc.models",
                        {"TarvelCacheModel", "TarvelCapturedModel",
                         "TarvelComponentOutputsSummaryModel", "TarvelExecutionRequestModel",
                         "TarvelExecutionResponseModel"});
    tarvel::import_into(m, "tarvel_core.executors.ipython_kernel", {"TarvelIPythonKernel"});
    tarvel::import_into(m, "tarvel_core.executors.runwrights.utils", {"convert_modules_to_statements"});
    module_state.make([&] { return make_state(m); });

    py::object cls = tarvel::new_class(m, "TarvelRunwright", py::tuple(),
                                       "Runs one component's cell in this process's IPython shell.");

    tarvel::def_method(
        cls, "__init__",
        [](py::object self, py::object identifier, py::object name) {
            tarvel::require_str(identifier, "identifier");
            tarvel::require_str(name, "name");
            self.attr(names()._id) = identifier;
            self.attr(names()._name) = name;
        },
        py::arg("identifier"), py::arg("name"));

    tarvel::def_method(cls, "execute", parked_at_exit(execute), py::arg("request"),
                       py::arg("display_sub_port") = py::none(), py::arg("send_to_front") = true,
                       py::arg("verbose") = false,
                       py::doc("Run the request's cell in the shell and answer with an execution response."));

    tarvel::def_method(cls, "execute_with_serialized", parked_at_exit(execute_with_serialized),
                       py::arg("request"), py::arg("display_sub_port") = py::none(),
                       py::arg("send_to_front") = true, py::arg("verbose") = false,
                       py::doc("Run a pickled request and answer with the pickled response."));
    tarvel::document(cls, {{"__init__", "An executor for one run of the component with this id "
                                        "and name."}});
}
