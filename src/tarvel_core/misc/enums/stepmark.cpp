// Status of one pipeline component.
#include "run_states.hpp"

namespace py = pybind11;

PYBIND11_MODULE(stepmark, m) {
    tarvel::warn_on_interpreter_mismatch("tarvel_core.misc.enums.stepmark");
    tarvel::import_into(m, "enum", {"Enum"});
    // The members are shared with TarvelFlowmark through run_states(), so a component's status and
    // a pipeline's have equal values.
    tarvel::new_enum(m, "TarvelStepmark", reinterpret_cast<PyObject *>(&PyUnicode_Type),
                     tarvel::run_states(), "Data structure for the status of the TarvelComponent.");
}
