// Library-owned allocations: zero-filled records and serial-number copies, released
// with std::free. A null serial number copies to null.
#pragma once

#include <cstdlib>
#include <cwchar>
#include <memory>

namespace tavo::memory {

struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, FreeDeleter>;

template <class T>
Owned<T> zeroed() {
    return Owned<T>(static_cast<T *>(std::calloc(1, sizeof(T))));
}

// Copies `text` into `*copy`. Returns false only when a copy was needed and could
// not be allocated.
inline bool copy_serial(const wchar_t *text, Owned<wchar_t> &copy) {
    if (text == nullptr) {
        copy.reset();
        return true;
    }
    copy.reset(wcsdup(text));
    return copy != nullptr;
}

}  // namespace tavo::memory
