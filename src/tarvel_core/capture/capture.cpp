// Output capture of a running component.
//
// While a capture context is open, the write of the standard streams, the
// publish and clear_output of a kernel shell's display publisher and the info
// of the capture manager's logger are replaced by capturing versions.  They
// record what passes through them as TarvelCapturedModel items in the newest
// context's list, and pass it on to the front end or hold it back.
//
// The stream replacement runs on every print of a component, so it is a
// plain C function on the vectorcall path (no argument tuples, no pybind11
// dispatch) and builds its record without re-validation.
#include "tarvel/pyhelpers.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// -------------------------------------------------------------- state

constexpr const char *kMimeStdout = "application/vnd.jupyter.stdout";
constexpr const char *kMimeStderr = "application/vnd.jupyter.stderr";

// Objects the replacements use on every call, looked up once at import.  The
// struct is never freed: its references must stay valid for as long as any
// replacement can run, including while the interpreter shuts down.
struct State {
    PyObject *module_name = nullptr;
    PyObject *captured_model = nullptr;  // TarvelCapturedModel
    PyObject *text_io_wrapper = nullptr;
    PyObject *out_stream = nullptr;
    PyObject *zmq_shell = nullptr;
    PyObject *get_ipython = nullptr;
    PyObject *lock_type = nullptr;
    PyObject *empty_tuple = nullptr;

    // Layout of a "stream" record, taken from a validated one, so that the
    // records built from it equal validated ones field for field, in field
    // order and in the fields given.  Only used when the model class allows
    // building records directly (see init_state).
    bool direct_records = false;
    std::vector<std::pair<PyObject *, PyObject *>> stream_fields;  // (name, default)
    PyObject *stream_fields_set = nullptr;  // its __pydantic_fields_set__, frozen
    // Data descriptors of __pydantic_fields_set__, __pydantic_extra__ and
    // __pydantic_private__ on the model class.
    PyObject *record_slots[3] = {};

    // Interned attribute names and texts.
    PyObject *s_outputs_list, *s_send_to_front_list, *s_verbose_list;
    PyObject *s_metadata, *s_logger, *s_info, *s_write, *s_publish, *s_clear_output;
    PyObject *s_logging_info_orig, *s_stdout_write_orig, *s_stderr_write_orig;
    PyObject *s_publish_orig, *s_clear_output_orig, *s_ipython_shell, *s_display_pub;
    PyObject *s_name, *s_text, *s_type, *s_data, *s_transient, *s_update, *s_wait;
    PyObject *s_dict, *s_fields_set, *s_extra, *s_private;
    PyObject *s_stdout, *s_stderr, *s_mime_stdout, *s_mime_stderr;
    PyObject *s_stream, *s_display_data, *s_component_id, *s_newline;
    PyObject *publish_kwnames;  // ("data", "metadata", "transient", "update")
    PyObject *wait_kwnames;     // ("wait",)
    PyObject *display_kwnames;  // ("transient", "update")

    // Parameter names of the replacements.
    PyObject *write_params[2];
    PyObject *publish_params[5];
    PyObject *clear_output_params[2];
    PyObject *logging_info_params[2];
};

State *st = nullptr;

PyObject *intern(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) throw py::error_already_set();
    return s;
}

// ------------------------------------------------------ small C-API glue

py::object steal(PyObject *p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}

py::object borrow(PyObject *p) { return py::reinterpret_borrow<py::object>(p); }

// A reference kept for the life of the process (see State).
PyObject *keep(py::handle h) { return h.inc_ref().ptr(); }

py::object get(py::handle obj, PyObject *name) { return steal(PyObject_GetAttr(obj.ptr(), name)); }

