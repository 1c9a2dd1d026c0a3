// Filter names a client set, kept per wheel serial number, letter and slot. Every other
// slot shows the wheel's own name for the letter in use, so a rename, a letter change
// and another wheel under the same device name each show the right names.
//
// Kept in the driver's config as one text, entries joined by ';', each
// "serial/letter/slot/name" with every byte outside [A-Za-z0-9-_.()] written %XX.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace tavo::indi {

class NameOverrides {
  public:
    static constexpr std::size_t max_entries = 256;
    static constexpr std::size_t max_name_bytes = 64;

    // The name shown for a slot: the override, else `own` (the wheel's name).
    std::string shown(const std::string &serial, char letter, int slot,
                      const std::string &own) const;
    // A client named a slot: an empty name or the wheel's own removes the override.
    // False (and nothing changed) when the name is too long or the table is full.
    bool set(const std::string &serial, char letter, int slot, const std::string &name,
             const std::string &own);
    void clear() { entries_.clear(); }
    std::size_t size() const { return entries_.size(); }

    std::string encode() const;
    // Entries that cannot be read are skipped; at most max_entries are taken.
    static NameOverrides decode(const std::string &text);

    bool operator==(const NameOverrides &) const = default;

  private:
    using Key = std::tuple<std::string, char, int>;
    std::map<Key, std::string> entries_;
};

}  // namespace tavo::indi
