// The local component executor.
//
// A component's cell runs in the IPython shell of this process, or, in a
// process without one (a pool worker, a Celery worker), in the shell of a
// kernel host opened for that run alone.  The shell's namespace belongs to
// whoever owns the shell, so a run saves it, strips it down to the shell's
// housekeeping names, builds the component's own namespace in it, runs the
// cell under output capture, harvests what the cell left behind and puts the
// owner's namespace back before it answers.  A failing cell is an answer
// (status 500 with the traceback lines), never an exception.
//
// The capture manager is reached only through cell text run in the shell, so
// that capture is installed from the shell's own namespace, exactly as user
// code would do it.
#include "tarvel/pyhelpers.hpp"

#include <cstdarg>
#include <memory>
#include <string>
#include <utility>

namespace py = pybind11;

namespace {

// The shell's own housekeeping names; a run never removes them.
constexpr const char *kKeepList[] = {
    "__name__", "__doc__", "__package__", "__loader__", "__spec__", "__builtin__",
    "__builtins__", "__annotations__", "_ih", "_oh", "_dh", "In", "Out", "get_ipython",
    "exit", "quit", "open"};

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

// What every run needs from the module.  Imported names are looked up in the
// module's namespace at each use, so whatever is bound there is what runs.
struct Env {
    py::dict ns;
    py::object keep;  // frozenset of kKeepList

