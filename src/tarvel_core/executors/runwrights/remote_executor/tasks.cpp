// The tasks a remote Celery worker runs for a component.
//
// The ping task answers a fixed pair, so a client learns that a worker is
// listening.  The execute task hands the pickled request to the local
// executor and answers its pickled response; any ordinary exception of that
// run comes back as a pickled error response instead, because the caller
// learns of a remote failure only from what the task answers.  Interrupts
// and exits are the worker's business and pass straight through.
//
// Which application registers the tasks, and under which names, is decided
// by whoever runs the worker; these classes only carry the behaviour.
#include "tarvel/exit.hpp"  // first of all: it replaces Python's reference releases

#include "tarvel/capi.hpp"
#include "tarvel/pyhelpers.hpp"
#include "tarvel/state.hpp"

#include <frameobject.h>

#include <utility>

namespace py = pybind11;

namespace {

constexpr const char *kPingText = "Connection succesful.";
constexpr const char *kSourceName = "tarvel_core/executors/runwrights/remote_executor/tasks.cpp";

// What every call needs, built once at load.
struct Env {
    tarvel::ModuleNames ns;
    py::object ping_reply;      // (True, "Connection succesful."), one object for all calls
    py::object run_signature;   // the execute task's parameters, bound like a Python def
    py::object run_code;        // the code object naming `run` in tracebacks
};

PYBIND11_CONSTINIT tarvel::ModuleState<Env> module_state;

// ------------------------------------------------------------------ ping

py::object ping(const Env &env) { return env.ping_reply; }

// ----------------------------------------------------------------- execute

py::object execute_run_signature() {
    py::object inspect = py::module_::import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::object kind = Parameter.attr("POSITIONAL_OR_KEYWORD");
    auto param = [&](const char *name, py::object default_value = py::object()) {
        if (!default_value) return Parameter(name, kind);
        return Parameter(name, kind, py::arg("default") = default_value);
    };
    py::list params;
    params.append(param("identifier"));
    params.append(param("name"));
    params.append(param("request"));
    params.append(param("display_sub_port", py::none()));
    params.append(param("send_to_front", py::bool_(true)));
    params.append(param("verbose", py::bool_(false)));
    return inspect.attr("Signature")(params);
}

// The exception, with the task's own `run` as its outermost frame, as a
// `run` written in Python would show it: the executor is C++ too, so without
// this an error raised inside it has no stack at all.
py::object with_run_frame(const Env &env, py::handle exc) {
    py::object frame = tarvel::steal(reinterpret_cast<PyObject *>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(env.run_code.ptr()),
                    env.ns.ns.ptr(), nullptr)));
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr()))), Py_NewRef(exc.ptr()),
                  PyException_GetTraceback(exc.ptr()));
    PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame.ptr()));
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    auto own = [](PyObject *p) { return py::reinterpret_steal<py::object>(p); };
    py::object owned_type = own(type), owned_value = own(value), owned_trace = own(trace);
    PyException_SetTraceback(value, trace ? trace : Py_None);
    return owned_value;
}

// The standard traceback text of the exception, as `traceback.format_exc`
// gives it while the exception is handled.
py::str format_exception(const Env &env, py::handle exc) {
    py::object trace = py::reinterpret_steal<py::object>(PyException_GetTraceback(exc.ptr()));
    py::object lines = env.ns["traceback"].attr("format_exception")(
        py::handle(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr()))), exc,
        trace ? trace : py::none());
    return py::str("").attr("join")(lines);
}

py::bytes error_response(const Env &env, const py::str &formatted) {
    py::object exception_msg = formatted.attr("split")("\n");
    py::object cache = env.ns["TarvelCacheModel"](py::arg("exception_msg") = exception_msg);
    py::object response = env.ns["TarvelExecutionResponseModel"](
        py::arg("status") = env.ns["HTTPStatus"].attr("INTERNAL_SERVER_ERROR"),
        py::arg("result") = cache, py::arg("message") = formatted);
    py::object serialised = env.ns["cloudpickle"].attr("dumps")(response);
    return py::reinterpret_borrow<py::bytes>(serialised);
}

