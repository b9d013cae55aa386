// An IPython kernel hosted inside a process that has no shell of its own (a
// pool worker, a Celery worker), so that component cells run in a real
// ZMQInteractiveShell and what they display leaves through a PUB socket that
// connects to a display subscriber's loopback port.
//
// The kernel is built but never started: no connection file is written, the
// ROUTER sockets only exist because IPythonKernel insists on them, and cells
// run through the shell's run_cell on the caller's thread.
#include "tarvel/exit.hpp"  // first of all: it replaces Python's reference releases

#include "tarvel/pyhelpers.hpp"

#include "tarvel/capi.hpp"
#include "tarvel_core/misc/display_channel.hpp"
#include "tarvel_core/misc/display_key.hpp"

#include "tarvel/state.hpp"

#include <cxxabi.h>

#include <string>

namespace py = pybind11;
namespace channel = tarvel::display_channel;

namespace {

constexpr int kLingerMs = 1000;
constexpr long kLastPort = 65535;

// A PUB that has just connected reaches nobody until the connection is made
// (and the subscriber's subscription has come back over it, a moment after
// the encryption handshake): what a cell displays before that is lost.
// Opening waits for the handshake this long at most (a subscriber that
// died without taking its key file away never answers).
constexpr int kHandshakeWaitMs = 5000;

// Closing waits this long at most for the IOPub thread to hand what the
// shell published to the socket; stopping its loop earlier loses it.
constexpr double kFlushSeconds = 10.0;

// Every field of a host, in the order the constructor clears them.
constexpr const char *kFields[] = {
    "_zmq_ctx",       "_shell_socket",  "_stdin_socket",   "_control_socket", "_debugpy_socket",
    "_debugsh_socket", "_pub",           "_iopub_socket",   "_control_thread", "_iopub_thread",
    "_shell_stream",  "_control_stream", "_debugpy_stream", "_ipykernel"};

// The sockets a host closes itself, in closing order; `_pub` belongs to the
// IOPub thread once there is one.
constexpr const char *kOwnSockets[] = {"_debugpy_socket", "_debugsh_socket", "_control_socket",
                                       "_stdin_socket", "_shell_socket"};

// Selects matplotlib's inline back end for figures drawn in the hosted shell.
constexpr const char *kInlinePlottingCell =
    "import matplotlib; matplotlib.rcParams['backend'] = "
    "'module://matplotlib_inline.backend_inline';";

// A private host's shell keeps its history in memory only: the user's own
// history database gets no session row per component run, and no file handle
// or writer thread outlives the host.  It keeps no database either, not even
// one in memory: the history manager's finaliser closes its connection at
// exit, under a run that a daemon thread may still be writing to it, and
// sqlite3 then crashes the process.  The session's inputs and outputs (In,
// Out, _i…) live in the manager's own lists and stay as they were.
constexpr const char *kHistoryInMemory = ":memory:";

// ipykernel imports its debugger (pydevd) the first time a kernel is built,
// and pydevd then warns on standard error about frozen standard modules.  A
// private host never debugs, and its worker's standard error belongs to the
// components it runs.
constexpr const char *kDebuggerCheckVariable = "PYDEVD_DISABLE_FILE_VALIDATION";

// The attribute names the operations use, interned once.
struct Names {
    tarvel::Name _control_stream{"_control_stream"};
    tarvel::Name _control_thread{"_control_thread"};
    tarvel::Name _debugpy_stream{"_debugpy_stream"};
    tarvel::Name _iopub_socket{"_iopub_socket"};
    tarvel::Name _iopub_thread{"_iopub_thread"};
    tarvel::Name _ipykernel{"_ipykernel"};
    tarvel::Name _log_destroy_pending{"_log_destroy_pending"};
    tarvel::Name _pub{"_pub"};
    tarvel::Name _shell_stream{"_shell_stream"};
    tarvel::Name _stdin_socket{"_stdin_socket"};
    tarvel::Name _zmq_ctx{"_zmq_ctx"};
    tarvel::Name active_eventloop{"active_eventloop"};
    tarvel::Name atexit_operations{"atexit_operations"};
    tarvel::Name bind_to_random_port{"bind_to_random_port"};
    tarvel::Name call_soon_threadsafe{"call_soon_threadsafe"};
    tarvel::Name cleanup{"cleanup"};
    tarvel::Name clear_instance{"clear_instance"};
    tarvel::Name close{"close"};
    tarvel::Name closed{"closed"};
    tarvel::Name Config{"Config"};
    tarvel::Name connect{"connect"};
    tarvel::Name Context{"Context"};
    tarvel::Name curve_keypair{"curve_keypair"};
    tarvel::Name curve_publickey{"curve_publickey"};
    tarvel::Name curve_secretkey{"curve_secretkey"};
    tarvel::Name curve_serverkey{"curve_serverkey"};
    tarvel::Name destroy{"destroy"};
    tarvel::Name disable_monitor{"disable_monitor"};
    tarvel::Name do_shutdown{"do_shutdown"};
    tarvel::Name done{"done"};
    tarvel::Name enable_gui{"enable_gui"};
    tarvel::Name end_session{"end_session"};
    tarvel::Name enumerate{"enumerate"};
    tarvel::Name environ{"environ"};
    tarvel::Name Event{"Event"};
    tarvel::Name event_loop{"event_loop"};
    tarvel::Name get{"get"};
    tarvel::Name get_monitor_socket{"get_monitor_socket"};
    tarvel::Name getsockopt{"getsockopt"};
    tarvel::Name initialized{"initialized"};
    tarvel::Name instance{"instance"};
    tarvel::Name io_loop{"io_loop"};
    tarvel::Name is_alive{"is_alive"};
    tarvel::Name is_closed{"is_closed"};
    tarvel::Name is_running{"is_running"};
    tarvel::Name isawaitable{"isawaitable"};
    tarvel::Name join{"join"};
    tarvel::Name kill_bg_processes{"kill_bg_processes"};
    tarvel::Name LAST_ENDPOINT{"LAST_ENDPOINT"};
    tarvel::Name linger{"linger"};
    tarvel::Name new_event_loop{"new_event_loop"};
    tarvel::Name poll{"poll"};
    tarvel::Name pop{"pop"};
    tarvel::Name recv_multipart{"recv_multipart"};
    tarvel::Name registry{"registry"};
    tarvel::Name router_handover{"router_handover"};
    tarvel::Name run_cell{"run_cell"};
    tarvel::Name run_forever{"run_forever"};
    tarvel::Name run_until_complete{"run_until_complete"};
    tarvel::Name schedule{"schedule"};
    tarvel::Name send{"send"};
    tarvel::Name session{"session"};
    tarvel::Name set{"set"};
    tarvel::Name shell{"shell"};
    tarvel::Name sndhwm{"sndhwm"};
    tarvel::Name socket{"socket"};
    tarvel::Name start{"start"};
    tarvel::Name stop{"stop"};
    tarvel::Name stop_event_loop{"stop_event_loop"};
    tarvel::Name thread{"thread"};
    tarvel::Name unregister{"unregister"};
    tarvel::Name wait{"wait"};
};

// What the operations need from the module, made once at load and never
// released: the names the module imported, looked up at every use as a
// Python module's globals are (whatever a caller binds there is what runs),
// and the attribute names, interned.
struct State {
    tarvel::ModuleNames ns;
    Names n;
};

PYBIND11_CONSTINIT tarvel::ModuleState<State> module_state;

const State &state() { return module_state.get(); }
const Names &names() { return state().n; }

// ------------------------------------------------------------ operations

void enable_gui(py::object ipython_shell, py::object gui, py::object kernel);
void host_init(py::object self);
py::object host_ipykernel(py::object self);
py::object host_ipython_shell(py::object self);
void host_open(py::object self, py::object bind_display_sub_port);
void host_close(py::object self);
void host_send_run_end(py::object self, py::object component_id);

// ------------------------------------------------------------- machinery

long checked_port(py::handle port);
py::object session_for(py::handle port, tarvel::display_key::PeerKeys &keys);
void build_host(py::handle self, py::handle port, py::handle session,
                const tarvel::display_key::PeerKeys &keys);
void abandon_open(py::handle self, py::handle main_module, bool had_shell);
void close_streams(py::handle self);
void stop_threads(py::handle self);
void close_sockets(py::handle self);
void end_context(py::handle self);
void shut_down_kernel(py::handle kernel);
void release_shell(py::handle shell);

// The shell's event-loop switch.  ipykernel's enable_gui refuses unknown
// names with ValueError; IPython's %gui magic reports UsageError.
void enable_gui(py::object ipython_shell, py::object gui, py::object kernel) {
    try {
        state().ns["eventloops"].attr(names().enable_gui)(py::arg("gui") = gui,
                                                          py::arg("kernel") = kernel);
        ipython_shell.attr(names().active_eventloop) = gui;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        // format(error, ""): the error's text, as "{}" would show it.
        tarvel::raise_from(e, state().ns["UsageError"], "%S", e.value().ptr());
    }
}

void host_init(py::object self) {
    for (const char *field : kFields) self.attr(field) = py::none();
}

void require_open(py::handle self) {
    if (self.attr(names()._ipykernel).is_none()) tarvel::raise(PyExc_ValueError);
}

py::object host_ipykernel(py::object self) {
    require_open(self);
    return self.attr(names()._ipykernel);
}

py::object host_ipython_shell(py::object self) {
    require_open(self);
    return self.attr(names()._ipykernel).attr(names().shell);
}

// Everything is checked before anything is made; a build that fails part-way
// takes back the shell it made and leaves its sockets, made unlingering, and
// its threads to close(), which then returns at once.
void host_open(py::object self, py::object bind_display_sub_port) {
    tarvel::require_int(bind_display_sub_port, "bind_display_sub_port", true);
    checked_port(bind_display_sub_port);
    if (!self.attr(names()._ipykernel).is_none()) tarvel::raise(PyExc_RuntimeError);
    tarvel::display_key::PeerKeys keys;
    py::object session = session_for(bind_display_sub_port, keys);
    // Without the subscriber's keys nothing that listens on the port is ours:
    // the display socket then stays unconnected, and the displays go nowhere.
    py::object port = session.is_none() ? py::none() : bind_display_sub_port;
    if (session.is_none()) session = state().ns["Session"]();

    py::object main_module = tarvel::borrow(PyImport_GetModuleDict())[py::str("__main__")];
    bool had_shell = tarvel::truthy(state().ns["InteractiveShell"].attr(names().initialized)());
    // Taken back outside the handler (see tarvel::Failure).
    tarvel::Failure failed = tarvel::Failure::of([&] { build_host(self, port, session, keys); });
    if (failed) {
        abandon_open(self, main_module, had_shell);
        failed.rethrow();
    }
}

// Streams run on event loops, so they go before the loops' threads; then the
// sockets still open, the context, and the kernel is told last.
void host_close(py::object self) {
    close_streams(self);
    stop_threads(self);
    close_sockets(self);
    end_context(self);
    py::object kernel = self.attr(names()._ipykernel);
    if (!kernel.is_none()) {
        shut_down_kernel(kernel);
        self.attr(names()._ipykernel) = py::none();
    }
}

// Asked by the executor when a component's run in this host is over: the
// message goes out on the shell's own IOPub socket, so it follows all the
// run's output; a host that is not open has nothing to end.
void host_send_run_end(py::object self, py::object component_id) {
    py::object kernel = self.attr(names()._ipykernel);
    if (kernel.is_none()) return;
    py::dict content;
    content[channel::kComponentKey] = component_id;
    kernel.attr(names().session)
        .attr(names().send)(self.attr(names()._iopub_socket), channel::kRunEndTopic, content,
                            py::arg("ident") = py::bytes(channel::kRunEndTopic));
}

// A port number is refused before anything opens, not by the connect of a
// half-built host.
long checked_port(py::handle port) {
    if (port.is_none()) return -1;
    int overflow = 0;
    long number = PyLong_AsLongAndOverflow(port.ptr(), &overflow);
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || number < 0 || number > kLastPort)
        tarvel::raise(PyExc_ValueError,
                      "argument 'bind_display_sub_port' must be a port number from 0 to %ld, "
                      "not %R",
                      kLastPort, port.ptr());
    return number;
}

