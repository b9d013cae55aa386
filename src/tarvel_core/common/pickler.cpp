// The forking pickler: a cloudpickle pickler that can stand in for
// multiprocessing.reduction.ForkingPickler, so that process pools carry
// closures and classes defined in a notebook to their workers.
#include "tarvel/exit.hpp"  // first of all: it replaces Python's reference releases

#include "tarvel/capi.hpp"
#include "tarvel/pyhelpers.hpp"
#include "tarvel/state.hpp"

namespace py = pybind11;

namespace {

// The reducers one pickler uses, as one plain dict: the dispatch table the
// class inherits from cloudpickle (its own reducers chained over copyreg's),
// then what multiprocessing registered on its own pickler class, then this
// class's registry, later entries winning.  A plain dict keeps the pickler's
// per-object lookup in C; cloudpickle's ChainMap would run Python code for
// every object it reduces.  Built per pickler, as multiprocessing does, so a
// registration shows in every pickler made after it.
struct ReducerSources {
    py::object chain_map_type;
    py::object multiprocessing_reducers;
    py::object bytes_io;
    tarvel::Name dispatch_table_name{"dispatch_table"};
    tarvel::Name maps_name{"maps"};
    tarvel::Name registry_name{"_extra_reducers"};

    static void merge(PyObject *into, PyObject *from, int override) {
        if (PyDict_Merge(into, from, override) < 0) throw py::error_already_set();
    }

    py::object table_for(py::handle cls) const {
        py::object inherited = cls.attr(dispatch_table_name);
        py::dict table;
        if (PyType_IsSubtype(Py_TYPE(inherited.ptr()),
                             reinterpret_cast<PyTypeObject *>(chain_map_type.ptr()))) {
            // A ChainMap's first map wins: copy it, then fill in what the
            // later ones add without overriding.
            py::list maps(inherited.attr(maps_name));
            for (py::handle map : maps) merge(table.ptr(), map.ptr(), 0);
        } else {
            merge(table.ptr(), inherited.ptr(), 1);
        }
        // multiprocessing registers more reducers on its own class as its
        // modules load (connections when multiprocessing.connection loads,
        // arenas, dict views, ...), possibly after this module was loaded:
        // that registry is read live.
        merge(table.ptr(), multiprocessing_reducers.ptr(), 1);
        merge(table.ptr(), cls.attr(registry_name).ptr(), 1);
        return table;
    }
};

PYBIND11_CONSTINIT tarvel::ModuleState<ReducerSources> module_state;

const ReducerSources &state() { return module_state.get(); }

}  // namespace

PYBIND11_MODULE(pickler, m) {
    tarvel::warn_on_interpreter_mismatch("tarvel_core.common.pickler");
    tarvel::import_module_into(m, "cloudpickle");

    // The class multiprocessing uses before anybody replaces it, and the
    // registry its own modules keep filling through reduction.register.
    py::object stock = py::module_::import("multiprocessing.reduction").attr("ForkingPickler");
    py::object stock_reducers = stock.attr("_extra_reducers");
    module_state.make([&] {
        return ReducerSources{py::module_::import("collections").attr("ChainMap"), stock_reducers,
                              py::module_::import("io").attr("BytesIO")};
    });

    py::object cls = tarvel::new_class(
        m, "TarvelForkingPickler", py::make_tuple(m.attr("cloudpickle").attr("Pickler")),
        "A cloudpickle pickler usable as multiprocessing's forking pickler.");

    // Seeded with multiprocessing's own reducers (sockets, method objects,
    // partials, ...) so that what pickled before the swap still pickles.  A
    // copy: registrations on this class must not reach multiprocessing's.
    cls.attr("_extra_reducers") = tarvel::dict_copy(stock_reducers);

    tarvel::def_method(
        cls, "__init__",
        [cls](py::object self, py::object file, py::object protocol,
                       py::object buffer_callback) {
            // The C pickler reads `dispatch_table` once, in its constructor:
            // it has to be in place before the base constructor runs.
            const ReducerSources &sources = state();
            py::handle klass(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())));
            self.attr(sources.dispatch_table_name) = sources.table_for(klass);
            py::kwargs kwargs;
            kwargs["file"] = file;
            kwargs["protocol"] = protocol;
            kwargs["buffer_callback"] = buffer_callback;
            tarvel::call_next_init(cls, self, py::args(), kwargs);
        },
        py::arg("file"), py::arg("protocol") = py::none(), py::arg("buffer_callback") = py::none());

    tarvel::def_classmethod(
        cls, "register",
        [](py::object klass, py::object type, py::object reduce) {
            klass.attr("_extra_reducers")[type] = reduce;
        },
        py::arg("cls"), py::arg("type"), py::arg("reduce"));

    // What multiprocessing.connection and multiprocessing.queues call on
    // whatever class stands at reduction.ForkingPickler when they load.
    tarvel::def_classmethod(
        cls, "dumps",
        [](py::object klass, py::object obj, py::object protocol) {
            py::object buffer = state().bytes_io();
            klass(buffer, protocol).attr("dump")(obj);
            return buffer.attr("getbuffer")();
        },
        py::arg("cls"), py::arg("obj"), py::arg("protocol") = py::none());
    cls.attr("loads") = py::module_::import("pickle").attr("loads");

    tarvel::document(cls, {
        {"__init__", "A pickler writing to file that also pickles what multiprocessing's "
                     "reducers and the registered ones reduce."},
        {"register", "Register reduce as the reduction function of type for this class."},
        {"dumps", "Pickle obj and return the bytes as a memoryview."},
    });
}