void set(py::handle obj, PyObject *name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

using tarvel::truthy;

bool is_instance(py::handle obj, PyObject *cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object call1(py::handle fn, py::handle arg) {
    PyObject *args[] = {arg.ptr()};
    return steal(PyObject_Vectorcall(fn.ptr(), args, 1, nullptr));
}

// sys.stdout / sys.stderr as they are at this moment.
py::object sys_stream(PyObject *name) {
    PyObject *found = PySys_GetObject(PyUnicode_AsUTF8(name));
    if (!found) throw py::attribute_error(std::string("lost sys.") + PyUnicode_AsUTF8(name));
    return borrow(found);
}

// The newest entry of one of the manager's stacks, or a null object when
// the stack is empty.
py::object newest(py::handle manager, PyObject *stack_name) {
    py::object stack = get(manager, stack_name);
    if (PyList_CheckExact(stack.ptr())) {
        Py_ssize_t n = PyList_GET_SIZE(stack.ptr());
        return n ? borrow(PyList_GET_ITEM(stack.ptr(), n - 1)) : py::object();
    }
    Py_ssize_t n = PyObject_Length(stack.ptr());
    if (n < 0) throw py::error_already_set();
    return n ? steal(PySequence_GetItem(stack.ptr(), n - 1)) : py::object();
}

// The newest capture context, read in one go so that all of it
// belongs to the same context.
struct Context {
    py::object outputs, send_to_front, verbose;
};

// False when the manager holds no context: another thread reached a
// replacement in one of the two short windows of wrap_methods/unwrap_methods
// in which the replacements are installed but no context is on the stacks.
bool newest_context(py::handle manager, Context &ctx) {
    ctx.outputs = newest(manager, st->s_outputs_list);
    ctx.send_to_front = newest(manager, st->s_send_to_front_list);
    ctx.verbose = newest(manager, st->s_verbose_list);
    return ctx.outputs && ctx.send_to_front && ctx.verbose;
}

void append(py::handle list, py::handle item) {
    if (PyList_CheckExact(list.ptr())) {
        if (PyList_Append(list.ptr(), item.ptr()) < 0) throw py::error_already_set();
    } else {
        list.attr("append")(item);
    }
}

// --------------------------------------------------------------- records

// A validated record, for values that come from outside (a display bundle's
// keys, a clear-output's wait flag): validation may refuse them or coerce
// them, exactly as constructing the record by keyword does.
py::object validated_record(py::dict fields) {
    return steal(PyObject_Call(st->captured_model, st->empty_tuple, fields.ptr()));
}

// A "stream" record of a text we already know to be exactly str and a name
// that is one of the model's literals: the validated record is known in
// advance, so it is built directly, the way BaseModel.model_construct does:
// object.__new__, then the fields and pydantic's slots set with
// object.__setattr__ (BaseModel.__setattr__ would treat them as field
// assignments).  The fields are set one by one rather than as a whole
// __dict__: the interpreter then keeps them in the compact per-instance
// table it shares keys for, a record takes two thirds of the memory, and
// fresh memory is most of what a record costs.  The record's __dict__ reads
// the same, in the same order.
py::object stream_record(PyObject *name, PyObject *text) {
    if (!st->direct_records) {
        py::dict fields;
        fields[st->s_type] = borrow(st->s_stream);
        fields[st->s_name] = borrow(name);
        fields[st->s_text] = borrow(text);
        return validated_record(fields);
    }
    auto *type = reinterpret_cast<PyTypeObject *>(st->captured_model);
    py::object record = steal(type->tp_new(type, st->empty_tuple, nullptr));
    for (const auto &[field, default_value] : st->stream_fields) {
        PyObject *value = field == st->s_name ? name : field == st->s_text ? text : default_value;
        if (PyObject_GenericSetAttr(record.ptr(), field, value) < 0) throw py::error_already_set();
    }
    py::object fields_set = steal(PySet_New(st->stream_fields_set));
    PyObject *slot_values[] = {fields_set.ptr(), Py_None, Py_None};
    for (int i = 0; i < 3; ++i) {
        PyObject *descr = st->record_slots[i];
        if (Py_TYPE(descr)->tp_descr_set(descr, record.ptr(), slot_values[i]) < 0)
            throw py::error_already_set();
    }
    // A fresh stream record refers only to texts, booleans and None, so it
    // cannot close a reference cycle; like the interpreter does for tuples
    // and dicts of such values, it is left out of the cyclic collector, whose
    // full passes would otherwise walk every record of a long capture again
    // and again.  The same holds for its set of field names.
    PyObject_GC_UnTrack(fields_set.ptr());
    PyObject_GC_UnTrack(record.ptr());
    return record;
}

// ------------------------------------------------------- argument parsing

// Arguments of a vectorcall function whose parameters are all
// positional-or-keyword.  `values` enters holding each default (nullptr for a
// required parameter) and leaves holding the argument given; the errors are
// worded as the interpreter words them for a Python function.
template <std::size_t N>
void parse_arguments(const char *fname, PyObject *const *args, Py_ssize_t nargs,
                     PyObject *kwnames, PyObject *(&names)[N], PyObject *(&values)[N]) {
    if (nargs > static_cast<Py_ssize_t>(N)) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd were given",
                     fname, static_cast<Py_ssize_t>(N), nargs);
        throw py::error_already_set();
    }
    bool given[N] = {};
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        values[i] = args[i];
        given[i] = true;
    }
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        std::size_t j = 0;
        for (; j < N; ++j)
            if (key == names[j] || PyUnicode_Compare(key, names[j]) == 0) break;
        if (j == N) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
            throw py::error_already_set();
        }
        if (given[j]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", fname, key);
            throw py::error_already_set();
        }
        values[j] = args[nargs + k];
        given[j] = true;
    }
    for (std::size_t j = 0; j < N; ++j) {
        if (!values[j]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%U'", fname, names[j]);
            throw py::error_already_set();
        }
    }
}

