// The host library's file calls through the fault switch. While a
// host_faults lives, each call that creates a store asks faults() by name
// and, told to fail, fails with EIO (ENOSPC for a write); a failing close
// still closes its descriptor (or, told so, the call raises a signal and
// goes on). Reading a store is never failed this way.
#ifndef ZOL2TEST_HOST_FAULTS_H
#define ZOL2TEST_HOST_FAULTS_H

#include "fault_switch.h"
#include "host_io.h"

namespace zol2test {

// The names the calls go by, in the order of the host library's table.
inline constexpr const char *host_io_calls[] = {"open",   "pwrite", "fsync", "link",
                                                "rename", "unlink", "close"};

class host_faults {
   public:
    // Puts the failing calls in place, with the switch off.
    host_faults();
    // Puts the calls back as they were.
    ~host_faults();
    // From now on the call the switch picks raises sig and then goes on,
    // instead of failing: a signal that arrives in the middle of it.
    void raise_instead(int sig) {
        raised = sig;
    }
    static inline int raised = 0;

    host_faults(const host_faults &) = delete;
    host_faults &operator=(const host_faults &) = delete;

   private:
    zol2host::host_io saved_;
};

}  // namespace zol2test

#endif
