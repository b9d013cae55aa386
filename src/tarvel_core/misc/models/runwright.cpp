// What an executor is asked to run and what it answers.
#include "tarvel/exit.hpp"  // first of all: it replaces Python's reference releases

#include "tarvel/pyhelpers.hpp"

namespace py = pybind11;

PYBIND11_MODULE(runwright, m) {
    tarvel::warn_on_interpreter_mismatch("tarvel_core.misc.models.runwright");
    // HTTPStatus is imported so that the response model's "HTTPStatus" annotation text resolves in
    // this module's namespace.
    tarvel::import_into(m, "http", {"HTTPStatus"});
    tarvel::import_into(m, "typing", {"Any", "Dict", "Optional"});
    tarvel::import_into(m, "pydantic", {"BaseModel"});
    // The response model's result field names TarvelCacheModel, so this import must succeed before
    // the models are built.
    tarvel::import_into(m, "tarvel_core.misc.models.cache", {"TarvelCacheModel"});

    // Only cell_code is required; every other field defaults to None, so a request with code alone
    // is valid.
    tarvel::new_model(m, "TarvelExecutionRequestModel", "Model for remote execution request arguments.",
                      {{"cell_code", "str", tarvel::kRequired},
                       {"module_statements", "Optional[Dict[str, str]]", py::none()},
                       {"non_module_inputs", "Optional[Dict[str, Any]]", py::none()},
                       {"parameters", "Optional[Dict[str, Any]]", py::none()},
                       {"credentials", "Optional[Dict[str, Any]]", py::none()}});

    // Both status and result are required; message is the one field that may be left out.
    tarvel::new_model(m, "TarvelExecutionResponseModel", "Model for remote execution result response.",
                      {{"status", "HTTPStatus", tarvel::kRequired},
                       {"result", "TarvelCacheModel", tarvel::kRequired},
                       {"message", "Optional[str]", py::none()}});
}
