// State of a component's disk cache.
#include "tarvel/exit.hpp"  // first of all: it replaces Python's reference releases

#include "tarvel/pyhelpers.hpp"

namespace py = pybind11;

PYBIND11_MODULE(spoolmark, m) {
    tarvel::warn_on_interpreter_mismatch("tarvel_core.misc.enums.spoolmark");
    tarvel::import_into(m, "enum", {"Enum"});
    tarvel::new_enum(m, "TarvelSpoolmark", reinterpret_cast<PyObject *>(&PyUnicode_Type),
                     tarvel::enum_members({{"UNCACHED", "uncached"},
                                             {"UPDATING", "updating"},
                                             {"CACHED", "cached"},
                                             {"FAILED", "failed"}}),
                     "Data structure for the state of the TarvelDiskcache.");
}
