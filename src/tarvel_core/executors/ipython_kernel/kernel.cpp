// An IPython kernel hosted inside a process that has no shell of its own (a
// pool worker, a Celery worker), so that component cells run in a real
// ZMQInteractiveShell and what they display leaves through a PUB socket that
// connects to a display subscriber's loopback port.
//
// The kernel is built but never started: no connection file is written, the
// ROUTER sockets only exist because IPythonKernel insists on them, and cells
// run through the shell's run_cell on the caller's thread.
#include "tarvel/pyhelpers.hpp"

namespace py = pybind11;

namespace {

constexpr int kLingerMs = 1000;
constexpr const char *kLoopback = "tcp://127.0.0.1";

// Every field of a host, in the order the constructor clears them.
constexpr const char *kFields[] = {
    "_zmq_ctx",       "_shell_socket",  "_stdin_socket",   "_control_socket", "_debugpy_socket",
    "_debugsh_socket", "_pub",           "_iopub_socket",   "_control_thread", "_iopub_thread",
    "_shell_stream",  "_control_stream", "_debugpy_stream", "_ipykernel"};

// Selects matplotlib's inline back end for figures drawn in the hosted shell.
constexpr const char *kInlinePlottingCell =
    "import matplotlib; matplotlib.rcParams['backend'] = "
    "'module://matplotlib_inline.backend_inline';";

// The module's own namespace: names are looked up there at call time, as a
// Python module's globals would be.
struct Globals {
    py::dict ns;
    py::object operator[](const char *name) const { return ns[name]; }
};

py::object new_socket(py::handle ctx, py::handle zmq, const char *type) {
    return ctx.attr("socket")(zmq.attr(type));
}

// A ROUTER socket on a random loopback port.  The field is filled before the
// socket is configured, so that a bind that fails leaves the socket where
// close() finds and closes it.
void open_router(py::handle self, const char *field, py::handle ctx, py::handle zmq) {
    py::object socket = new_socket(ctx, zmq, "ROUTER");
    self.attr(field) = socket;
    socket.attr("linger") = kLingerMs;
    // Older libzmq builds lack the option; a client that reconnects under the
    // same identity then keeps failing instead of taking its route over.
    if (py::hasattr(zmq, "ROUTER_HANDOVER")) socket.attr("router_handover") = 1;
    socket.attr("bind_to_random_port")(py::arg("addr") = kLoopback);
}

// A socket of `type` with the host's linger, stored in `field`.
py::object open_socket(py::handle self, const char *field, py::handle ctx, py::handle zmq,
                       const char *type) {
    py::object socket = new_socket(ctx, zmq, type);
    self.attr(field) = socket;
    socket.attr("linger") = kLingerMs;
    return socket;
}

void require_open(py::handle self) {
    if (self.attr("_ipykernel").is_none()) tarvel::raise_bare(PyExc_ValueError);
}

// Wait for what a newer ipykernel may hand back from do_shutdown instead of
// a reply dict.  A private loop keeps the thread's current event loop (the
// one the shell stream sits on) untouched.
void await_if_needed(py::object result) {
    if (!py::module_::import("inspect").attr("isawaitable")(result).cast<bool>()) return;
    tarvel::closing(py::module_::import("asyncio").attr("new_event_loop")(),
                    [&result](py::handle loop) { loop.attr("run_until_complete")(result); });
}

// The IOPub thread registers its stop() with atexit and never takes it back,
// which pins every closed host's thread object until the process ends.  Its
// event-pipe clean-up task is cancelled after the loop has stopped and so is
// never finished; asyncio would report it as "destroyed but pending" when the
// object goes.  The thread has ended here, so neither matters any more.
void forget_iopub_thread(py::handle iopub_thread) {
    py::module_::import("atexit").attr("unregister")(iopub_thread.attr("stop"));
    py::object task = py::getattr(iopub_thread, "_event_pipe_gc_task", py::none());
    if (!task.is_none() && !task.attr("done")().cast<bool>() &&
        py::hasattr(task, "_log_destroy_pending"))
        task.attr("_log_destroy_pending") = false;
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
// back without a shell.  A shell the kernel did not create (a second host in
// a process whose shell belongs to the first one) is left alone.
void release_shell(const Globals &g, py::handle kernel) {
    py::object shell = py::getattr(kernel, "shell", py::none());
    if (shell.is_none() || !py::getattr(shell, "kernel", py::none()).is(kernel)) return;

    // Of what IPython does for a shell at exit, only the history session is
    // closed here; its namespace reset ends in a full garbage collection,
    // which would cost every run in a large worker, while an unreachable
    // shell is collected anyway.  The history writer is a thread of its own
    // that only its manager's finaliser would stop.
    py::object history = py::getattr(shell, "history_manager", py::none());
    if (!history.is_none()) {
        py::object writer = py::getattr(history, "save_thread", py::none());
        if (!writer.is_none()) writer.attr("stop")();
        history.attr("end_session")();
    }
    py::object atexit = py::module_::import("atexit");
    atexit.attr("unregister")(shell.attr("atexit_operations"));
    // The %%script magics register their own exit hook, which would keep the
    // shell alive through them; their background processes end with it.
    py::object magics_manager = py::getattr(shell, "magics_manager", py::none());
    if (!magics_manager.is_none()) {
        py::object script_magics =
            magics_manager.attr("registry").attr("get")("ScriptMagics", py::none());
        if (!script_magics.is_none()) {
            script_magics.attr("kill_bg_processes")();
            atexit.attr("unregister")(script_magics.attr("kill_bg_processes"));
        }
    }
    // Puts back sys.modules["__main__"] and the sys hooks saved at creation.
    shell.attr("cleanup")();

    // Clears the singleton on ZMQInteractiveShell and every base class.
    if (py::getattr(g["InteractiveShell"], "_instance", py::none()).is(shell))
        py::type::of(shell).attr("clear_instance")();
}

}  // namespace

PYBIND11_MODULE(kernel, m) {
    // Docstrings read as written, without pybind11's signature line.
    py::options options;
    options.disable_function_signatures();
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

    const Globals g{m.attr("__dict__")};

    // The shell's event-loop switch.  ipykernel's enable_gui refuses unknown
    // names with ValueError; IPython's %gui magic reports UsageError.
    m.def(
        "_enable_gui",
        [g](py::object ipython_shell, py::object gui, py::object kernel) {
            try {
                g["eventloops"].attr("enable_gui")(py::arg("gui") = gui,
                                                   py::arg("kernel") = kernel);
                ipython_shell.attr("active_eventloop") = gui;
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_ValueError)) throw;
                // format(error, ""): the error's text, as "{}" would show it.
                PyObject *formatted = PyObject_Format(e.value().ptr(), py::str("").ptr());
                if (!formatted) throw py::error_already_set();
                std::string text = py::reinterpret_steal<py::str>(formatted);
                py::raise_from(e, g["UsageError"].ptr(), text.c_str());
                throw py::error_already_set();
            }
        },
        py::arg("ipython_shell"), py::arg("gui"), py::arg("kernel"),
        "Override InteractiveShell.enable_gui() method.");

    py::object cls = tarvel::new_class(m, "TarvelIPythonKernel", py::tuple(), "IPython Kernel.");

    tarvel::def_method(cls, "__init__", [](py::object self) {
        for (const char *field : kFields) self.attr(field) = py::none();
    });

    tarvel::def_property(
        cls, "ipykernel",
        [](py::object self) {
            require_open(self);
            return self.attr("_ipykernel");
        },
        "IPythonKernel.");

    tarvel::def_property(
        cls, "ipython_shell",
        [](py::object self) {
            require_open(self);
            return self.attr("_ipykernel").attr("shell");
        },
        "ZMQInteractiveShell");

    tarvel::def_method(
        cls, "open",
        [g](py::object self, py::object bind_display_sub_port) {
            tarvel::require_int(bind_display_sub_port, "bind_display_sub_port", true);
            if (!self.attr("_ipykernel").is_none()) tarvel::raise_bare(PyExc_RuntimeError);

            py::object zmq = g["zmq"];
            py::object session = g["Session"]();
            py::object ctx = zmq.attr("Context")();
            self.attr("_zmq_ctx") = ctx;

            open_router(self, "_shell_socket", ctx, zmq);
            // No loop given: the stream sits on the calling thread's loop,
            // which never runs, since the kernel is never started.
            self.attr("_shell_stream") = g["ZMQStream"](self.attr("_shell_socket"));
            open_router(self, "_stdin_socket", ctx, zmq);

            py::object control_thread = g["ControlThread"](py::arg("daemon") = true);
            self.attr("_control_thread") = control_thread;
            control_thread.attr("start")();
            py::object control_loop = control_thread.attr("io_loop");

            open_router(self, "_control_socket", ctx, zmq);
            self.attr("_control_stream") =
                g["ZMQStream"](self.attr("_control_socket"), control_loop);

            py::object debugpy_socket = open_socket(self, "_debugpy_socket", ctx, zmq, "STREAM");
            py::object debugsh_socket = open_socket(self, "_debugsh_socket", ctx, zmq, "DEALER");
            py::object shell_socket = self.attr("_shell_socket");
            py::object last_endpoint = zmq.attr("LAST_ENDPOINT");
            if (py::bool_(shell_socket.attr("getsockopt")(last_endpoint)))
                debugsh_socket.attr("connect")(shell_socket.attr("getsockopt")(last_endpoint));
            self.attr("_debugpy_stream") = g["ZMQStream"](debugpy_socket, control_loop);

            // The display channel: the subscriber owns the port, so the
            // publisher only ever connects to it.
            py::object pub = open_socket(self, "_pub", ctx, zmq, "PUB");
            if (!bind_display_sub_port.is_none())
                pub.attr("connect")(std::string(kLoopback) + ":" +
                                    std::string(py::str(bind_display_sub_port)));

            py::object iopub_thread = g["IOPubThread"](py::arg("socket") = pub);
            self.attr("_iopub_thread") = iopub_thread;
            iopub_thread.attr("start")();
            self.attr("_iopub_socket") = g["BackgroundSocket"](py::arg("io_thread") = iopub_thread);

            py::object kernel = g["IPythonKernel"](
                py::arg("control_stream") = self.attr("_control_stream"),
                py::arg("control_thread") = control_thread,
                py::arg("debug_shell_socket") = debugsh_socket,
                py::arg("debugpy_stream") = self.attr("_debugpy_stream"),
                py::arg("iopub_socket") = self.attr("_iopub_socket"),
                py::arg("iopub_thread") = iopub_thread, py::arg("session") = session,
                py::arg("shell_stream") = self.attr("_shell_stream"),
                py::arg("stdin_socket") = self.attr("_stdin_socket"));
            self.attr("_ipykernel") = kernel;

            py::object shell = kernel.attr("shell");
            shell.attr("enable_gui") =
                g["partial"](g["_enable_gui"], shell, py::arg("kernel") = kernel);

            // Whether matplotlib is there or not, the host is usable: the
            // cell's outcome is not looked at.
            shell.attr("run_cell")(py::arg("raw_cell") = kInlinePlottingCell,
                                   py::arg("store_history") = false);
        },
        py::arg("bind_display_sub_port") = py::none(), "Create IPythonKernel.");

    tarvel::def_method(
        cls, "close",
        [g](py::object self) {
            // Streams run on event loops, so they go before the loops' threads.
            for (const char *field : {"_debugpy_stream", "_control_stream", "_shell_stream"}) {
                py::object stream = self.attr(field);
                if (!stream.is_none() && !stream.attr("closed")().cast<bool>())
                    stream.attr("close")();
            }
            // Stopping the IOPub thread also closes the PUB socket it owns.
            py::object iopub_thread = self.attr("_iopub_thread");
            if (!iopub_thread.is_none()) {
                iopub_thread.attr("stop")();
                iopub_thread.attr("close")();
                forget_iopub_thread(iopub_thread);
            }
            py::object control_thread = self.attr("_control_thread");
            if (!control_thread.is_none() && control_thread.attr("is_alive")().cast<bool>()) {
                control_thread.attr("stop")();
                control_thread.attr("join")();
            }
            for (const char *field : {"_debugpy_socket", "_debugsh_socket", "_control_socket",
                                      "_stdin_socket", "_shell_socket"}) {
                py::object socket = self.attr(field);
                if (!socket.is_none() && !socket.attr("closed").cast<bool>())
                    socket.attr("close")();
            }
            py::object ctx = self.attr("_zmq_ctx");
            if (!ctx.is_none()) ctx.attr("term")();

            py::object kernel = self.attr("_ipykernel");
            if (!kernel.is_none()) {
                await_if_needed(kernel.attr("do_shutdown")(py::arg("restart") = false));
                release_shell(g, kernel);
            }
            self.attr("_ipykernel") = py::none();
        },
        "Close sockets and context.");
}
