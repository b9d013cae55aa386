/*
 * Implements the declarations of tarvel/pyhelpers.hpp: imports that bind names into a module, the
 * start-up check that also arms exit watching, exact-type argument checks, and the building of
 * classes, pydantic models and enums by calling a metaclass at import time. new_class is the
 * common path: it fills the namespace, calls the metaclass, lets adopt_members give method objects
 * their qualified names, then binds the class on the module, and new_model goes through it. sign
 * rewrites the docstring of a pybind11 function from its record's signature text, with
 * signature_parameters splitting that text and text_signature keeping only names and literal
 * defaults.
 */
#include "tarvel/exit.hpp"  // first of all: it replaces Python's reference releases

#include "tarvel/pyhelpers.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace tarvel {

// "from package import name" also finds a submodule that the package's
// initialiser does not import itself (from ipykernel import eventloops).
static py::object attr_or_submodule(py::module_ &source, const char *module, const char *name) {
    // An existing attribute wins; only otherwise is "module.name" imported, and a failed import
    // propagates as the ImportError.
    if (py::hasattr(source, name)) return source.attr(name);
    return py::module_::import((std::string(module) + "." + name).c_str());
}

py::object import_from(const char *module, const char *name) {
    py::module_ source = py::module_::import(module);
    return attr_or_submodule(source, module, name);
}

void import_into(py::module_ &m, const char *module,
                 std::initializer_list<const char *> names) {
    py::module_ source = py::module_::import(module);
    for (const char *name : names) m.attr(name) = attr_or_submodule(source, module, name);
}

py::module_ import_module_into(py::module_ &m, const char *module, const char *alias) {
    py::module_ mod = py::module_::import(module);
    // "import a.b" binds the top package "a"; an alias binds the module itself.
    if (alias) {
        m.attr(alias) = mod;
    } else {
        // Example: "os.path" with no alias binds m.os to the top package "os", while the function
        // still returns the os.path module.
        std::string dotted(module);
        auto dot = dotted.find('.');
        if (dot == std::string::npos)
            m.attr(module) = mod;
        else
            m.attr(dotted.substr(0, dot).c_str()) =
                py::module_::import(dotted.substr(0, dot).c_str());
    }
    return mod;
}

#ifdef TARVEL_EXIT_UNWINDS_THREADS
// The interpreter runs its atexit callbacks before it ends any thread.
static PyObject *exit_begins(PyObject *, PyObject *) {
    exit_detail::interpreter_running.store(false, std::memory_order_release);
    Py_RETURN_NONE;
}

static PyMethodDef exit_begins_def = {
    "tarvel_exit_begins", exit_begins, METH_NOARGS,
    "Makes reference releases ask the thread state from now on: the interpreter is ending."};

void watch_for_exit() {
    // A set flag means the atexit callback is already registered, so later modules calling this at
    // import do not register it again.
    if (exit_detail::interpreter_running.load(std::memory_order_acquire)) return;
    // The method definition is static because the function object keeps a pointer to it for its
    // whole life.
    py::object callback = steal(PyCFunction_New(&exit_begins_def, nullptr));
    py::module_::import("atexit").attr("register")(callback);
    exit_detail::interpreter_running.store(true, std::memory_order_release);
}
#endif

void warn_on_interpreter_mismatch(const char *module_name) {
    watch_for_exit();
    py::object info = py::module_::import("sys").attr("version_info");
    int major = info.attr("major").cast<int>();
    int minor = info.attr("minor").cast<int>();
    // Only major and minor are compared, so a different micro release gives no warning.
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return;
    std::string msg = std::string(module_name) + " was built for Python " +
                      std::to_string(PY_MAJOR_VERSION) + "." +
                      std::to_string(PY_MINOR_VERSION) + " but runs on Python " +
                      std::to_string(major) + "." + std::to_string(minor);
    // PyErr_WarnEx fails when warnings are turned into errors; the error then propagates and the
    // module's import fails.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, msg.c_str(), 1) < 0) throw py::error_already_set();
}

void require_exact(py::handle value, PyTypeObject *type, const char *arg, bool none_ok) {
    // Identity of the type, not isinstance: True for an int argument "n" raises "argument 'n' must
    // be int, not bool".
    if (Py_IS_TYPE(value.ptr(), type)) return;
    if (none_ok && value.is_none()) return;
    raise(PyExc_TypeError, "argument '%s' must be %s%s, not %s", arg, type->tp_name,
          none_ok ? " or None" : "", Py_TYPE(value.ptr())->tp_name);
}

