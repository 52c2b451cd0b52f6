/*
 * Counts calls by operation name in one process-wide object and picks the single call that fails.
 */
#include "fault_switch.h"

namespace zol2test {

void fault_switch::arm(const std::string &op, int nth) {
    op_ = op;
    countdown_ = nth;
    fired_ = false;
    calls_.clear();
}

void fault_switch::off() {
    arm("", 0);
}

bool fault_switch::fails(const char *op) {
    if (fired_) {
        return false;
    }
    ++calls_[op];
    // Armed with "pwrite" and 2, other names leave the countdown alone; the first pwrite makes it
    // 1, the second 0, and that one fails.
    if (op_ != op || --countdown_ != 0) {
        return false;
    }
    fired_ = true;
    return true;
}

int fault_switch::calls(const std::string &op) const {
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
}

fault_switch &faults() {
    static fault_switch the_switch;
    return the_switch;
}

}  // namespace zol2test