// Runs `body` and turns a C++ exception into the pending Python exception.
template <typename F>
PyObject *guarded(F &&body) {
    try {
        return body().release().ptr();
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

// --------------------------------------------------------- forwarding

// display_pub.publish with all four by keyword.
void publish(py::handle publish_fn, py::handle data, py::handle metadata, py::handle transient,
             py::handle update) {
    PyObject *args[] = {data.ptr(), metadata.ptr(), transient.ptr(), update.ptr()};
    steal(PyObject_Vectorcall(publish_fn.ptr(), args, 0, st->publish_kwnames));
}

// A display passed on by _publish: data and metadata by position, transient
// and update by keyword, since ipykernel 7's publish takes those two only as
// keywords.
void forward_display(py::handle publish_fn, py::handle data, py::handle metadata, py::handle transient,
                     py::handle update) {
    PyObject *args[] = {data.ptr(), metadata.ptr(), transient.ptr(), update.ptr()};
    steal(PyObject_Vectorcall(publish_fn.ptr(), args, 2, st->display_kwnames));
}

void publish_text(py::handle publish_fn, PyObject *mime, py::handle text, py::handle metadata) {
    py::object data = steal(PyDict_New());
    if (PyDict_SetItem(data.ptr(), mime, text.ptr()) < 0) throw py::error_already_set();
    py::object transient = steal(PyDict_New());
    publish(publish_fn, data, metadata, transient, Py_False);
}

// "stderr" for the interpreter's and a kernel's standard-error streams;
// every other stream object counts as standard output, whatever it stands
// for (a Celery worker's LoggingProxy replaces both streams).  A stream
// whose name is missing or not text has no "stderr" in its name.
bool names_stderr(py::handle stream) {
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(stream.ptr()));
    bool known = type == st->text_io_wrapper || type == st->out_stream ||
                 is_instance(stream, st->text_io_wrapper) || is_instance(stream, st->out_stream);
    if (!known) return false;
    PyObject *name = PyObject_GetAttr(stream.ptr(), st->s_name);
    if (!name) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    py::object held = steal(name);
    if (!PyUnicode_Check(name)) return false;
    int found = PyUnicode_Contains(name, st->s_stderr);
    if (found < 0) throw py::error_already_set();
    return found != 0;
}

// ---------------------------------------------------------- replacements

// Each replacement is a builtin function whose __self__ is the manager;
// wrap_methods binds it to the patched object with types.MethodType, so the
// patched object arrives as the first argument.

PyObject *replacement_write(PyObject *manager, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
    return guarded([&]() -> py::object {
        PyObject *values[] = {nullptr, nullptr};
        parse_arguments("_write", args, nargs, kwnames, st->write_params, values);
        py::handle stream = values[0], string = values[1];
        tarvel::require_str(string, "string");

        Context ctx;
        if (!newest_context(manager, ctx)) {
            PyObject *saved = names_stderr(stream) ? st->s_stderr_write_orig : st->s_stdout_write_orig;
            return call1(get(manager, saved), string);
        }
        if (truthy(ctx.verbose)) call1(get(get(manager, st->s_logger), st->s_info), string);

        bool is_stderr = names_stderr(stream);
        append(ctx.outputs, stream_record(is_stderr ? st->s_stderr : st->s_stdout, string.ptr()));

        if (truthy(ctx.send_to_front)) {
            py::object publish_orig = get(manager, st->s_publish_orig);
            if (!publish_orig.is_none())
                publish_text(publish_orig, is_stderr ? st->s_mime_stderr : st->s_mime_stdout, string,
                             get(manager, st->s_metadata));
            call1(get(manager, is_stderr ? st->s_stderr_write_orig : st->s_stdout_write_orig), string);
        }
        return steal(PyLong_FromSsize_t(PyUnicode_GET_LENGTH(string.ptr())));
    });
}

PyObject *replacement_publish(PyObject *manager, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames) {
    return guarded([&]() -> py::object {
        PyObject *values[] = {nullptr, nullptr, Py_None, Py_None, Py_False};
        parse_arguments("_publish", args, nargs, kwnames, st->publish_params, values);
        py::handle data = values[1], transient = values[3], update = values[4];
        py::object metadata = borrow(values[2]);
        tarvel::require_dict(data, "data");
        tarvel::require_dict(metadata, "metadata", true);
        tarvel::require_dict(transient, "transient", true);

        Context ctx;
        bool open = newest_context(manager, ctx);
        if (open) {
            // The caller's own dictionary receives the manager's entries.
            py::object own = get(manager, st->s_metadata);
            if (!own.is_none()) {
                if (metadata.is_none()) metadata = steal(PyDict_New());
                if (PyDict_Merge(metadata.ptr(), own.ptr(), 1) < 0) throw py::error_already_set();
            }

            py::dict fields;
            fields[st->s_type] = borrow(st->s_display_data);
            fields[st->s_data] = data;
            fields[st->s_metadata] = metadata;
            fields[st->s_transient] = transient;
            fields[st->s_update] = update;
            append(ctx.outputs, validated_record(fields));
        }

        // Without a context the display only passes through, unchanged.
        if (!open || truthy(ctx.send_to_front)) {
            py::object publish_orig = get(manager, st->s_publish_orig);
            if (!publish_orig.is_none()) forward_display(publish_orig, data, metadata, transient, update);
        }
        return py::none();
    });
}

PyObject *replacement_clear_output(PyObject *manager, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kwnames) {
    return guarded([&]() -> py::object {
        PyObject *values[] = {nullptr, Py_False};
        parse_arguments("_clear_output", args, nargs, kwnames, st->clear_output_params, values);
        py::handle wait = values[1];

        Context ctx;
        bool open = newest_context(manager, ctx);
        if (open) {
            py::dict fields;
            fields[st->s_type] = py::str("clear_output");
            fields[st->s_wait] = wait;
            append(ctx.outputs, validated_record(fields));
        }

        // Without a context the request only passes through.
        if (!open || truthy(ctx.send_to_front)) {
            py::object clear_orig = get(manager, st->s_clear_output_orig);
            if (!clear_orig.is_none()) {
                PyObject *kwargs[] = {wait.ptr()};
                steal(PyObject_Vectorcall(clear_orig.ptr(), kwargs, 0, st->wait_kwnames));
            }
        }
        return py::none();
    });
}

// Log lines skip the logger's handlers: each line of the message goes out
// prefixed with the component id, to the front end (kernel shell) and to
// standard error, whatever the context's flags, and is not recorded.
PyObject *replacement_logging_info(PyObject *manager, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kwnames) {
    return guarded([&]() -> py::object {
        PyObject *values[] = {nullptr, nullptr};
        parse_arguments("_logging_info", args, nargs, kwnames, st->logging_info_params, values);
        py::handle string = values[1];
        tarvel::require_str(string, "string");

        py::object metadata = get(manager, st->s_metadata);
        py::object component_id = py::none();
        if (!metadata.is_none()) component_id = metadata.attr("get")(borrow(st->s_component_id), py::none());
        if (!component_id.is_none() && !PyUnicode_CheckExact(component_id.ptr()))
            throw py::type_error(std::string("metadata 'component_id' must be str or None, not ") +
                                 Py_TYPE(component_id.ptr())->tp_name);
        py::str prefix = py::str("[ComponentID={}] ").format(component_id.is_none() ? py::str("None")
                                                                                   : py::str(component_id));

        py::object segments = steal(PyUnicode_Split(string.ptr(), st->s_newline, -1));
        py::object publish_orig = get(manager, st->s_publish_orig);
        py::object stderr_orig = get(manager, st->s_stderr_write_orig);
        for (py::handle segment : segments) {
            py::object line = steal(PyUnicode_Concat(prefix.ptr(), segment.ptr()));
            line = steal(PyUnicode_Concat(line.ptr(), st->s_newline));
            if (!publish_orig.is_none()) publish_text(publish_orig, st->s_mime_stderr, line, metadata);
            call1(stderr_orig, line);
        }
        return py::none();
    });
}

// The replacements take their arguments the vectorcall way.
using FastFunction = PyObject *(*)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyCFunction as_cfunction(FastFunction f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)); }

