// How a pipeline graph is executed.
#include "tarvel/exit.hpp"  // first of all: it replaces Python's reference releases

#include "tarvel/pyhelpers.hpp"

namespace py = pybind11;

PYBIND11_MODULE(spreadmode, m) {
    tarvel::warn_on_interpreter_mismatch("tarvel_core.misc.enums.spreadmode");
    tarvel::import_into(m, "enum", {"Enum"});
    tarvel::new_enum(m, "TarvelSpreadmode", reinterpret_cast<PyObject *>(&PyLong_Type),
                     tarvel::enum_int_members({{"SINGLE_THREAD", 0},
                                             {"MULTI_THREAD", 1},
                                             {"MULTI_PROCESS", 2},
                                             {"SERVER_DISPATCH", 3}}),
                     "DAG execution types.");
}