// The kernel's session, signing with the key of the subscriber on `port`
// (whose keys land in `keys`); None when there is no port or no key for it.
py::object session_for(py::handle port, tarvel::display_key::PeerKeys &keys) {
    if (port.is_none()) return py::none();
    if (!tarvel::display_key::read(checked_port(port), keys)) return py::none();
    return tarvel::display_key::session(state().ns["Session"], keys.key);
}

// The display socket speaks to the subscriber alone: encrypted for the
// holder of the subscriber's secret key, whoever else may bind its port
// once it has gone.  The socket's own key pair is made for this host.
void encrypt_for_subscriber(py::handle pub, const tarvel::display_key::PeerKeys &keys) {
    py::tuple own = state().ns["zmq"].attr(names().curve_keypair)();
    pub.attr(names().curve_serverkey) = keys.server_key;
    pub.attr(names().curve_publickey) = own[0];
    pub.attr(names().curve_secretkey) = own[1];
}

// Connects the display socket and waits until the encrypted connection is
// made or refused, or nobody listens on the port (a refused connect on the
// loopback is retried later), or the bound has passed; the monitor reports
// only those.  The kernel is built after this, long after the subscription
// has followed the handshake.
void connect_display(py::handle pub, py::handle port) {
    py::object zmq = state().ns["zmq"];
    long events = 0;
    for (const char *event : {"EVENT_HANDSHAKE_SUCCEEDED", "EVENT_CONNECT_RETRIED",
                              "EVENT_HANDSHAKE_FAILED_NO_DETAIL",
                              "EVENT_HANDSHAKE_FAILED_PROTOCOL", "EVENT_HANDSHAKE_FAILED_AUTH"})
        events |= zmq.attr(event).cast<long>();
    py::object monitor = pub.attr(names().get_monitor_socket)(events);
    auto stop_monitoring = [&] {
        pub.attr(names().disable_monitor)();
        monitor.attr(names().close)(py::arg("linger") = 0);
    };
    tarvel::Failure failed = tarvel::Failure::of([&] {
        pub.attr(names().connect)(tarvel::format("%s:%S", channel::kLoopback, port.ptr()));
        // The poll releases the GIL.
        if (tarvel::truthy(monitor.attr(names().poll)(kHandshakeWaitMs)))
            monitor.attr(names().recv_multipart)();
    });
    stop_monitoring();
    if (failed) failed.rethrow();
}

