// Lock records: how writers and clears of one directory exclude each other.
#pragma once

#include "tarvel/pyhelpers.hpp"

#include <string>

namespace tarvel::notelet::disk {

// One lock record: the entry `key` -> None of `store`, tagged with its
// holder.  Taken with the store's atomic `add`, as diskcache's Lock recipe
// does, but with a bounded wait that takes away records of dead holders.
// `where` names the store in the error of a wait that ran out.
class LockRecord {
public:
    LockRecord(py::object store, py::object key, py::object where);

    LockRecord(const LockRecord &) = delete;
    LockRecord &operator=(const LockRecord &) = delete;

    ~LockRecord();

    void acquire(double timeout);

    // Empty the store but keep this record in it, in one transaction, so no
    // other process sees the store unlocked in between.
    void clear_store();

    // Remove the record, provided it is still this holder's.
    void release();

private:
    py::object record_tag();
    static std::string tag_text(py::handle tag);
    bool take_away_dead_record(std::string &holder);

    py::object store_, key_, where_;
    py::str tag_;
    bool held_ = false;
};

}  // namespace tarvel::notelet::disk
