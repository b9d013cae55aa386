// Which directory a component's disk cache is, who holds it, and its removal.
#pragma once

#include "notelet_diskstore.hpp"

namespace tarvel::notelet::disk {

// `cache_dir` as it names a directory now: a relative path is taken from the
// working directory of this moment, so a later change of that directory
// cannot make the component reach another one.
py::object absolute_directory(const Env &env, py::handle cache_dir);

// Whether `path` is a directory itself, not a link to one: a link inside a
// component's directory may lead to anything, which a clear must not empty.
bool is_own_subdirectory(py::handle path);

// The component `self` holds the directory it names (it wrote or adopted
// it, or it is a copy of one that did), in this process: it records so.
void hold_directory(py::handle self);

// Whether `self` may hold its directory in this process: a copy pickled
// into another process, or inherited by a forked one, never does, so
// dropping it there leaves the directory to the process that holds it.  A
// component that records no holder is taken as this process's.
bool holds_here(py::handle self);

// Whether another live component of this process holds `directory`: then
// dropping `self` leaves it alone, and `self` does not remove it.
bool held_by_another(py::handle self, py::handle directory);

// Copies of a component (copy, deepcopy, pickle) hold its directory too:
// sets the class's `__setstate__`.
void define_directory_holding(py::handle cls);

// Remove the directory when it holds nothing but the component's stores;
// otherwise remove only the stores' files and keep whatever else a caller
// keeps there.  Links are removed, never followed.  Errors of removal are
// ignored.
void remove_directory(const Env &env, py::handle directory);

}  // namespace tarvel::notelet::disk
