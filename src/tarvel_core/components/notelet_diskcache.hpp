// Disk cache of a notelet component: writing its outputs to a directory (in
// line or in a writer process), joining or cancelling that writer, clearing
// the directory and adopting a written one.
#pragma once

#include <pybind11/pybind11.h>

namespace tarvel::notelet {

// Adds the disk cache methods onto the component class `cls`, which the
// notelet module `m` has just built.
void define_diskcache(pybind11::module_ &m, pybind11::handle cls);

}  // namespace tarvel::notelet
