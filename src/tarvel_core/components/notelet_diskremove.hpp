// Removal of a component's disk-cache directory.
#pragma once

#include "notelet_diskstore.hpp"

namespace tarvel::notelet::disk {

// Remove the directory when it holds nothing but the component's stores;
// otherwise remove only the stores' files and keep whatever else a caller
// keeps there.  Errors of removal are ignored.
void remove_directory(const Env &env, py::handle directory);

}  // namespace tarvel::notelet::disk