PyMethodDef kWriteDef = {"_write", as_cfunction(replacement_write), METH_FASTCALL | METH_KEYWORDS,
                         "Capturing write of a standard stream: records the text, passes it on when "
                         "the context sends to the front end, returns its length."};
PyMethodDef kPublishDef = {"_publish", as_cfunction(replacement_publish), METH_FASTCALL | METH_KEYWORDS,
                           "Capturing publish of the display publisher."};
PyMethodDef kClearOutputDef = {"_clear_output", as_cfunction(replacement_clear_output),
                               METH_FASTCALL | METH_KEYWORDS,
                               "Capturing clear_output of the display publisher."};
PyMethodDef kLoggingInfoDef = {"_logging_info", as_cfunction(replacement_logging_info),
                               METH_FASTCALL | METH_KEYWORDS,
                               "The capture manager logger's info while capturing."};

py::object new_replacement(PyMethodDef *def, py::handle manager) {
    return steal(PyCFunction_NewEx(def, manager.ptr(), st->module_name));
}

py::object bind(py::handle function, py::handle target) {
    return steal(PyMethod_New(function.ptr(), target.ptr()));
}

// ------------------------------------------------------ patching helpers

bool is_kernel_shell(py::handle shell) { return !shell.is_none() && is_instance(shell, st->zmq_shell); }

