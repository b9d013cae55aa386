// Status of a whole pipeline.
#include "run_states.hpp"

namespace py = pybind11;

PYBIND11_MODULE(flowmark, m) {
    tarvel::warn_on_interpreter_mismatch("tarvel_core.misc.enums.flowmark");
    tarvel::import_into(m, "enum", {"Enum"});
    // Its members come from run_states(), as TarvelStepmark's do, so a pipeline's status uses the
    // same four texts.
    tarvel::new_enum(m, "TarvelFlowmark", reinterpret_cast<PyObject *>(&PyUnicode_Type),
                     tarvel::run_states(), "Data structure for the status of the TarvelPipeline.");
}
