// Kinds and outcomes of the progress records posted to the API server.
#include "tarvel/exit.hpp"  // first of all: it replaces Python's reference releases

#include "tarvel/pyhelpers.hpp"

namespace py = pybind11;

// Builds the module's two enums at import; each member's value is the text a progress record
// carries, so HPO_COMPLETED has the value "HPO:completed".
PYBIND11_MODULE(flowhook, m) {
    tarvel::warn_on_interpreter_mismatch("tarvel_core.misc.enums.flowhook");
    tarvel::import_into(m, "enum", {"Enum"});
    // Both enums take Python's str type, reached through the C API's unicode type object, as their
    // value type.
    py::handle str_type(reinterpret_cast<PyObject *>(&PyUnicode_Type));

    // The HPO values keep an upper-case prefix before the colon, unlike the pipeline, parameters
    // and diskcache ones.
    tarvel::new_enum(m, "TarvelFlowhookProcedure", str_type,
                     tarvel::enum_members({
                         {"PIPELINE_UPDATED", "pipeline:updated"},
                         {"PARAMETERS_UPDATED", "parameters:updated"},
                         {"DISKCACHE_UPDATED", "diskcache:updated"},
                         {"HPO_CANCELED", "HPO:canceled"},
                         {"HPO_COMPLETED", "HPO:completed"},
                         {"HPO_EARLY_STOPPED", "HPO:early_stopped"},
                         {"HPO_ERROR", "HPO:error"},
                         {"HPO_INPUT_ERROR", "HPO:input_error"},
                         {"HPO_TARGET_VALUE", "HPO:target_value"},
                         {"HPO_TRIAL_EXECUTED", "HPO:trial_executed"}}),
                     "Data structure for the procedure of the TarvelCallback.");

    // Its two values are the same texts as the matching run states, "successful" and "failed".
    tarvel::new_enum(m, "TarvelFlowhookStatus", str_type,
                     tarvel::enum_members({{"SUCCESSFUL", "successful"},
                                             {"FAILED", "failed"}}),
                     "Data structure for the status of the TarvelCallback.");
}