py::object new_socket(py::handle self, const char *field, py::handle ctx, const char *type) {
    // The field is filled before the socket is configured, so that a step
    // that fails leaves the socket where close() finds it.
    py::object socket = ctx.attr(names().socket)(state().ns["zmq"].attr(type));
    self.attr(field) = socket;
    socket.attr(names().linger) = kLingerMs;
    return socket;
}

// A ROUTER socket on a random loopback port.
py::object open_router(py::handle self, const char *field, py::handle ctx) {
    py::object socket = new_socket(self, field, ctx, "ROUTER");
    // Older libzmq builds lack the option; a client that reconnects under the
    // same identity then keeps failing instead of taking its route over.
    if (py::hasattr(state().ns["zmq"], "ROUTER_HANDOVER")) socket.attr(names().router_handover) = 1;
    socket.attr(names().bind_to_random_port)(py::arg("addr") = channel::kLoopback);
    return socket;
}

// The kernel reads its shell's settings from its own configuration.
py::object kernel_config() {
    py::dict history, sections;
    history["hist_file"] = kHistoryInMemory;
    history["enabled"] = false;
    sections["HistoryManager"] = history;
    // Config turns the nested dict into a section of its own.
    return py::module_::import("traitlets.config").attr(names().Config)(sections);
}

