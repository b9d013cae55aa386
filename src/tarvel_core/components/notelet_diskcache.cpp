#include "notelet_diskcache.hpp"

#include <tarvel/pyhelpers.hpp>

namespace tarvel::notelet {

namespace {

[[noreturn]] void not_yet(const char *what) {
    PyErr_SetString(PyExc_NotImplementedError, what);
    throw py::error_already_set();
}

}  // namespace

void define_diskcache(py::module_ &m, py::handle cls) {
    (void)m;
    def_method(cls, "write_diskcache",
               [](py::object, py::args, py::kwargs) -> py::object { not_yet("write_diskcache"); });
    def_method(cls, "_write_diskcache",
               [](py::object, py::args, py::kwargs) -> py::object { not_yet("_write_diskcache"); });
    def_method(cls, "join_diskcache_task",
               [](py::object, py::args, py::kwargs) -> py::object { not_yet("join_diskcache_task"); });
    def_method(cls, "cancel_diskcache_task",
               [](py::object, py::args, py::kwargs) -> py::object { not_yet("cancel_diskcache_task"); });
    def_method(cls, "clear_diskcache",
               [](py::object, py::args, py::kwargs) -> py::object { not_yet("clear_diskcache"); });
    def_method(cls, "load_diskcache",
               [](py::object, py::args, py::kwargs) -> py::object { not_yet("load_diskcache"); });
}

}  // namespace tarvel::notelet
