// Wrappers installed with -Wl,--wrap=calloc,--wrap=wcsdup: they pass every call on
// unless a FailAllocation on this thread says the current one must fail.
#include <cerrno>
#include <cstddef>
#include <cwchar>
#ifdef _WIN32
#include <windows.h>

#include <atomic>
#endif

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
#ifdef _WIN32
// A thread_local goes through MinGW's emulated TLS, which allocates with calloc: the
// wrapper would call itself. A Windows TLS slot holds the plan instead, in memory from
// the process heap.
// (The slot is taken on first use, without a guarded static: the guard's lock may
// itself allocate.)
std::atomic<DWORD> plan_slot{TLS_OUT_OF_INDEXES};

Plan &this_thread_plan() {
    DWORD slot = plan_slot.load();
    if (slot == TLS_OUT_OF_INDEXES) {
        const DWORD mine = TlsAlloc();
        if (plan_slot.compare_exchange_strong(slot, mine)) {
            slot = mine;
        } else {
            TlsFree(mine);
        }
    }
    auto *p = static_cast<Plan *>(TlsGetValue(slot));
    if (p == nullptr) {
        p = static_cast<Plan *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(Plan)));
        TlsSetValue(slot, p);
    }
    return *p;
}
#else
thread_local Plan this_thread_plan_storage;
Plan &this_thread_plan() {
    return this_thread_plan_storage;
}
#endif

// True when this allocation must fail.
bool counts_and_fails() {
    Plan &plan = this_thread_plan();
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
    this_thread_plan() = Plan{true, nth, 0, false};
}
FailAllocation::~FailAllocation() {
    this_thread_plan() = Plan{};
}
int FailAllocation::allocations() const {
    return this_thread_plan().counted;
}
bool FailAllocation::failed() const {
    return this_thread_plan().failed;
}

}  // namespace testhid
