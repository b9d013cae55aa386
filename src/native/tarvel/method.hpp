// Methods of our classes as help(), inspect and type checkers expect them.
//
// A function made by pybind11 is a builtin whose __self__ is pybind11's
// function record: help() shows each method "from pybind11_builtins...",
// its __qualname__ names that record's type, and its name and docstring
// cannot be changed.  A method object stands for such a function on a
// class: called, it calls the function unchanged (self first); fetched
// through an instance it binds like a Python function (and, like one, is
// called without a bound-method object in between); fetched through the
// class it is itself, with the __name__, __qualname__, __module__, __doc__
// and __text_signature__ (or __signature__) that a Python function of the
// class would carry, in an attribute dict of its own.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>

namespace tarvel {

namespace py = pybind11;

// A method named `name` calling `fn` (any callable; a pybind11 function is
// unwrapped from the instance-method object it may sit in).  Its docstring
// and text signature are those of `fn`; its __qualname__ is `name` until
// the class adopts it.
py::object method(py::handle fn, const char *name);

// Whether `obj` is a method object.
bool is_method_object(py::handle obj);

// Gives `member`, stored on `cls` under `name`, the qualified name and
// module of a member of `cls`: a method object itself, or the method object
// inside a classmethod or staticmethod.  Anything else is left alone.
void adopt(py::handle cls, py::handle name, py::handle member);

// The same for every member of `cls`'s own namespace.
void adopt_members(py::handle cls);

// Replaces the docstring of `member` of `cls` (a method object, also inside
// a classmethod or staticmethod, or a property).
void set_doc(py::handle cls, const char *name, const char *doc);

// set_doc for each (member name, docstring) pair: the docstrings of a class
// kept together, in the order the class defines its members.
using Docs = std::initializer_list<std::pair<const char *, const char *>>;
void document(py::handle cls, Docs docs);

}  // namespace tarvel