// The first kernel of a process imports ipykernel's debugger; it does so
// with pydevd's start-up check quiet unless the user asked otherwise.
void import_debugger_quietly() {
    if (tarvel::contains(tarvel::borrow(PyImport_GetModuleDict()), py::str("ipykernel.debugger")))
        return;
    py::object environ = py::module_::import("os").attr(names().environ);
    if (tarvel::contains(environ, py::str(kDebuggerCheckVariable))) {
        py::module_::import("ipykernel.debugger");
        return;
    }
    environ[kDebuggerCheckVariable] = "1";
    tarvel::Failure failed = tarvel::Failure::of([&] { py::module_::import("ipykernel.debugger"); });
    environ.attr(names().pop)(kDebuggerCheckVariable, py::none());
    if (failed) failed.rethrow();
}

// ipykernel's start() registers the thread's stop() with atexit, to run on
// the thread that exits; stop() then closes the event pipe of every thread
// that ever sent through the host.  A host still open at exit mostly
// belongs to a run that the exit interrupts on another thread, which may be
// inside a send on its own pipe just then: libzmq would free the socket
// under that send (an assertion in its signaler, or a crash).  The host's
// own close() stops the thread, on the thread that uses the host; at exit
// nothing does: the IOPub thread is a daemon thread, which holds up no exit,
// and a context left unterminated at exit sends nothing more in any case.
void start_iopub_thread(py::handle iopub_thread) {
    iopub_thread.attr(names().start)();
    py::module_::import("atexit").attr(names().unregister)(iopub_thread.attr(names().stop));
}