void require_exact_value(py::handle value, PyTypeObject *type, const char *what,
                         bool none_ok) {
    if (Py_IS_TYPE(value.ptr(), type)) return;
    if (none_ok && value.is_none()) return;
    raise(PyExc_TypeError, "%s must be %s%s, not %s", what, type->tp_name,
          none_ok ? " or None" : "", Py_TYPE(value.ptr())->tp_name);
}

py::object new_class(py::module_ &m, const char *name, py::tuple bases, const char *doc,
                     py::dict ns, py::object metaclass, py::dict kwargs) {
    // Set before the metaclass call so that class creation already sees them; any caller entries
    // under these keys are overwritten.
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    ns["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
    // Only the first base decides the default metaclass; with no bases it is type.
    if (metaclass.is_none())
        metaclass = bases.empty()
                        ? py::reinterpret_borrow<py::object>(
                              reinterpret_cast<PyObject *>(&PyType_Type))
                        : py::reinterpret_borrow<py::object>(
                              reinterpret_cast<PyObject *>(Py_TYPE(bases[0].ptr())));
    py::object cls = metaclass(name, bases, ns, **kwargs);
    // After creation, because a member's qualified name needs the class that holds it.
    adopt_members(cls);
    m.attr(name) = cls;
    return cls;
}

// A null handle marks a field without default; it never escapes to Python.
const py::object kRequired{};

py::object new_model(py::module_ &m, const char *name, const char *doc,
                     std::initializer_list<Field> fields) {
    py::dict annotations, ns;
    for (const Field &f : fields) {
        annotations[f.name] = f.annotation;
        // The test is for a null object, so kRequired leaves the name out of the namespace while a
        // default of None is still stored.
        if (f.default_value) ns[f.name] = f.default_value;
    }
    ns["__annotations__"] = annotations;
    // The metaclass would look for a parent namespace in a Python frame that
    // does not exist when called from here.
    py::dict kwargs;
    kwargs["__pydantic_reset_parent_namespace__"] = false;
    return new_class(m, name, py::make_tuple(m.attr("BaseModel")), doc, ns, py::none(), kwargs);
}

py::list enum_members(std::initializer_list<std::pair<const char *, const char *>> members) {
    py::list out;
    for (const auto &[name, value] : members) out.append(py::make_tuple(name, value));
    return out;
}

py::list enum_int_members(std::initializer_list<std::pair<const char *, long>> members) {
    py::list out;
    for (const auto &[name, value] : members) out.append(py::make_tuple(name, value));
    return out;
}

py::object new_enum(py::module_ &m, const char *name, py::handle mixin_type,
                    py::list members, const char *doc) {
    // The functional Enum API; the mixin type makes each member an instance of it, e.g. str
    // members compare equal to their text.
    py::object Enum = py::module_::import("enum").attr("Enum");
    py::object cls = Enum(name, members, py::arg("module") = m.attr("__name__"),
                          py::arg("qualname") = name, py::arg("type") = mixin_type);
    cls.attr("__doc__") = doc;
    m.attr(name) = cls;
    return cls;
}

void call_next_init(py::handle cls, py::handle self, py::args args, py::kwargs kwargs) {
    // The type object itself: an import per call would cost more than the
    // constructor it serves (picklers are built once per message).
    py::handle super(reinterpret_cast<PyObject *>(&PySuper_Type));
    super(cls, self).attr("__init__")(*args, **kwargs);
}

// ------------------------------------------------------------ signatures

namespace {

// The parameters of pybind11's signature text "(a: T, b: T = d, *args) -> R",
// split at the commas outside brackets and quotes.
std::vector<std::string> signature_parameters(const std::string &sig) {
    std::vector<std::string> params;
    // Anything not starting with "(" yields no parameters, and so a "()" text signature.
    if (sig.empty() || sig[0] != '(') return params;
    int depth = 0;
    char quote = 0;
    std::string current;
    for (std::size_t i = 1; i < sig.size(); ++i) {
        char c = sig[i];
        if (quote) {
            // Inside quotes commas and brackets are kept as text; a backslash copies the next
            // character too, so an escaped quote does not close the string.
            current += c;
            if (c == '\\' && i + 1 < sig.size()) current += sig[++i];
            else if (c == quote) quote = 0;
            continue;
        }
        // The opening quote falls through and is appended below.
        if (c == '\'' || c == '"') quote = c;
        if (c == '(' || c == '[' || c == '{') ++depth;
        if (c == ')' || c == ']' || c == '}') {
            // The ")" closing the parameter list ends the scan, so a trailing "-> R" is ignored.
            if (depth == 0) break;
            --depth;
        }
        // Example: "(a: int, b: list[int] = [1, 2])" splits into "a: int" and " b: list[int] = [1,
        // 2]", the comma inside the brackets kept.
        if (c == ',' && depth == 0) {
            params.push_back(current);
            current.clear();
            continue;
        }
        current += c;
    }
    if (!current.empty()) params.push_back(current);
    return params;
}

std::string trimmed(const std::string &text) {
    // Only spaces are trimmed, the separators pybind11 writes.
    std::size_t b = text.find_first_not_of(' '), e = text.find_last_not_of(' ');
    return b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
}

// The text signature of pybind11's signature text: names and defaults, no
// types.  Empty when a default is no literal Python could read back.
std::string text_signature(const char *pybind_signature) {
    py::object literal_eval = py::module_::import("ast").attr("literal_eval");
    std::string out = "(";
    bool first = true;
    for (const std::string &raw : signature_parameters(pybind_signature ? pybind_signature : "")) {
        std::string param = trimmed(raw);
        if (param.empty()) continue;
        std::string name = param, default_text;
        // pybind11 writes defaults with " = "; for " b: list[int] = [1, 2]" the name part is "b:
        // list[int]" and the default "[1, 2]".
        std::size_t eq = param.find(" = ");
        if (eq != std::string::npos) {
            name = param.substr(0, eq);
            default_text = trimmed(param.substr(eq + 3));
        }
        // Drops the annotation, leaving "b"; a starred name such as "*args" keeps its star.
        std::size_t colon = name.find(':');
        if (colon != std::string::npos) name = name.substr(0, colon);
        name = trimmed(name);
        if (!default_text.empty()) {
            try {
                // A default shown as an object's repr fails literal_eval, and then no signature is
                // given at all rather than one Python cannot parse.
                literal_eval(default_text);
            } catch (py::error_already_set &e) {
                // Only ordinary exceptions mean an unreadable default; others propagate.
                if (!e.matches(PyExc_Exception)) throw;
                return std::string();
            }
        }
        if (!first) out += ", ";
        first = false;
        out += name;
        // The example above ends as "(a, b=[1, 2])".
        if (!default_text.empty()) out += "=" + default_text;
    }
    return out + ")";
}

}  // namespace

py::object constructor(py::handle cls_name, py::handle fn) {
    py::object made = method(fn, "__init__");
    // Example: cls_name "Point" gives "Point.__init__", replacing the bare name method() set.
    made.attr("__qualname__") = py::str(cls_name) + py::str(".__init__");
    return made;
}

void sign(py::handle fn) {
    py::handle function = py::detail::get_function(fn);
    // The Python-level function is unwrapped; a callable that is no builtin function is left
    // unchanged.
    if (!function || !PyCFunction_Check(function.ptr())) return;
    py::handle self = PyCFunction_GET_SELF(function.ptr());
    if (!self) return;
    py::detail::function_record *rec = py::detail::function_record_ptr_from_PyObject(self.ptr());
    if (!rec || rec->next) return;  // not ours, or overloaded: left as pybind11 made it
    auto *cfunction = reinterpret_cast<PyCFunctionObject *>(function.ptr());
    std::string doc;
    std::string signature = text_signature(rec->signature);
    // The "name(...)\n--\n\n" header is the form CPython parses into __text_signature__ and strips
    // from __doc__.
    if (!signature.empty()) doc = std::string(cfunction->m_ml->ml_name) + signature + "\n--\n\n";
    if (rec->doc) doc += rec->doc;
    // Copied with strdup because the buffer is later released with free, as the next line does
    // with pybind11's.
    char *text = strdup(doc.c_str());
    if (!text) throw std::bad_alloc();
    // pybind11 allocated the one it made the same way, and frees ours with the function.
    std::free(const_cast<char *>(cfunction->m_ml->ml_doc));
    cfunction->m_ml->ml_doc = text;
}

}  // namespace tarvel
