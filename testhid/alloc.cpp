// Wrappers installed with -Wl,--wrap=calloc,--wrap=wcsdup: they pass every call on
// unless a FailAllocation on this thread says the current one must fail.
#include <cerrno>
#include <cstddef>
#include <cwchar>

#include "testhid/alloc.hpp"

extern "C" void *__real_calloc(std::size_t count, std::size_t size);
extern "C" wchar_t *__real_wcsdup(const wchar_t *s);

namespace {

struct Plan {
    bool active = false;
    int nth = 0;
    int counted = 0;
    bool failed = false;
};
thread_local Plan plan;

// True when this allocation must fail.
bool counts_and_fails() {
    if (!plan.active) return false;
    ++plan.counted;
    if (plan.nth != 0 && plan.counted == plan.nth) {
        plan.failed = true;
        errno = ENOMEM;
        return true;
    }
    return false;
}

}  // namespace

extern "C" void *__wrap_calloc(std::size_t count, std::size_t size) {
    return counts_and_fails() ? nullptr : __real_calloc(count, size);
}

extern "C" wchar_t *__wrap_wcsdup(const wchar_t *s) {
    return counts_and_fails() ? nullptr : __real_wcsdup(s);
}

namespace testhid {

FailAllocation::FailAllocation(int nth) {
    plan = Plan{true, nth, 0, false};
}
FailAllocation::~FailAllocation() {
    plan = Plan{};
}
int FailAllocation::allocations() const {
    return plan.counted;
}
bool FailAllocation::failed() const {
    return plan.failed;
}

}  // namespace testhid