// The attributes installed by one wrap_methods, so that a failing step can
// put back what the steps before it changed.
class Patches {
  public:
    void install(py::handle target, PyObject *name, py::handle value) {
        Patch p{borrow(target.ptr()), name, false, py::object()};
        PyObject *own = PyObject_GenericGetDict(target.ptr(), nullptr);
        if (own) {
            PyObject *previous = PyDict_GetItemWithError(own, name);
            if (previous) {
                p.had_own = true;
                p.previous = borrow(previous);
            }
            Py_DECREF(own);
            if (PyErr_Occurred()) throw py::error_already_set();
        } else {
            PyErr_Clear();  // no instance dictionary: nothing of its own to keep
        }
        set(target, name, value);
        done_.push_back(std::move(p));
    }

    // Best effort, newest first; the exception that made us undo is what the
    // caller must see, so errors here are dropped.
    void undo() noexcept {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
            int r = it->had_own ? PyObject_SetAttr(it->target.ptr(), it->name, it->previous.ptr())
                                : PyObject_DelAttr(it->target.ptr(), it->name);
            if (r < 0) PyErr_Clear();
        }
        done_.clear();
        PyErr_Restore(type, value, tb);
    }

  private:
    struct Patch {
        py::object target;
        PyObject *name;
        bool had_own;
        py::object previous;
    };
    std::vector<Patch> done_;
};

// Holds a manager's threading.Lock for one scope; releases it also when an
// exception leaves the scope.
class LockHold {
  public:
    explicit LockHold(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
    ~LockHold() {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject *r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(lock_.ptr());
        PyErr_Restore(type, value, tb);
    }
    LockHold(const LockHold &) = delete;
    LockHold &operator=(const LockHold &) = delete;

  private:
    py::object lock_;
};

// ----------------------------------------------------------- the classes

void init_state(py::module_ &m) {
    st = new State();
    st->module_name = keep(m.attr("__name__"));
    st->captured_model = keep(m.attr("TarvelCapturedModel"));
    st->text_io_wrapper = keep(m.attr("io").attr("TextIOWrapper"));
    st->out_stream = keep(m.attr("OutStream"));
    st->zmq_shell = keep(m.attr("ZMQInteractiveShell"));
    st->get_ipython = keep(m.attr("get_ipython"));
    st->lock_type = keep(m.attr("threading").attr("Lock"));
    st->empty_tuple = PyTuple_New(0);

    st->s_outputs_list = intern("_outputs_list");
    st->s_send_to_front_list = intern("_send_to_front_list");
    st->s_verbose_list = intern("_verbose_list");
    st->s_metadata = intern("metadata");
    st->s_logger = intern("logger");
    st->s_info = intern("info");
    st->s_write = intern("write");
    st->s_publish = intern("publish");
    st->s_clear_output = intern("clear_output");
    st->s_logging_info_orig = intern("_logging_info_orig");
    st->s_stdout_write_orig = intern("_stdout_write_orig");
    st->s_stderr_write_orig = intern("_stderr_write_orig");
    st->s_publish_orig = intern("_publish_orig");
    st->s_clear_output_orig = intern("_clear_output_orig");
    st->s_ipython_shell = intern("_ipython_shell");
    st->s_display_pub = intern("display_pub");
    st->s_name = intern("name");
    st->s_text = intern("text");
    st->s_type = intern("type");
    st->s_data = intern("data");
    st->s_transient = intern("transient");
    st->s_update = intern("update");
    st->s_wait = intern("wait");
    st->s_dict = intern("__dict__");
    st->s_fields_set = intern("__pydantic_fields_set__");
    st->s_extra = intern("__pydantic_extra__");
    st->s_private = intern("__pydantic_private__");
    st->s_stdout = intern("stdout");
    st->s_stderr = intern("stderr");
    st->s_mime_stdout = intern(kMimeStdout);
    st->s_mime_stderr = intern(kMimeStderr);
    st->s_stream = intern("stream");
    st->s_display_data = intern("display_data");
    st->s_component_id = intern("component_id");
    st->s_newline = intern("\n");
    st->publish_kwnames = py::make_tuple(borrow(st->s_data), borrow(st->s_metadata),
                                         borrow(st->s_transient), borrow(st->s_update))
                              .release()
                              .ptr();
    st->wait_kwnames = py::make_tuple(borrow(st->s_wait)).release().ptr();
    st->display_kwnames = py::make_tuple(borrow(st->s_transient), borrow(st->s_update)).release().ptr();
    PyObject *s_string = intern("string"), *s_publisher = intern("publisher");
    st->write_params[0] = intern("stream");
    st->write_params[1] = s_string;
    st->publish_params[0] = s_publisher;
    st->publish_params[1] = st->s_data;
    st->publish_params[2] = st->s_metadata;
    st->publish_params[3] = st->s_transient;
    st->publish_params[4] = st->s_update;
    st->clear_output_params[0] = s_publisher;
    st->clear_output_params[1] = st->s_wait;
    st->logging_info_params[0] = st->write_params[0];
    st->logging_info_params[1] = s_string;

    // Building records directly is what model_construct does; it equals
    // validation only for a plain model: no post-init hook or private
    // attributes, no extra fields kept, object.__new__ as constructor.
    py::object model = borrow(st->captured_model);
    py::object config = model.attr("model_config");
    auto *type = reinterpret_cast<PyTypeObject *>(st->captured_model);
    bool plain = model.attr("__pydantic_post_init__").is_none() &&
                 !truthy(model.attr("__pydantic_root_model__")) &&
                 !config.attr("get")("extra").equal(py::str("allow")) &&
                 type->tp_new == PyBaseObject_Type.tp_new && !PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT);
    PyObject *slot_names[] = {st->s_fields_set, st->s_extra, st->s_private};
    for (int i = 0; i < 3; ++i) {
        PyObject *descr = _PyType_Lookup(type, slot_names[i]);
        if (!descr || !Py_TYPE(descr)->tp_descr_set) {
            plain = false;
            break;
        }
        st->record_slots[i] = keep(descr);
    }
    py::dict fields;
    fields[st->s_type] = borrow(st->s_stream);
    fields[st->s_name] = borrow(st->s_stdout);
    fields[st->s_text] = py::str("");
    py::object sample = validated_record(fields);
    for (auto item : py::reinterpret_borrow<py::dict>(get(sample, st->s_dict))) {
        // Our own interned copy of each field name, so that name and text
        // are recognised by identity.
        PyObject *field = intern(py::str(item.first).cast<std::string>().c_str());
        // A field that is a data descriptor of the class would not land in
        // the instance's attributes when set.
        PyObject *descr = _PyType_Lookup(type, field);
        if (descr && Py_TYPE(descr)->tp_descr_set) plain = false;
        st->stream_fields.emplace_back(field, keep(item.second));
    }
    st->stream_fields_set = PyFrozenSet_New(get(sample, st->s_fields_set).ptr());
    if (!st->stream_fields_set) throw py::error_already_set();
    st->direct_records = plain;
}

