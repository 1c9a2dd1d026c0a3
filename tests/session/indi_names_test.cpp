// The INDI driver's filter-name overrides (hosts/indi/names.cpp, no INDI in it): the text
// kept in the config, what a damaged text gives, and the limits on names and entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>

#include "names.hpp"

namespace {

using tavo::indi::NameOverrides;

struct Entry {
    std::string serial;
    char letter;
    int slot;
    std::string name;
};

NameOverrides overrides_of(std::initializer_list<Entry> entries) {
    NameOverrides overrides;
    for (const Entry &e : entries)
        EXPECT_TRUE(overrides.set(e.serial, e.letter, e.slot, e.name, ""));
    return overrides;
}

TEST(IndiNames, EncodeDecodeRoundTripsAnyBytes) {
    const Entry table[] = {
        {"W1", 'A', 1, "Lum 2"},
        {"W1", 'K', 255, "50% OIII"},
        {"W1", 'B', 3, "H\xCE\xB1 7nm"},  // Hα, UTF-8
        {"S/N;1", 'C', 2, "a/b;c%d"},     // the separators and the escape
        {"", 'D', 4, "(R)-_."},           // no serial number; plain bytes
        {"W2", 'E', 5, std::string("\x01\xFF\x7F\"<&", 6)},
        {"W3", 'F', 6, std::string(NameOverrides::max_name_bytes, '%')},
    };
    for (const Entry &e : table) {
        SCOPED_TRACE(e.serial + "/" + e.name);
        const NameOverrides one = overrides_of({e});
        const std::string text = one.encode();
        EXPECT_EQ(text.find(';'), std::string::npos);
        EXPECT_EQ(std::count(text.begin(), text.end(), '/'), 3);
        const NameOverrides back = NameOverrides::decode(text);
        EXPECT_EQ(back, one);
        EXPECT_EQ(back.shown(e.serial, e.letter, e.slot, "own"), e.name);
        EXPECT_EQ(back.shown(e.serial, e.letter, e.slot + 1, "own"), "own");
    }
    // All at once, in the documented form.
    const NameOverrides all = overrides_of({table[0], table[1], table[2], table[3]});
    EXPECT_EQ(NameOverrides::decode(all.encode()), all);
    EXPECT_EQ(overrides_of({table[0]}).encode(), "W1/A/1/Lum%202");
    EXPECT_EQ(overrides_of({table[3]}).encode(), "S%2FN%3B1/C/2/a%2Fb%3Bc%25d");
}

TEST(IndiNames, DecodeSkipsWhatItCannotReadAndKeepsTheRest) {
    const std::string table[] = {
        "",            // an empty entry (";;")
        "W1/A/1",      // too few fields
        "W1/A/1/x/y",  // too many
        "W1//1/x",
        "W1/AB/1/x",
        "W1/L/1/x",
        "W1/a/1/x",  // no letter A..K
        "W1/A//x",
        "W1/A/0/x",
        "W1/A/256/x",
        "W1/A/-1/x",
        "W1/A/1x/x",
        "W1/A/1/",  // an empty name
        "W1/A/1/%4",
        "W1/A/1/%G0",
        "W1/A/1/x%",
        "W%zz/A/1/x",  // broken escapes
        "W1/A/1/" + std::string(NameOverrides::max_name_bytes + 1, 'n'),
        "W1/A/1/" + std::string(NameOverrides::max_name_bytes, 'n') + "%41",
    };
    for (const std::string &bad : table) {
        SCOPED_TRACE(bad);
        const NameOverrides decoded = NameOverrides::decode("W1/A/2/Good;" + bad + ";W1/B/3/Also");
        EXPECT_EQ(decoded.size(), 2u);
        EXPECT_EQ(decoded.shown("W1", 'A', 2, "own"), "Good");
        EXPECT_EQ(decoded.shown("W1", 'B', 3, "own"), "Also");
        EXPECT_EQ(decoded.shown("W1", 'A', 1, "own"), "own");
    }
    EXPECT_EQ(NameOverrides::decode("").size(), 0u);
}

TEST(IndiNames, NamesAndEntriesStopAtTheirLimits) {
    NameOverrides names;
    const std::string longest(NameOverrides::max_name_bytes, 'x');
    EXPECT_TRUE(names.set("W1", 'A', 1, longest, "own"));
    EXPECT_FALSE(names.set("W1", 'A', 1, longest + "x", "own"));  // refused, nothing changed
    EXPECT_EQ(names.shown("W1", 'A', 1, "own"), longest);
    // The wheel's own name, or an empty one, removes the override.
    EXPECT_TRUE(names.set("W1", 'A', 1, "own", "own"));
    EXPECT_EQ(names.size(), 0u);
    EXPECT_TRUE(names.set("W1", 'A', 1, "x", "own"));
    EXPECT_TRUE(names.set("W1", 'A', 1, "", "own"));
    EXPECT_EQ(names.size(), 0u);

    // Full: a new key is refused; one already there can be renamed or removed.
    // (appended, not concatenated: MinGW's GCC 12 misjudges "W" + std::string at -O3 and
    // warns -Wrestrict)
    const auto serial_of = [](std::size_t i) {
        std::string serial = "W";
        serial += std::to_string(i);
        return serial;
    };
    std::string text;
    for (std::size_t i = 0; i < NameOverrides::max_entries + 10; ++i) {
        const std::string serial = serial_of(i);
        if (i < NameOverrides::max_entries) {
            EXPECT_TRUE(names.set(serial, 'A', 1, "n", "own"));
        }
        if (i) text += ';';
        text += serial;
        text += "/A/1/n";
    }
    EXPECT_EQ(names.size(), NameOverrides::max_entries);
    EXPECT_FALSE(names.set("W9999", 'A', 1, "n", "own"));
    EXPECT_EQ(names.shown("W9999", 'A', 1, "own"), "own");
    EXPECT_TRUE(names.set("W0", 'A', 1, "renamed", "own"));
    EXPECT_EQ(names.shown("W0", 'A', 1, "own"), "renamed");
    EXPECT_TRUE(names.set("W0", 'A', 1, "", "own"));
    EXPECT_TRUE(names.set("W9999", 'A', 1, "n", "own"));  // room again

    // Decoding takes the first max_entries readable entries and no more.
    const NameOverrides decoded = NameOverrides::decode(std::string("junk;").append(text));
    EXPECT_EQ(decoded.size(), NameOverrides::max_entries);
    const std::string last = serial_of(NameOverrides::max_entries - 1);
    EXPECT_EQ(decoded.shown(last, 'A', 1, "own"), "n");
    const std::string past = serial_of(NameOverrides::max_entries);
    EXPECT_EQ(decoded.shown(past, 'A', 1, "own"), "own");
}

}  // namespace