    py::object get(const char *name) const { return ns[name]; }
};
using EnvPtr = std::shared_ptr<Env>;

// PyUnicode_FromFormat, with its failure raised.
py::str format(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    PyObject *text = PyUnicode_FromFormatV(fmt, args);
    va_end(args);
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

using tarvel::truthy;

bool is_instance(py::handle obj, py::handle type) {
    int r = PyObject_IsInstance(obj.ptr(), type.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool is_kept(const Env &env, py::handle name) { return contains(env.keep, name); }

// The shell's history names: underscores followed by any run of 'i' and
// digits (_, __, _i, _ii2, _7).  Plain ASCII names are decided here; any other
// key goes to the regular expression itself, which also gives non-text keys
// the error the namespace would give.
bool is_history_name(const Env &env, py::handle name) {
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
    return !env.get("re").attr("match")(kHistoryName, name).is_none();
}

// pop(name, None) on the shell's namespace.
py::object ns_pop(py::handle user_ns, const char *name) {
    if (PyDict_CheckExact(user_ns.ptr())) {
        PyObject *value = PyDict_GetItemString(user_ns.ptr(), name);
        if (!value) return py::none();
        py::object kept = py::reinterpret_borrow<py::object>(value);
        if (PyDict_DelItemString(user_ns.ptr(), name) < 0) throw py::error_already_set();
        return kept;
    }
    return user_ns.attr("pop")(name, py::none());
}

// Remove every name of the namespace that is not on the keep-list.  `names`
// is a snapshot of the namespace taken by the caller.  For a plain dict the
// kept entries are put back after a clear: same entries, same order as
// popping the others one by one, without leaving a table full of holes.
void strip_namespace(const Env &env, py::handle user_ns, py::handle names) {
    if (PyDict_CheckExact(user_ns.ptr()) && PyDict_CheckExact(names.ptr())) {
        py::list kept;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(names.ptr(), &pos, &key, &value)) {
            if (is_kept(env, key)) kept.append(py::make_tuple(py::handle(key), py::handle(value)));
        }
        PyDict_Clear(user_ns.ptr());
        for (py::handle item : kept) {
            if (PyDict_SetItem(user_ns.ptr(), PyTuple_GET_ITEM(item.ptr(), 0),
                               PyTuple_GET_ITEM(item.ptr(), 1)) < 0)
                throw py::error_already_set();
        }
        return;
    }
    py::object pop = user_ns.attr("pop");
    for (py::handle name : names) {
        if (!is_kept(env, name)) pop(name);
    }
}

py::object shallow_copy(py::handle mapping) {
    if (PyDict_CheckExact(mapping.ptr()))
        return py::reinterpret_steal<py::object>(PyDict_Copy(mapping.ptr()));
    return mapping.attr("copy")();
}

// A request map: the request's attribute, a new empty map when it is None.
py::dict request_map(py::handle request, const char *field) {
    py::object value = request.attr(field);
    if (value.is_none()) return py::dict();
    std::string what = std::string("request.") + field;
    tarvel::require_exact_value(value, &PyDict_Type, what.c_str(), true);
    return py::reinterpret_borrow<py::dict>(value);
}

// ---------------------------------------------------------------- one run

class Run {
public:
    Run(EnvPtr env, py::object self, py::object send_to_front, py::object verbose)
        : env_(std::move(env)), self_(std::move(self)),
          send_to_front_(std::move(send_to_front)), verbose_(std::move(verbose)) {}

    py::object answer(py::object request, py::object display_sub_port);

private:
    // Steps of the run, in the order they happen.
    void find_shell(py::object display_sub_port);
    void save_namespace();
    py::object run_cell(py::handle code) {
        return shell_.attr("run_cell")(code, py::arg("store_history") = false);
    }
    py::str replay_cell(const py::dict &module_statements) const;
    py::str setup_cell() const;
    py::object harvest(py::handle cell_code, const py::dict &module_statements,
                       const py::dict &parameters, const py::dict &credentials,
                       const py::dict &non_module_locals, py::object last_output);
    void restore_namespace();
    void close_kernel();
    py::object failure(py::handle shell_result, bool cell_failed);
    py::object traceback_lines(py::handle shell_result);
    void log_failure(py::handle lines);
    // When one of the run's own steps raises: put the owner's namespace
    // back, remove capture and close a private host, then let it go on.
    void abandon() noexcept;

    EnvPtr env_;
    py::object self_, send_to_front_, verbose_;
    py::object shell_;
    py::object kernel_ = py::none();
    py::object saved_;         // the owner's namespace; empty handle once restored
    py::object saved_hidden_;  // the shell's register of names hidden from %who
    bool capture_installed_ = false;
};

py::object Run::answer(py::object request, py::object display_sub_port) {
    const Env &env = *env_;
    py::object cell_code = request.attr("cell_code");
    tarvel::require_exact_value(cell_code, &PyUnicode_Type, "request.cell_code", true);
    py::dict module_statements = request_map(request, "module_statements");
    py::dict non_module_inputs = request_map(request, "non_module_inputs");
    py::dict parameters = request_map(request, "parameters");
    py::dict credentials = request_map(request, "credentials");

    // Credentials win over parameters, parameters over inputs.
    py::dict non_module_locals;
    for (const py::dict &source : {non_module_inputs, parameters, credentials}) {
        if (PyDict_Update(non_module_locals.ptr(), source.ptr()) < 0)
            throw py::error_already_set();
    }

    try {
        find_shell(std::move(display_sub_port));
        save_namespace();

        py::object shell_result = shell_.attr("run_cell")(
            py::arg("raw_cell") = replay_cell(module_statements), py::arg("store_history") = false);
        if (!truthy(shell_result.attr("success"))) return failure(shell_result, false);

        shell_.attr("push")(non_module_locals);

        shell_result = run_cell(setup_cell());
        if (!truthy(shell_result.attr("success"))) return failure(shell_result, false);
        capture_installed_ = true;

        py::object formatted_cell_code = env.get("format_code")(cell_code);
        tarvel::require_exact_value(formatted_cell_code, &PyUnicode_Type,
                                    "format_code() result", true);
        shell_result = run_cell(formatted_cell_code);
        if (!truthy(shell_result.attr("success"))) return failure(shell_result, true);
        py::object last_output = shell_result.attr("result");

        capture_installed_ = false;
        shell_result = run_cell(py::str(kTearDownCell));
        if (!truthy(shell_result.attr("success"))) return failure(shell_result, false);

        py::object cache = harvest(cell_code, module_statements, parameters, credentials,
                                   non_module_locals, std::move(last_output));
        restore_namespace();
        close_kernel();
        return env.get("TarvelExecutionResponseModel")(
            py::arg("status") = env.get("HTTPStatus").attr("OK"), py::arg("result") = cache,
            py::arg("message") = py::none());
    } catch (...) {
        abandon();
        throw;
    }
}

void Run::find_shell(py::object display_sub_port) {
    shell_ = env_->get("get_ipython")();
    if (!shell_.is_none()) return;
    kernel_ = env_->get("TarvelIPythonKernel")();
    kernel_.attr("open")(py::arg("bind_display_sub_port") = display_sub_port);
    shell_ = kernel_.attr("ipython_shell");
}

void Run::save_namespace() {
    py::object user_ns = shell_.attr("user_ns");
    saved_ = shallow_copy(user_ns);
    // push() unhides every name it binds; the owner's %who must look as before.
    py::object hidden = py::getattr(shell_, "user_ns_hidden", py::none());
    if (PyDict_CheckExact(hidden.ptr())) saved_hidden_ = shallow_copy(hidden);
    strip_namespace(*env_, user_ns, saved_);
}

// The parents' module statements: "name = statement" binds a variable, a
// dotted path's statement runs bare (it only loads the submodule).
py::str Run::replay_cell(const py::dict &module_statements) const {
    py::list lines;
    py::str dot(".");
    for (auto item : module_statements) {
        py::handle name = item.first, statement = item.second;
        if (contains(name, dot))
            lines.append(py::str(statement));
        else
            lines.append(format("%S = %S", name.ptr(), statement.ptr()));
    }
    return py::str("\n").attr("join")(lines);
}

py::str Run::setup_cell() const {
    py::object id = self_.attr("_id");
    return format(
        "from tarvel_core.capture import TarvelCaptureManager\n"
        "_tarvel_capture_manager = TarvelCaptureManager(metadata={'component_id': %R})\n"
        "_tarvel_captured = []\n"
        "_tarvel_capture_manager.wrap_methods(outputs=_tarvel_captured, send_to_front=%S, "
        "verbose=%S)",
        id.ptr(), send_to_front_.ptr(), verbose_.ptr());
}

void Run::restore_namespace() {
    py::object user_ns = shell_.attr("user_ns");
    strip_namespace(*env_, user_ns, shallow_copy(user_ns));
    shell_.attr("push")(saved_);
    if (saved_hidden_) {
        py::object hidden = shell_.attr("user_ns_hidden");
        if (PyDict_CheckExact(hidden.ptr())) {
            PyDict_Clear(hidden.ptr());
            if (PyDict_Update(hidden.ptr(), saved_hidden_.ptr()) < 0)
                throw py::error_already_set();
        }
    }
    saved_ = py::object();
}

void Run::close_kernel() {
    if (kernel_.is_none()) return;
    py::object kernel = std::exchange(kernel_, py::none());
    kernel.attr("close")();
}

// ------------------------------------------------------------- harvest

py::object Run::harvest(py::handle cell_code, const py::dict &module_statements,
                        const py::dict &parameters, const py::dict &credentials,
                        const py::dict &non_module_locals, py::object last_output) {
    const Env &env = *env_;
    py::object user_ns = shell_.attr("user_ns");
    ns_pop(user_ns, "_tarvel_capture_manager");
    ns_pop(user_ns, "TarvelCaptureManager");
    py::object captured = ns_pop(user_ns, "_tarvel_captured");
    tarvel::require_exact_value(captured, &PyList_Type, "_tarvel_captured", true);

    // A snapshot first: the tests below may run Python code.
    py::object entries = PyDict_CheckExact(user_ns.ptr())
                             ? py::reinterpret_steal<py::object>(PyDict_Items(user_ns.ptr()))
                             : py::list(user_ns.attr("items")());
    if (!entries) throw py::error_already_set();
    py::dict outputs;
    for (py::handle entry : entries) {
        py::handle name = PyTuple_GET_ITEM(entry.ptr(), 0);
        if (is_kept(env, name) || is_history_name(env, name) || parameters.contains(name) ||
            credentials.contains(name))
            continue;
        outputs[name] = PyTuple_GET_ITEM(entry.ptr(), 1);
    }

    // isinstance tests, as inspect's ismodule, isclass and isfunction make them.
    py::handle module_type(reinterpret_cast<PyObject *>(&PyModule_Type));
    py::handle class_type(reinterpret_cast<PyObject *>(&PyType_Type));
    py::handle function_type(reinterpret_cast<PyObject *>(&PyFunction_Type));
    py::dict non_module_outputs, module_outputs;
    for (auto item : outputs) {
        if (is_instance(item.second, module_type))
            module_outputs[item.first] = item.second;
        else
            non_module_outputs[item.first] = item.second;
    }

    py::object converted = env.get("convert_modules_to_statements")(module_outputs);
    tarvel::require_exact_value(converted, &PyDict_Type,
                                "convert_modules_to_statements() result", true);

    // isort finds nothing in a cell that has no import, and no dotted path
    // in one without a dot: skip its scan there.
    bool may_hold_dotted_import =
        !PyUnicode_Check(cell_code.ptr()) ||
        (contains(cell_code, py::str("import")) && contains(cell_code, py::str(".")));
    if (may_hold_dotted_import) {
        py::object found = env.get("isort").attr("find_imports_in_code")(cell_code);
        for (py::handle import_obj : found) {
            if (truthy(import_obj.attr("alias")) || truthy(import_obj.attr("attribute")))
                continue;
            py::object spec = import_obj.attr("module");
            if (!contains(spec, py::str("."))) continue;
            tarvel::require_exact_value(spec, &PyUnicode_Type, "import module path", false);
            py::str last = spec.attr("rsplit")(".", 1)[py::int_(-1)];
            py::str statement =
                format("__import__(\"%U\", fromlist=[\"%U\"])", spec.ptr(), last.ptr());
            if (PyObject_SetItem(converted.ptr(), spec.ptr(), statement.ptr()) < 0)
                throw py::error_already_set();
        }
    }

    py::object summary = env.get("TarvelComponentOutputsSummaryModel")();
    py::object classes = summary.attr("classes"), functions = summary.attr("functions"),
               objects = summary.attr("objects"), modules = summary.attr("modules");
    for (auto item : non_module_outputs) {
        py::handle name = item.first, obj = item.second;
        // An input the cell left equal to what it received is not new.  The
        // comparison is the == operator, not identity, so a NaN never counts
        // as unchanged; a comparison that cannot answer skips the name.
        try {
            PyObject *found = PyDict_GetItemWithError(non_module_locals.ptr(), name.ptr());
            if (found) {
                py::object received = py::reinterpret_borrow<py::object>(found);
                py::object equal = py::reinterpret_steal<py::object>(
                    PyObject_RichCompare(obj.ptr(), received.ptr(), Py_EQ));
                if (!equal) throw py::error_already_set();
                if (truthy(equal)) continue;
            } else if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            continue;
        }
        py::handle target = objects;
        if (is_instance(obj, class_type))
            target = classes;
        else if (is_instance(obj, function_type))
            target = functions;
        target.attr("append")(name);
    }
    for (py::handle key : converted) {
        if (!module_statements.contains(key)) modules.attr("append")(key);
    }

    return env.get("TarvelCacheModel")(
        py::arg("module_statements") = converted, py::arg("non_module_outputs") = non_module_outputs,
        py::arg("last_output") = std::move(last_output), py::arg("captured") = captured,
        py::arg("outputs_summary") = summary);
}

// -------------------------------------------------------- failure exits

py::object Run::failure(py::handle shell_result, bool cell_failed) {
    const Env &env = *env_;
    py::object lines = py::getattr(shell_, "_last_traceback", py::none());
    tarvel::require_exact_value(lines, &PyList_Type, "ipython_shell._last_traceback", true);
    if (lines.is_none() || PyList_GET_SIZE(lines.ptr()) == 0) lines = traceback_lines(shell_result);

    if (cell_failed) {
        if (truthy(verbose_)) log_failure(lines);
        capture_installed_ = false;
        run_cell(py::str(kTearDownCell));
    }
    restore_namespace();
    py::object response = env.get("TarvelExecutionResponseModel")(
        py::arg("status") = env.get("HTTPStatus").attr("INTERNAL_SERVER_ERROR"),
        py::arg("result") = env.get("TarvelCacheModel")(py::arg("exception_msg") = lines),
        py::arg("message") = shell_.attr("InteractiveTB").attr("stb2text")(lines));
    close_kernel();
    return response;
}

// The shell kept no traceback lines: a terminal shell never stores them, and
// a kernel shell stores none after a UsageError.  Render the failed cell's
// exception the way the shell showed it, so the user still sees why.
py::object Run::traceback_lines(py::handle shell_result) {
    py::object exc = shell_result.attr("error_in_exec");
    bool raised_in_cell = !exc.is_none();
    if (!raised_in_cell) exc = shell_result.attr("error_before_exec");
    if (exc.is_none()) return py::list();
    py::object etype = py::type::of(exc);
    py::object tb = exc.attr("__traceback__");
    py::module_ traceback = py::module_::import("traceback");

    if (etype.is(py::module_::import("IPython.core.error").attr("UsageError"))) {
        py::list out;
        out.append(py::str("UsageError: {}").format(exc));
        return std::move(out);
    }
    if (PyObject_IsSubclass(etype.ptr(), PyExc_SyntaxError) == 1) {
        py::object frames = raised_in_cell ? traceback.attr("extract_tb")(tb) : py::list();
        return shell_.attr("SyntaxTB").attr("structured_traceback")(etype, exc, frames);
    }
    if (py::hasattr(exc, "_render_traceback_")) return exc.attr("_render_traceback_")();
    try {
        return shell_.attr("InteractiveTB").attr("structured_traceback")(etype, exc, tb);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return traceback.attr("format_exception")(exc);
    }
}

// Verbose runs also log the traceback, free of colour escapes, through the
// capture manager's logger while capture is still installed.
void Run::log_failure(py::handle lines) {
    py::object re = env_->get("re");
    py::object ansi_escape = re.attr("compile")(kAnsiEscape, re.attr("VERBOSE"));
    py::object log_txt = ansi_escape.attr("sub")(
        "", shell_.attr("InteractiveTB").attr("stb2text")(lines));
    tarvel::require_exact_value(log_txt, &PyUnicode_Type, "failure log text", true);
    shell_.attr("run_cell")(format("_tarvel_capture_manager.logger.info(%R)", log_txt.ptr()));
}

void Run::abandon() noexcept {
    // Each clean-up step is tried on its own; a failure there must not hide
    // the exception that is on its way to the caller.
    auto attempt = [](auto &&step) {
        try {
            step();
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("tarvel executor clean-up");
        } catch (...) {
        }
    };
    if (!shell_ || shell_.is_none()) {
        attempt([&] { close_kernel(); });
        return;
    }
    if (capture_installed_) {
        capture_installed_ = false;
        attempt([&] { run_cell(py::str(kTearDownCell)); });
    }
    if (saved_) attempt([&] { restore_namespace(); });
    attempt([&] { close_kernel(); });
}

// ------------------------------------------------ serialised execution

py::bytes execute_with_serialized(const EnvPtr &env, py::object self, py::object request,
                                  py::object display_sub_port, py::object send_to_front,
                                  py::object verbose) {
    tarvel::require_bytes(request, "request");
    tarvel::require_int(display_sub_port, "display_sub_port", true);
    py::object cloudpickle = env->get("cloudpickle");
    py::object dumps = cloudpickle.attr("dumps");
    py::object deserialized_request = cloudpickle.attr("loads")(request);
    py::object response = self.attr("execute")(
        py::arg("request") = deserialized_request, py::arg("display_sub_port") = display_sub_port,
        py::arg("send_to_front") = send_to_front, py::arg("verbose") = verbose);

    py::object status = env->get("HTTPStatus");
    if (!response.attr("status").equal(status.attr("OK"))) return dumps(response);

    // Only what can travel goes back; the cell's own objects that cannot be
    // pickled stay behind in the worker.
    auto serialisable = [&](py::handle obj) {
        try {
            dumps(obj);
            return true;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return false;
        }
    };
    py::object result = response.attr("result");
    py::object last_output = result.attr("last_output");
    if (!last_output.is_none() && !serialisable(last_output)) {
        response.attr("status") = status.attr("PARTIAL_CONTENT");
        response.attr("message") = "Warning";
        result.attr("last_output") = py::none();
    }

    py::object outputs = result.attr("non_module_outputs");
    py::list non_serializable_objs;
    for (py::handle entry : outputs.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
        if (!serialisable(pair[1])) non_serializable_objs.append(pair[0]);
    }
    if (!non_serializable_objs.empty()) {
        response.attr("status") = status.attr("PARTIAL_CONTENT");
        response.attr("message") =
            format("%sObjects %R in component '%S' cannot be serialized. %s", kWarningLead,
                   non_serializable_objs.ptr(), self.attr("_name").ptr(), kWarningTail);
        if (result.attr("captured").is_none()) result.attr("captured") = py::list();
        result.attr("captured").attr("append")(env->get("TarvelCapturedModel")(
            py::arg("type") = "stream", py::arg("name") = "stderr",
            py::arg("text") = response.attr("message")));
        py::object pop = result.attr("non_module_outputs").attr("pop");
        for (py::handle name : non_serializable_objs) pop(name);
    }
    return dumps(response);
}

}  // namespace

PYBIND11_MODULE(executor, m) {
    tarvel::warn_on_interpreter_mismatch("tarvel_core.executors.runwrights.local_executor.executor");
    tarvel::import_module_into(m, "inspect");
    tarvel::import_module_into(m, "re");
    tarvel::import_into(m, "http", {"HTTPStatus"});
    tarvel::import_into(m, "typing", {"Any", "Dict", "List", "Optional"});
    tarvel::import_module_into(m, "cloudpickle");
    tarvel::import_module_into(m, "isort");
    tarvel::import_into(m, "IPython", {"get_ipython"});
    tarvel::import_into(m, "IPython.core.interactiveshell", {"ExecutionResult", "InteractiveShell"});
    tarvel::import_into(m, "tarvel_core.common", {"format_code"});
    tarvel::import_into(m, "tarvel_core.misc.models",
                        {"TarvelCacheModel", "TarvelCapturedModel",
                         "TarvelComponentOutputsSummaryModel", "TarvelExecutionRequestModel",
                         "TarvelExecutionResponseModel"});
    tarvel::import_into(m, "tarvel_core.executors.ipython_kernel", {"TarvelIPythonKernel"});
    tarvel::import_into(m, "tarvel_core.executors.runwrights.utils",
                        {"convert_modules_to_statements"});

    auto env = std::make_shared<Env>();
    env->ns = m.attr("__dict__");
    py::list keep;
    for (const char *name : kKeepList) keep.append(py::str(name));
    env->keep = py::frozenset(keep);

    py::object cls = tarvel::new_class(m, "TarvelRunwright", py::tuple(),
                                       "Runs one component's cell in this process's IPython shell.");

    tarvel::def_method(
        cls, "__init__",
        [](py::object self, py::object identifier, py::object name) {
            tarvel::require_str(identifier, "identifier");
            tarvel::require_str(name, "name");
            self.attr("_id") = identifier;
            self.attr("_name") = name;
        },
        py::arg("identifier"), py::arg("name"));

    tarvel::def_method(
        cls, "execute",
        [env](py::object self, py::object request, py::object display_sub_port,
              py::object send_to_front, py::object verbose) {
            tarvel::require_int(display_sub_port, "display_sub_port", true);
            Run run(env, std::move(self), std::move(send_to_front), std::move(verbose));
            return run.answer(std::move(request), std::move(display_sub_port));
        },
        py::arg("request"), py::arg("display_sub_port") = py::none(),
        py::arg("send_to_front") = true, py::arg("verbose") = false,
        py::doc("Run the request's cell in the shell and answer with an execution response."));

    tarvel::def_method(
        cls, "execute_with_serialized",
        [env](py::object self, py::object request, py::object display_sub_port,
              py::object send_to_front, py::object verbose) {
            return execute_with_serialized(env, std::move(self), std::move(request),
                                           std::move(display_sub_port), std::move(send_to_front),
                                           std::move(verbose));
        },
        py::arg("request"), py::arg("display_sub_port") = py::none(),
        py::arg("send_to_front") = true, py::arg("verbose") = false,
        py::doc("Run a pickled request and answer with the pickled response."));
}