py::object define_captured_io(py::module_ &m) {
    py::object cls = tarvel::new_class(
        m, "TarvelCapturedIO", py::tuple(),
        "Captured output records and their replay to the front end or the standard streams.");

    tarvel::def_method(
        cls, "__init__",
        [](py::object self, py::object outputs) {
            tarvel::require_list(outputs, "outputs", true);
            self.attr("_outputs") = outputs.is_none() ? py::list() : outputs;
        },
        py::arg("outputs") = py::none());

    tarvel::def_property(
        cls, "outputs", [](py::object self) { return self.attr("_outputs"); },
        "The list of records itself, oldest first.");

    tarvel::def_method(
        cls, "show",
        [](py::object self, py::object component_id) {
            tarvel::require_str(component_id, "component_id", true);
            py::object outputs = self.attr("_outputs");

            // Only what came after the last clear-output request is shown;
            // the walk ends before anything is replayed, so a replay that is
            // captured into this very list does not feed itself.
            std::vector<py::object> copies;
            for (Py_ssize_t i = py::len(outputs) - 1; i >= 0; --i) {
                py::object record = outputs[py::int_(i)];
                if (py::object(record.attr("type")).equal(py::str("clear_output"))) break;
                // pydantic 2's shallow copy; its older name `copy` only
                // warns that it is deprecated.
                copies.push_back(record.attr("model_copy")());
            }
            std::reverse(copies.begin(), copies.end());

            for (py::object &copy : copies) {
                py::object type = copy.attr("type");
                bool is_stream = type.equal(borrow(st->s_stream));
                if (!is_stream && !type.equal(borrow(st->s_display_data))) continue;
                if (is_stream) {
                    int is_stderr = PySequence_Contains(copy.attr("name").ptr(), st->s_stderr);
                    if (is_stderr < 0) throw py::error_already_set();
                    py::dict data;
                    data[is_stderr ? st->s_mime_stderr : st->s_mime_stdout] = copy.attr("text");
                    copy.attr("data") = data;
                }
                if (copy.attr("metadata").is_none()) copy.attr("metadata") = py::dict();
                copy.attr("metadata")[borrow(st->s_component_id)] = component_id;

                py::object shell = steal(PyObject_CallNoArgs(st->get_ipython));
                if (is_kernel_shell(shell)) {
                    py::object pub = get(shell, st->s_display_pub);
                    publish(get(pub, st->s_publish), copy.attr("data"), copy.attr("metadata"),
                            copy.attr("transient"), copy.attr("update"));
                    continue;
                }
                py::object data = copy.attr("data");
                for (PyObject *mime : {st->s_mime_stdout, st->s_mime_stderr}) {
                    int has = PySequence_Contains(data.ptr(), mime);
                    if (has < 0) throw py::error_already_set();
                    if (!has) continue;
                    py::object stream = sys_stream(mime == st->s_mime_stdout ? st->s_stdout : st->s_stderr);
                    call1(get(stream, st->s_write), data[borrow(mime)]);
                    stream.attr("flush")();
                    break;
                }
            }
        },
        py::arg("component_id") = py::none(),
        "Replay the records after the last clear-output request, marked with component_id.");

    // Calling the container is calling show: the very same function object.
    cls.attr("__call__") = cls.attr("__dict__")["show"];
    return cls;
}

