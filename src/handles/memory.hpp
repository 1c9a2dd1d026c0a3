// Library-owned allocations: zero-filled records and serial-number copies, released
// with std::free. A null serial number copies to null.
#pragma once

#include <cstdint>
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

// A zero-filled record followed, in the same block, by a copy of `serial` that the
// record's serial_number points to (null when `serial` is null): one allocation to
// make and one std::free to release both. Null when memory runs out.
template <class T>
Owned<T> zeroed_with_serial(const wchar_t *serial) {
    static_assert(sizeof(T) % alignof(wchar_t) == 0);
    const std::size_t chars = serial != nullptr ? std::wcslen(serial) + 1 : 0;
    if (chars > (SIZE_MAX - sizeof(T)) / sizeof(wchar_t)) return nullptr;
    Owned<T> record(static_cast<T *>(std::calloc(1, sizeof(T) + chars * sizeof(wchar_t))));
    if (record && serial != nullptr) {
        auto *copy = reinterpret_cast<wchar_t *>(record.get() + 1);
        std::wmemcpy(copy, serial, chars);
        record->serial_number = copy;
    }
    return record;
}

}  // namespace tavo::memory