py::object run_in_executor(const Env &env, const py::dict &arguments) {
    py::object runwright = env.ns["TarvelRunwright"](
        py::arg("identifier") = arguments["identifier"], py::arg("name") = arguments["name"]);
    py::object response = runwright.attr("execute_with_serialized")(
        py::arg("request") = arguments["request"],
        py::arg("display_sub_port") = arguments["display_sub_port"],
        py::arg("send_to_front") = arguments["send_to_front"],
        py::arg("verbose") = arguments["verbose"]);
    tarvel::require_exact_value(response, &PyBytes_Type, "the serialized response", false);
    return response;
}

py::object execute(const Env &env, py::args args, py::kwargs kwargs) {
    py::object bound = env.run_signature.attr("bind")(*args, **kwargs);
    bound.attr("apply_defaults")();
    py::dict arguments = py::dict(bound.attr("arguments"));
    tarvel::require_str(arguments["identifier"], "identifier");
    tarvel::require_str(arguments["name"], "name");
    tarvel::require_bytes(arguments["request"], "request");
    tarvel::require_int(arguments["display_sub_port"], "display_sub_port", true);

    // A check of ours that failed counts as the Python error it stands for.
    // The failure is answered outside its handler (see tarvel::Failure): a
    // worker's thread may be one the interpreter ends at exit.
    py::object response;
    tarvel::Failure failed = tarvel::Failure::of(
        [&] { tarvel::as_python_error([&] { response = run_in_executor(env, arguments); }); });
    if (!failed) return response;
    if (!failed.matches(PyExc_Exception)) failed.rethrow();
    return error_response(env, format_exception(env, with_run_frame(env, failed.value())));
}

}  // namespace

PYBIND11_MODULE(tasks, m) {
    tarvel::warn_on_interpreter_mismatch("tarvel_core.executors.runwrights.remote_executor.tasks");

    tarvel::import_module_into(m, "traceback");
    tarvel::import_into(m, "http", {"HTTPStatus"});
    tarvel::import_into(m, "typing", {"Optional", "Tuple"});
    tarvel::import_module_into(m, "cloudpickle");
    tarvel::import_into(m, "celery", {"Task"});
    tarvel::import_into(m, "tarvel_core.misc.models",
                        {"TarvelCacheModel", "TarvelExecutionResponseModel"});
    tarvel::import_into(m, "tarvel_core.executors.runwrights.local_executor", {"TarvelRunwright"});

    // The module state, which the methods reach through this pointer.
    const Env *env = &module_state.make([&] {
        Env made;
        made.ns = tarvel::ModuleNames(m);
        made.ping_reply = py::make_tuple(true, kPingText);
        made.run_signature = execute_run_signature();
        made.run_code = tarvel::steal(reinterpret_cast<PyObject *>(
            PyCode_NewEmpty(kSourceName, "run", __LINE__)));
        return made;
    });

    py::object ping_task = tarvel::new_class(m, "TarvelRemotePingTask",
                                             py::make_tuple(m.attr("Task")), "Remote ping task.");
    tarvel::def_method(
        ping_task, "run", [env](py::object /*self*/) { return ping(*env); },
        py::doc("Ping to remote workers."));

    py::object execute_task = tarvel::new_class(
        m, "TarvelRemoteComponentExecuteTask", py::make_tuple(m.attr("Task")),
        "Remote execution task.");
    tarvel::def_method(
        execute_task, "run",
        [env](py::object /*self*/, py::args args, py::kwargs kwargs) {
            return execute(*env, std::move(args), std::move(kwargs));
        },
        py::doc("The body of the task executed by workers."));
    // It takes its arguments as given (Celery passes them either way) and
    // binds them itself, so help() and inspect are told its parameters.
    py::object Parameter = py::module_::import("inspect").attr("Parameter");
    py::list with_self;
    with_self.append(Parameter("self", Parameter.attr("POSITIONAL_OR_KEYWORD")));
    for (py::handle p : env->run_signature.attr("parameters").attr("values")()) with_self.append(p);
    execute_task.attr("__dict__")["run"].attr("__signature__") =
        env->run_signature.attr("replace")(py::arg("parameters") = with_self);
}