void build_host(py::handle self, py::handle port, py::handle session,
                const tarvel::display_key::PeerKeys &keys) {
    const tarvel::ModuleNames &g = state().ns;
    py::object ctx = g["zmq"].attr(names().Context)();
    self.attr(names()._zmq_ctx) = ctx;

    py::object shell_socket = open_router(self, "_shell_socket", ctx);
    // No loop given: the stream sits on the calling thread's loop, which
    // never runs, since the kernel is never started.
    self.attr(names()._shell_stream) = g["ZMQStream"](shell_socket);
    open_router(self, "_stdin_socket", ctx);

    py::object control_thread = g["ControlThread"](py::arg("daemon") = true);
    self.attr(names()._control_thread) = control_thread;
    control_thread.attr(names().start)();
    py::object control_loop = control_thread.attr(names().io_loop);

    self.attr(names()._control_stream) = g["ZMQStream"](open_router(self, "_control_socket", ctx),
                                                  control_loop);

    py::object debugpy_socket = new_socket(self, "_debugpy_socket", ctx, "STREAM");
    py::object debugsh_socket = new_socket(self, "_debugsh_socket", ctx, "DEALER");
    py::object last_endpoint = g["zmq"].attr(names().LAST_ENDPOINT);
    if (tarvel::truthy(shell_socket.attr(names().getsockopt)(last_endpoint)))
        debugsh_socket.attr(names().connect)(shell_socket.attr(names().getsockopt)(last_endpoint));
    self.attr(names()._debugpy_stream) = g["ZMQStream"](debugpy_socket, control_loop);

    // The display channel: the subscriber owns the port, so the publisher
    // only ever connects to it.
    py::object pub = new_socket(self, "_pub", ctx, "PUB");
    // A PUB socket drops silently what its peer's queue has no room for, and
    // a worker displays far faster than the notebook relays: the queue is
    // not bounded by a count (the subscriber's end is not either), so what
    // the subscriber has yet to relay waits in memory instead of vanishing.
    pub.attr(names().sndhwm) = 0;
    if (!port.is_none()) {
        encrypt_for_subscriber(pub, keys);
        connect_display(pub, port);
    }

    py::object iopub_thread = g["IOPubThread"](py::arg("socket") = pub);
    self.attr(names()._iopub_thread) = iopub_thread;
    start_iopub_thread(iopub_thread);
    self.attr(names()._iopub_socket) = g["BackgroundSocket"](py::arg("io_thread") = iopub_thread);

    import_debugger_quietly();
    py::object kernel = g["IPythonKernel"](
        py::arg("control_stream") = self.attr(names()._control_stream),
        py::arg("control_thread") = control_thread, py::arg("debug_shell_socket") = debugsh_socket,
        py::arg("debugpy_stream") = self.attr(names()._debugpy_stream),
        py::arg("iopub_socket") = self.attr(names()._iopub_socket),
        py::arg("iopub_thread") = iopub_thread, py::arg("session") = session,
        py::arg("shell_stream") = self.attr(names()._shell_stream),
        py::arg("stdin_socket") = self.attr(names()._stdin_socket),
        py::arg("config") = kernel_config());
    self.attr(names()._ipykernel) = kernel;

    py::object shell = kernel.attr(names().shell);
    shell.attr(names().enable_gui) =
        g["partial"](g["_enable_gui"], shell, py::arg("kernel") = kernel);

    // Whether matplotlib is there or not, the host is usable: the cell's
    // outcome is not looked at.
    shell.attr(names().run_cell)(py::arg("raw_cell") = kInlinePlottingCell,
                           py::arg("store_history") = false);
}

