// The cell lines that replay the module statements a run received: the
// executor runs them before the cell, and the component records them among
// the names the run imported.
#pragma once

#include "tarvel/capi.hpp"

namespace tarvel {

namespace py = pybind11;

// The line that replays one module statement: "name = statement" binds a
// variable, while the statement of a dotted name runs bare (it only loads
// the submodule, which its parent package then holds).
inline py::str module_statement_line(py::handle name, py::handle statement) {
    py::str dot(".");
    if (contains(name, dot)) return py::str(statement);
    return format("%S = %S", name.ptr(), statement.ptr());
}

}  // namespace tarvel