py::object define_capture_manager(py::module_ &m) {
    py::object cls = tarvel::new_class(
        m, "TarvelCaptureManager", py::make_tuple(m.attr("LoggingMixin")),
        "Replaces the standard streams' write, a kernel shell's display publishing and its own "
        "logger's info with capturing versions while at least one capture context is open.");

    tarvel::def_method(
        cls, "__init__",
        [cls](py::object self, py::object metadata) {
            tarvel::require_dict(metadata, "metadata", true);
            tarvel::call_next_init(cls, self);
            self.attr("metadata") = metadata;
            set(self, st->s_logging_info_orig, get(self.attr("logger"), st->s_info));
            set(self, st->s_stdout_write_orig, get(sys_stream(st->s_stdout), st->s_write));
            set(self, st->s_stderr_write_orig, get(sys_stream(st->s_stderr), st->s_write));
            set(self, st->s_publish_orig, py::none());
            set(self, st->s_clear_output_orig, py::none());
            py::object shell = steal(PyObject_CallNoArgs(st->get_ipython));
            set(self, st->s_ipython_shell, shell);
            if (is_kernel_shell(shell)) {
                py::object pub = get(shell, st->s_display_pub);
                set(self, st->s_publish_orig, get(pub, st->s_publish));
                set(self, st->s_clear_output_orig, get(pub, st->s_clear_output));
            }
            set(self, st->s_outputs_list, py::list());
            set(self, st->s_send_to_front_list, py::list());
            set(self, st->s_verbose_list, py::list());
            self.attr("_lock") = steal(PyObject_CallNoArgs(st->lock_type));
        },
        py::arg("metadata") = py::none());

    tarvel::def_method(
        cls, "wrap_methods",
        [](py::object self, py::object outputs, py::object send_to_front, py::object verbose) {
            tarvel::require_list(outputs, "outputs");
            // A new set at every call, installed or not.
            py::object logging_info = new_replacement(&kLoggingInfoDef, self);
            py::object write = new_replacement(&kWriteDef, self);
            py::object publish_fn = new_replacement(&kPublishDef, self);
            py::object clear_output = new_replacement(&kClearOutputDef, self);

            LockHold hold(self.attr("_lock"));
            if (truthy(self.attr("is_unwrapped"))) {
                Patches patches;
                try {
                    py::object logger = self.attr("logger");
                    patches.install(logger, st->s_info, bind(logging_info, logger));
                    py::object out = sys_stream(st->s_stdout);
                    patches.install(out, st->s_write, bind(write, out));
                    py::object err = sys_stream(st->s_stderr);
                    patches.install(err, st->s_write, bind(write, err));
                    py::object shell = get(self, st->s_ipython_shell);
                    if (is_kernel_shell(shell)) {
                        py::object pub = get(shell, st->s_display_pub);
                        patches.install(pub, st->s_publish, bind(publish_fn, pub));
                        patches.install(pub, st->s_clear_output, bind(clear_output, pub));
                    }
                } catch (...) {
                    // Never leave the process half-patched.
                    patches.undo();
                    throw;
                }
            }
            self.attr("store_context")(py::arg("outputs") = outputs, py::arg("send_to_front") = send_to_front,
                                       py::arg("verbose") = verbose);
        },
        py::arg("outputs"), py::arg("send_to_front") = true, py::arg("verbose") = true,
        "Open a capture context; install the capturing replacements when none is in force.");

    tarvel::def_method(
        cls, "unwrap_methods",
        [](py::object self) {
            LockHold hold(self.attr("_lock"));
            self.attr("remove_context")();
            if (truthy(self.attr("has_remaining_context"))) return;
            // Put back what was saved at construction, onto the objects
            // current now, whether or not this manager installed anything.
            set(self.attr("logger"), st->s_info, get(self, st->s_logging_info_orig));
            set(sys_stream(st->s_stdout), st->s_write, get(self, st->s_stdout_write_orig));
            set(sys_stream(st->s_stderr), st->s_write, get(self, st->s_stderr_write_orig));
            py::object shell = get(self, st->s_ipython_shell);
            if (is_kernel_shell(shell)) {
                py::object pub = get(shell, st->s_display_pub);
                set(pub, st->s_publish, get(self, st->s_publish_orig));
                set(pub, st->s_clear_output, get(self, st->s_clear_output_orig));
            }
        },
        "Close the newest capture context; restore the saved operations when none remains.");

    tarvel::def_method(
        cls, "store_context",
        [](py::object self, py::object outputs, py::object send_to_front, py::object verbose) {
            tarvel::require_list(outputs, "outputs");
            get(self, st->s_outputs_list).attr("append")(outputs);
            get(self, st->s_send_to_front_list).attr("append")(send_to_front);
            get(self, st->s_verbose_list).attr("append")(verbose);
        },
        py::arg("outputs"), py::arg("send_to_front"), py::arg("verbose") = false,
        "Push a capture context without installing anything.");

    tarvel::def_method(
        cls, "remove_context",
        [](py::object self) {
            get(self, st->s_outputs_list).attr("pop")();
            get(self, st->s_send_to_front_list).attr("pop")();
            get(self, st->s_verbose_list).attr("pop")();
        },
        "Pop the newest capture context without restoring anything.");

    // Indexing an empty stack raises the interpreter's own IndexError.
    tarvel::def_property(
        cls, "outputs",
        [](py::object self) -> py::object { return get(self, st->s_outputs_list)[py::int_(-1)]; },
        "The newest context's capture list.");
    tarvel::def_property(
        cls, "send_to_front",
        [](py::object self) -> py::object { return get(self, st->s_send_to_front_list)[py::int_(-1)]; },
        "The newest context's send-to-front flag.");
    tarvel::def_property(
        cls, "verbose",
        [](py::object self) -> py::object { return get(self, st->s_verbose_list)[py::int_(-1)]; },
        "The newest context's verbose flag.");
    tarvel::def_property(
        cls, "is_unwrapped",
        [](py::object self) {
            py::object current = get(sys_stream(st->s_stdout), st->s_write);
            // The interpreter's ==, without an identity shortcut.
            py::object saved = get(self, st->s_stdout_write_orig);
            return truthy(steal(PyObject_RichCompare(current.ptr(), saved.ptr(), Py_EQ)));
        },
        "Whether sys.stdout.write is the callable saved at construction.");
    tarvel::def_property(
        cls, "has_remaining_context", [](py::object self) { return truthy(get(self, st->s_outputs_list)); },
        "Whether at least one capture context is open.");
    tarvel::def_property(
        cls, "is_multithread", [](py::object) { return false; },
        "Always False: one context stack serves every thread of the process.");
    return cls;
}