// One step of taking a failed open back.  The open's own error is what the
// caller must see; a step that fails as well is reported as unraisable.
template <typename F>
void undo_step(const char *what, F &&step) {
    tarvel::Failure failed = tarvel::Failure::of(step);
    if (failed) failed.discard_as_unraisable(what);
}

// What a failed open made: the kernel is shut down, a shell it made (even one
// that a kernel being built had not yet handed back) is released, __main__ is
// put back, and every socket left for close() loses its linger, so that the
// context's termination does not wait for peers that will never come.
void abandon_open(py::handle self, py::handle main_module, bool had_shell) {
    undo_step("shutting down a half-opened kernel host", [&] {
        py::object kernel = self.attr(names()._ipykernel);
        self.attr(names()._ipykernel) = py::none();
        if (!kernel.is_none()) tarvel::call1(kernel.attr(names().do_shutdown), py::bool_(false));
    });
    undo_step("releasing the shell of a half-opened kernel host", [&] {
        if (had_shell) return;
        py::object shell_class = state().ns["InteractiveShell"];
        if (tarvel::truthy(shell_class.attr(names().initialized)()))
            release_shell(shell_class.attr(names().instance)());
    });
    undo_step("restoring __main__ after a half-opened kernel host", [&] {
        py::object modules = tarvel::borrow(PyImport_GetModuleDict());
        py::object now = modules[py::str("__main__")];
        if (!now.is(main_module)) modules[py::str("__main__")] = main_module;
    });
    undo_step("unlingering the sockets of a half-opened kernel host", [&] {
        for (const char *field : {"_debugpy_socket", "_debugsh_socket", "_control_socket",
                                  "_stdin_socket", "_shell_socket", "_pub"}) {
            py::object socket = self.attr(field);
            if (!socket.is_none() && !tarvel::truthy(socket.attr(names().closed)))
                socket.attr(names().linger) = 0;
        }
    });
}

void close_streams(py::handle self) {
    for (const char *field : {"_debugpy_stream", "_control_stream", "_shell_stream"}) {
        py::object stream = self.attr(field);
        if (!stream.is_none() && !tarvel::truthy(stream.attr(names().closed)()))
            stream.attr(names().close)();
    }
}

// The IOPub thread's event-pipe clean-up task is cancelled after the loop
// has stopped and so is never finished; asyncio would report it as
// "destroyed but pending" when the object goes.  The thread has ended here,
// so that no longer matters.
void forget_iopub_thread(py::handle iopub_thread) {
    py::object task = py::getattr(iopub_thread, "_event_pipe_gc_task", py::none());
    if (!task.is_none() && !tarvel::truthy(task.attr(names().done)()) &&
        py::hasattr(task, "_log_destroy_pending"))
        task.attr(names()._log_destroy_pending) = false;
}

// The IOPub thread sends what it was given in order, but stopping its loop
// drops whatever is still queued: the last displays of a run, and the end
// of the run behind them.  A callback queued behind them runs once they are
// on the socket, whose linger then gives them time to leave.
void flush_iopub(py::handle iopub_thread) {
    if (!tarvel::truthy(iopub_thread.attr(names().thread).attr(names().is_alive)())) return;
    py::object flushed = py::module_::import("threading").attr(names().Event)();
    iopub_thread.attr(names().schedule)(flushed.attr(names().set));
    flushed.attr(names().wait)(kFlushSeconds);
}

void stop_threads(py::handle self) {
    // Stopping the IOPub thread also closes the PUB socket it owns.
    py::object iopub_thread = self.attr(names()._iopub_thread);
    if (!iopub_thread.is_none()) {
        flush_iopub(iopub_thread);
        iopub_thread.attr(names().stop)();
        iopub_thread.attr(names().close)();
        forget_iopub_thread(iopub_thread);
    }
    py::object control_thread = self.attr(names()._control_thread);
    if (!control_thread.is_none() && tarvel::truthy(control_thread.attr(names().is_alive)())) {
        control_thread.attr(names().stop)();
        control_thread.attr(names().join)();
    }
}

