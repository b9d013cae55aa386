// Re-entry from a Python-level call back into C++.
//
// An operation that calls another one of its object through Python (so that
// a subclass's override runs) sometimes has something to hand to the inner
// call that the Python signature cannot carry.  The outer call lends it for
// the length of the call, under the object and the calling thread; the inner
// call finds it there.  Other threads, and calls on other objects, see
// nothing.  A nested loan on the same object and thread shadows the outer
// one until it ends.  The table is only touched with the GIL held.
#pragma once

#include "tarvel/capi.hpp"

#include <thread>
#include <vector>

namespace tarvel {

namespace py = pybind11;

template <typename T>
class Lent {
  public:
    // Lends `value` under `owner` for the life of the scope.
    class Scope {
      public:
        Scope(Lent &table, py::handle owner, T *value) : table_(table), value_(value) {
            table_.entries_.push_back({owner.ptr(), std::this_thread::get_id(), value});
        }
        // Loans of other threads may have come and gone meanwhile: this one
        // is looked for, not taken from the end.
        ~Scope() {
            auto &entries = table_.entries_;
            for (auto it = entries.end(); it != entries.begin();) {
                --it;
                if (it->value == value_) {
                    entries.erase(it);
                    return;
                }
            }
        }
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;

      private:
        Lent &table_;
        T *value_;
    };

    // What this thread's newest loan under `owner` holds, or null.
    T *find(py::handle owner) const {
        std::thread::id me = std::this_thread::get_id();
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
            if (it->owner == owner.ptr() && it->thread == me) return it->value;
        return nullptr;
    }

  private:
    struct Entry {
        PyObject *owner;
        std::thread::id thread;
        T *value;
    };
    std::vector<Entry> entries_;
};

}  // namespace tarvel
