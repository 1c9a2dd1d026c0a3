// Allocation failure for the library's own allocations (calloc and wcsdup), linked
// with -Wl,--wrap=calloc,--wrap=wcsdup. Counting and failing are per thread and
// only while a FailAllocation is alive.
#pragma once

namespace testhid {

class FailAllocation {
  public:
    // Fails the `nth` (1-based) counted allocation; 0 fails none and only counts.
    explicit FailAllocation(int nth);
    ~FailAllocation();
    FailAllocation(const FailAllocation &) = delete;
    FailAllocation &operator=(const FailAllocation &) = delete;
    int allocations() const;  // counted so far, the failed one included
    bool failed() const;      // whether the nth allocation was reached
};

}  // namespace testhid
