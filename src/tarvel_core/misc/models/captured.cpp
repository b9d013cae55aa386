// One item of captured output: a stream write, a display or a clear-output.
#include "tarvel/exit.hpp"  // first of all: it replaces Python's reference releases

#include "tarvel/pyhelpers.hpp"

namespace py = pybind11;

PYBIND11_MODULE(captured, m) {
    tarvel::warn_on_interpreter_mismatch("tarvel_core.misc.models.captured");
    tarvel::import_into(m, "typing", {"Any", "Dict", "Optional"});
    try {
        tarvel::import_into(m, "typing", {"Literal"});
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        tarvel::import_into(m, "typing_extensions", {"Literal"});
    }
    tarvel::import_into(m, "pydantic", {"BaseModel"});

    // Annotations stay texts: pydantic resolves them in this module's
    // namespace, where the names imported above live.
    tarvel::new_model(m, "TarvelCapturedModel",
                      "Model definition for captured outputs of TarvelCapturedIO.",
                      {{"type", "Literal['clear_output', 'display_data', 'stream']", tarvel::kRequired},
                       {"wait", "bool", py::bool_(false)},
                       {"data", "Optional[Dict[str, Any]]", py::none()},
                       {"metadata", "Optional[Dict[str, Any]]", py::none()},
                       {"transient", "Optional[Dict[str, Any]]", py::none()},
                       {"update", "bool", py::bool_(false)},
                       {"name", "Optional[Literal['stderr', 'stdout', '<stderr>', '<stdout>']]", py::none()},
                       {"text", "Optional[str]", py::none()}});
}
