// Disk cache of a notelet component: writing its outputs to a directory (in
// line or in a writer process), joining or cancelling that writer, clearing
// the directory and adopting a written one.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace tarvel::notelet {

// What a new result does to the disk cache of `self`: the component stops
// reading its directory at once, then empties it as `clear_diskcache()`
// does.  With `wait` false a lock record that another holder keeps is not
// waited for (the pool's result-handler thread serves every component of
// the pool); a directory that cannot be emptied is left as it is, with a
// log line, and the new result stays what the component answers.
using ClearForNewResult = std::function<void(pybind11::handle self, bool wait)>;

// Adds the disk cache methods onto the component class `cls`, which the
// notelet module `m` has just built.
ClearForNewResult define_diskcache(pybind11::module_ &m, pybind11::handle cls);

// A store of a component's directory opened for one read of a result: its
// database is waited for at most the lock bound, as writes and clears wait,
// and a wait that runs out is the TimeoutError that names the directory and
// the process holding it.
pybind11::object open_for_reading(pybind11::handle directory);

}  // namespace tarvel::notelet
