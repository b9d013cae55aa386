#include "tarvel/pyhelpers.hpp"

namespace tarvel {

// "from package import name" also finds a submodule that the package's
// initialiser does not import itself (from ipykernel import eventloops).
static py::object attr_or_submodule(py::module_ &source, const char *module, const char *name) {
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

void warn_on_interpreter_mismatch(const char *module_name) {
    py::object info = py::module_::import("sys").attr("version_info");
    int major = info.attr("major").cast<int>();
    int minor = info.attr("minor").cast<int>();
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return;
    std::string msg = std::string(module_name) + " was built for Python " +
                      std::to_string(PY_MAJOR_VERSION) + "." +
                      std::to_string(PY_MINOR_VERSION) + " but runs on Python " +
                      std::to_string(major) + "." + std::to_string(minor);
    if (PyErr_WarnEx(PyExc_RuntimeWarning, msg.c_str(), 1) < 0) throw py::error_already_set();
}

void require_exact(py::handle value, PyTypeObject *type, const char *arg, bool none_ok) {
    if (Py_IS_TYPE(value.ptr(), type)) return;
    if (none_ok && value.is_none()) return;
    std::string expected = type->tp_name;
    if (none_ok) expected += " or None";
    throw py::type_error(std::string("argument '") + arg + "' must be " + expected +
                         ", not " + Py_TYPE(value.ptr())->tp_name);
}

void require_exact_value(py::handle value, PyTypeObject *type, const char *what,
                         bool none_ok) {
    if (Py_IS_TYPE(value.ptr(), type)) return;
    if (none_ok && value.is_none()) return;
    throw py::type_error(std::string(what) + " must be " + type->tp_name +
                         (none_ok ? " or None" : "") + ", not " +
                         Py_TYPE(value.ptr())->tp_name);
}

py::object new_class(py::module_ &m, const char *name, py::tuple bases, const char *doc,
                     py::dict ns, py::object metaclass, py::dict kwargs) {
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    ns["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
    if (metaclass.is_none())
        metaclass = bases.empty()
                        ? py::reinterpret_borrow<py::object>(
                              reinterpret_cast<PyObject *>(&PyType_Type))
                        : py::reinterpret_borrow<py::object>(
                              reinterpret_cast<PyObject *>(Py_TYPE(bases[0].ptr())));
    py::object cls = metaclass(name, bases, ns, **kwargs);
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

}  // namespace tarvel