py::object define_capture_output(py::module_ &m, py::object captured_io) {
    py::object cls = tarvel::new_class(
        m, "tarvel_capture_output", py::tuple(),
        "Context manager capturing the output of a block through a capture manager.");

    tarvel::def_method(
        cls, "__init__",
        [](py::object self, py::object send_to_front, py::object capture_manager) {
            self.attr("_send_to_front") = send_to_front;
            self.attr("_capture_manager") = capture_manager;
            sys_stream(st->s_stdout).attr("_exc") = py::none();
            sys_stream(st->s_stderr).attr("_exc") = py::none();
        },
        py::arg("send_to_front") = true, py::arg("capture_manager") = py::none());

    tarvel::def_method(cls, "__enter__", [captured_io](py::object self) {
        py::list outputs;
        py::object manager = self.attr("_capture_manager");
        if (!manager.is_none()) manager.attr("wrap_methods")(outputs, self.attr("_send_to_front"));
        return captured_io(py::arg("outputs") = outputs);
    });

    tarvel::def_method(
        cls, "__exit__",
        [](py::object self, py::object, py::object, py::object) {
            // Whatever ended the block, interrupts included; the exception,
            // if any, goes on to the caller.
            py::object manager = self.attr("_capture_manager");
            if (!manager.is_none()) manager.attr("unwrap_methods")();
        },
        py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"));
    return cls;
}

}  // namespace

PYBIND11_MODULE(capture, m) {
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

    init_state(m);
    py::object captured_io = define_captured_io(m);
    define_capture_manager(m);
    define_capture_output(m, captured_io);
}
