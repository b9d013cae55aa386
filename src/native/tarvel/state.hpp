// Module state and interned names: the one way a module keeps what it made
// at load.
//
// A module's state is made once, at load, and never released: a daemon
// thread may still be inside one of the module's functions while the
// interpreter finalises, and anything released then would call back into an
// interpreter that is going away.  pybind11's call-once store makes it safely
// under the GIL; on interpreters where that store lives in the interpreter's
// own state dictionary, the no-op finaliser keeps the dictionary's clearing
// from destroying it.
#pragma once

#include "tarvel/capi.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <utility>

namespace tarvel {

namespace py = pybind11;

// Declared at namespace scope with PYBIND11_CONSTINIT:
//
//     PYBIND11_CONSTINIT tarvel::ModuleState<State> module_state;
//     State &state() { return module_state.get(); }
//
// and made in the module's entry with module_state.make([&] { ... }).
template <typename T>
class ModuleState {
  public:
    constexpr ModuleState() = default;

    template <typename Make>
    T &make(Make &&make_state) {
        store_.call_once_and_store_result(std::forward<Make>(make_state), [](T &) {});
        return store_.get_stored();
    }

    T &get() { return store_.get_stored(); }

  private:
    py::gil_safe_call_once_and_store<T> store_;
};

// An operation written as `R operation(const T &state, Args...)`, as the
// function of Args alone that finds the state in `store` (a ModuleState at
// namespace scope): what a module's entry binds as a method.
template <auto &store, typename R, typename T, typename... Args>
auto with_state(R (*operation)(const T &, Args...)) {
    return [operation](Args... args) -> R {
        return operation(store.get(), std::forward<Args>(args)...);
    };
}

// An attribute name (or any text used as a key), interned once and kept for
// the life of the process.  A module lists the names it uses as fields of its
// state, each with its text:
//
//     struct Names { tarvel::Name _id{"_id"}, status{"status"}; };
//
// A name is a handle (it goes wherever pybind11 takes one) and stands
// wherever the C API takes a PyObject *.
class Name : public py::handle {
  public:
    Name() = default;
    explicit Name(const char *text) : py::handle(intern(text)) {}

    operator PyObject *() const { return ptr(); }
};

// The keyword names of a vectorcall, as the tuple of interned texts it takes,
// kept for the life of the process.
class KwNames : public py::handle {
  public:
    KwNames() = default;
    KwNames(std::initializer_list<const char *> names) : py::handle(keep(kwnames(names))) {}

    operator PyObject *() const { return ptr(); }
};

}  // namespace tarvel