void close_sockets(py::handle self) {
    for (const char *field : kOwnSockets) {
        py::object socket = self.attr(field);
        if (!socket.is_none() && !tarvel::truthy(socket.attr(names().closed)))
            socket.attr(names().close)();
    }
    // A PUB that never got its IOPub thread (an open that failed before) is
    // nobody else's to close.
    py::object pub = self.attr(names()._pub);
    if (!pub.is_none() && !tarvel::truthy(pub.attr(names().closed))) pub.attr(names().close)();
}

// Every socket the host named is closed by now, with its linger; a socket
// that a failing step made but never handed over (an exception raised
// asynchronously, as a task time limit does, between the two) would keep
// term() waiting for ever, so whatever the context still holds is closed
// without linger first.
void end_context(py::handle self) {
    py::object ctx = self.attr(names()._zmq_ctx);
    if (!ctx.is_none()) ctx.attr(names().destroy)(py::arg("linger") = 0);
}

// Wait for what a newer ipykernel may hand back from do_shutdown instead of
// a reply dict.  A private loop keeps the thread's current event loop (the
// one the shell stream sits on) untouched.
void await_if_needed(py::object result) {
    if (!tarvel::truthy(py::module_::import("inspect").attr(names().isawaitable)(result))) return;
    tarvel::closing(py::module_::import("asyncio").attr(names().new_event_loop)(),
                    [&result](py::handle loop) { loop.attr(names().run_until_complete)(result); });
}

void shut_down_kernel(py::handle kernel) {
    await_if_needed(kernel.attr(names().do_shutdown)(py::arg("restart") = false));
    // A shell the kernel did not create (a second host in a process whose
    // shell belongs to the first one) is left alone.
    py::object shell = py::getattr(kernel, "shell", py::none());
    if (!shell.is_none() && py::getattr(shell, "kernel", py::none()).is(kernel))
        release_shell(shell);
}

// The %%script magics run their subprocesses on an event loop of their own,
// on a thread of its own, made on first use and kept for the shell's life;
// the loop's callbacks keep the shell alive after its host has closed, and
// its selector and wake-up pipe hold descriptors.  The loop is stopped, its
// thread joined and the loop closed.
constexpr double kScriptLoopJoinSeconds = 10.0;

void end_script_magics(py::handle shell) {
    py::object magics_manager = py::getattr(shell, "magics_manager", py::none());
    if (magics_manager.is_none()) return;
    py::object script_magics =
        magics_manager.attr(names().registry).attr(names().get)("ScriptMagics", py::none());
    if (script_magics.is_none()) return;
    script_magics.attr(names().kill_bg_processes)();
    py::module_::import("atexit").attr(names().unregister)(
        script_magics.attr(names().kill_bg_processes));

    // Newer IPython ends the loop itself on request; its finaliser for the
    // loop holds the loop's thread, which holds the shell's excepthook, until
    // it has run.
    if (py::hasattr(script_magics, "stop_event_loop")) {
        script_magics.attr(names().stop_event_loop)();
        return;
    }
    py::object loop = py::getattr(script_magics, "event_loop", py::none());
    if (loop.is_none() || tarvel::truthy(loop.attr(names().is_closed)())) return;
    py::object run_forever = loop.attr(names().run_forever);
    py::object loop_thread = py::none();
    for (py::handle thread : py::module_::import("threading").attr(names().enumerate)()) {
        if (py::getattr(thread, "_target", py::none()).equal(run_forever)) {
            loop_thread = py::reinterpret_borrow<py::object>(thread);
            break;
        }
    }
    if (loop_thread.is_none()) {
        if (!tarvel::truthy(loop.attr(names().is_running)())) loop.attr(names().close)();
    } else {
        loop.attr(names().call_soon_threadsafe)(loop.attr(names().stop));
        loop_thread.attr(names().join)(kScriptLoopJoinSeconds);
        // A loop still busy past the bound is left running rather than
        // closed under its thread.
        if (!tarvel::truthy(loop_thread.attr(names().is_alive)())) loop.attr(names().close)();
    }
    script_magics.attr(names().event_loop) = py::none();
}

