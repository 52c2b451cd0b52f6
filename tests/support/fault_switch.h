// One switch for every fault a test injects on purpose. The operations that
// can fail ask it by name; armed, it counts down the calls of one operation
// and fails exactly the n-th. Every call is counted, so a run with the
// switch off shows how often each operation is used, and a test can then
// fail each use in turn.
#ifndef ZOL2TEST_FAULT_SWITCH_H
#define ZOL2TEST_FAULT_SWITCH_H

#include <map>
#include <string>

namespace zol2test {

class fault_switch {
   public:
    // Fails the nth call of op from now on; counts start again.
    void arm(const std::string &op, int nth);
    // Fails nothing; counts start again.
    void off();
    // Counts a call of op; true if this is the call to fail.
    bool fails(const char *op);
    bool fired() const {
        return fired_;
    }
    // Calls of each operation since arm or off, up to the one that failed:
    // later calls are not counted.
    const std::map<std::string, int> &calls() const {
        return calls_;
    }
    int calls(const std::string &op) const;

   private:
    std::string op_;
    int countdown_ = 0;
    bool fired_ = false;
    std::map<std::string, int> calls_;
};

// The one switch the fault points of the tests ask.
fault_switch &faults();

}  // namespace zol2test

#endif
