// Captured items the system makes itself, for the modules that record a
// run's output.
#pragma once

#include <pybind11/pybind11.h>

namespace tarvel {

namespace py = pybind11;

// A note of the system's own for the user, as one captured item of standard
// error (a TarvelCapturedModel: `captured_model` as the caller's module binds
// it), shown and stored among the run's output.
inline py::object stderr_item(py::handle captured_model, py::handle text) {
    return captured_model(py::arg("type") = "stream", py::arg("name") = "stderr",
                          py::arg("text") = text);
}

}  // namespace tarvel