// IPythonKernel takes its shell from ZMQInteractiveShell.instance(), so the
// shell outlives the kernel as the process-wide singleton: get_ipython()
// would go on returning a shell whose sockets are closed, an executor would
// run its next component there instead of opening a new host, and a new
// host would get the old shell back, still tied to the old kernel.  The
// shell also replaced sys.modules["__main__"] with its own namespace module
// (so pickles that name __main__ stop resolving) and registered itself with
// atexit, which keeps it alive until the process ends.  A host therefore
// ends the life of the shell that its kernel created and gives the process
// back without a shell.
void release_shell(py::handle shell) {
    // Of what IPython does for a shell at exit, only the history session is
    // closed here; its namespace reset ends in a full garbage collection,
    // which would cost every run in a large worker, while an unreachable
    // shell is collected anyway.  The history writer, where there is one, is
    // a thread of its own that only its manager's finaliser would stop.
    py::object history = py::getattr(shell, "history_manager", py::none());
    if (!history.is_none()) {
        py::object writer = py::getattr(history, "save_thread", py::none());
        if (!writer.is_none()) writer.attr(names().stop)();
        history.attr(names().end_session)();
    }
    py::module_::import("atexit").attr(names().unregister)(shell.attr(names().atexit_operations));
    end_script_magics(shell);
    // Puts back sys.modules["__main__"] and the sys hooks saved at creation.
    shell.attr(names().cleanup)();

    // Clears the singleton on ZMQInteractiveShell and every base class.
    if (py::getattr(state().ns["InteractiveShell"], "_instance", py::none()).is(shell))
        py::type::of(shell).attr(names().clear_instance)();
}

}  // namespace

PYBIND11_MODULE(kernel, m) {
    tarvel::warn_on_interpreter_mismatch("tarvel_core.executors.ipython_kernel.kernel");
    tarvel::import_into(m, "functools", {"partial"});
    tarvel::import_into(m, "typing", {"Any", "Optional"});
    tarvel::import_module_into(m, "zmq");
    tarvel::import_into(m, "ipykernel", {"eventloops"});
    tarvel::import_into(m, "ipykernel.control", {"ControlThread"});
    tarvel::import_into(m, "ipykernel.iostream", {"BackgroundSocket", "IOPubThread"});
    tarvel::import_into(m, "ipykernel.ipkernel", {"IPythonKernel"});
    tarvel::import_into(m, "ipykernel.zmqshell", {"ZMQInteractiveShell"});
    tarvel::import_into(m, "IPython.core.error", {"UsageError"});
    tarvel::import_into(m, "IPython.core.interactiveshell", {"InteractiveShell"});
    tarvel::import_into(m, "jupyter_client.session", {"Session"});
    tarvel::import_into(m, "zmq.eventloop.zmqstream", {"ZMQStream"});
    module_state.make([&m] { return State{tarvel::ModuleNames(m), Names{}}; });

    m.attr("_enable_gui") = tarvel::function(
        &enable_gui, py::name("_enable_gui"), py::scope(m), py::arg("ipython_shell"), py::arg("gui"),
        py::arg("kernel"), "Override InteractiveShell.enable_gui() method.");

    py::object cls = tarvel::new_class(m, "TarvelIPythonKernel", py::tuple(), "IPython Kernel.");
    tarvel::def_method(cls, "__init__", &host_init);
    tarvel::def_property(cls, "ipykernel", &host_ipykernel, "IPythonKernel.");
    tarvel::def_property(cls, "ipython_shell", &host_ipython_shell, "ZMQInteractiveShell");
    tarvel::def_method(cls, "open", &host_open, py::arg("bind_display_sub_port") = py::none(),
                       "Create IPythonKernel.");
    tarvel::def_method(cls, "close", &host_close, "Close sockets and context.");
    tarvel::def_method(cls, "_send_run_end", &host_send_run_end, py::arg("component_id"),
                       "Send the end of a component's run behind all the shell published.");
    tarvel::set_doc(cls, "__init__", "A kernel host that is not open yet.");
}
