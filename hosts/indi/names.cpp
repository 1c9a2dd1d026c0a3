/*
 * Looks up and changes the table of overrides, and turns it into one line of text and back.
 * encode() escapes serial numbers and names, so a ';' or '/' inside them cannot be taken for a
 * separator; decode() therefore splits first and unescapes afterwards. decode() fills the table
 * without going through set(), so a change to the limits or rules has to be made in both.
 */
#include "names.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace tavo::indi {
namespace {

// Takes an unsigned char because isalnum() is undefined for negative values, which bytes of UTF-8
// text can be in a plain char.
bool plain(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '(' || c == ')';
}

std::string escaped(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        if (plain(c)) {
            out += static_cast<char>(c);
        } else {
            // Room for '%', two digits and the terminator: '/' becomes "%2F".
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::optional<std::string> unescaped(const std::string &text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits are checked first, since strtol() would also accept a space or a sign. A
        // text ending in "%2" is refused.
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return std::nullopt;
        out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
        i += 2;
    }
    return out;
}

// Empty parts are kept, so an empty field still counts: "a//b" gives three parts, and an empty
// text gives one.
std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

}  // namespace

std::string NameOverrides::shown(const std::string &serial, char letter, int slot,
                                 const std::string &own) const {
    const auto found = entries_.find({serial, letter, slot});
    return found == entries_.end() ? own : found->second;
}

bool NameOverrides::set(const std::string &serial, char letter, int slot, const std::string &name,
                        const std::string &own) {
    const Key key{serial, letter, slot};
    // Tested before the limits, so an override can be removed even when the table is full.
    if (name.empty() || name == own) {
        entries_.erase(key);
        return true;
    }
    if (name.size() > max_name_bytes) return false;
    // A full table still accepts a new name for a slot that already has one.
    if (!entries_.contains(key) && entries_.size() >= max_entries) return false;
    entries_[key] = name;
    return true;
}

std::string NameOverrides::encode() const {
    std::string out;
    // The map is sorted by serial number, letter and slot, so equal tables give the same text.
    for (const auto &[key, name] : entries_) {
        const auto &[serial, letter, slot] = key;
        if (!out.empty()) out += ';';
        out += escaped(serial) + '/' + letter + '/' + std::to_string(slot) + '/' + escaped(name);
    }
    return out;
}

NameOverrides NameOverrides::decode(const std::string &text) {
    NameOverrides overrides;
    if (text.empty()) return overrides;
    for (const std::string &entry : split(text, ';')) {
        if (overrides.entries_.size() >= max_entries) break;
        const auto fields = split(entry, '/');
        if (fields.size() != 4 || fields[1].size() != 1 || fields[1][0] < 'A' || fields[1][0] > 'K')
            continue;
        char *end = nullptr;
        const long slot = std::strtol(fields[2].c_str(), &end, 10);
        const auto serial = unescaped(fields[0]);
        const auto name = unescaped(fields[3]);
        // The empty field needs its own test, because strtol() also leaves end at the terminator
        // there; "12x" is caught by *end. The name's length is counted after unescaping, as in
        // set().
        if (fields[2].empty() || *end != '\0' || slot < 1 || slot > 255 || !serial || !name ||
            name->empty() || name->size() > max_name_bytes)
            continue;
        // If a slot appears twice, the later entry wins.
        overrides.entries_[{*serial, fields[1][0], static_cast<int>(slot)}] = *name;
    }
    return overrides;
}

}  // namespace tavo::indi
