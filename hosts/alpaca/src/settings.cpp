/*
 * Converts ServerSettings to JSON text and back, and makes the UUID texts that identify wheels.
 * load_settings() passes the file's bytes to the parser and then to from_json(), which throws on a
 * value of the wrong type or range; load_settings() catches that and falls back to the defaults.
 * save_settings() goes the other way through to_json(), so a field added to one of the two
 * converters must be added to the other or it is lost at the next save. Nothing here takes a lock,
 * so callers that share the settings must hold their own.
 */
#include "settings.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "platform.hpp"

namespace tavo::alpaca {
namespace {

using nlohmann::json;

// An absent key keeps the struct's default and an unknown key is ignored. Within a wheel,
// device_number and unique_id are required, since at() throws without them.
ServerSettings from_json(const json &doc) {
    ServerSettings s;
    if (!doc.is_object()) throw std::runtime_error("the file is not a JSON object");
    if (doc.contains("listen")) s.listen = doc.at("listen").get<std::string>();
    if (doc.contains("discovery")) s.discovery = doc.at("discovery").get<bool>();
    if (doc.contains("location")) s.location = doc.at("location").get<std::string>();
    if (doc.contains("wheels")) {
        for (const auto &[serial, w] : doc.at("wheels").items()) {
            WheelSettings ws;
            // Read as 64 bits so that the range check sees the real value: 4294967296 narrowed
            // straight to 32 bits would pass as device 0.
            const auto number = w.at("device_number").get<std::int64_t>();
            if (number < 0 || number > 0xFFFFFFFF)
                throw std::runtime_error("a device number is out of range");
            ws.device_number = static_cast<std::uint32_t>(number);
            ws.unique_id = w.at("unique_id").get<std::string>();
            // to_json() writes null for an unset letter, so null and an absent key mean the same.
            if (w.contains("letter") && !w.at("letter").is_null()) {
                const auto letter = w.at("letter").get<std::string>();
                if (letter.size() != 1 || letter[0] < 'A' || letter[0] > 'K')
                    throw std::runtime_error("a wheel letter is not one of A to K");
                ws.letter = letter[0];
            }
            if (w.contains("focus_offsets"))
                ws.focus_offsets = w.at("focus_offsets").get<std::vector<int>>();
            // Comparing with the wheels stored so far finds every clash, because each wheel is
            // checked as it comes in. One clash rejects the whole file.
            for (const auto &[other, o] : s.wheels)
                if (o.device_number == ws.device_number)
                    throw std::runtime_error("two wheels have the same device number");
            s.wheels[serial] = std::move(ws);
        }
    }
    return s;
}

// Hyphens go before bytes 4, 6, 8 and 10, which gives the usual 8-4-4-4-12 groups.
std::string uuid_text(const unsigned char (&bytes)[16]) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 0x0F];
    }
    return out;
}

// n must be 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit value.
std::uint32_t rotate_left(std::uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// SHA-1 of the bytes (FIPS 180-4); used for name-based UUIDs only, not for security.
std::array<unsigned char, 20> sha1(std::string_view data) {
    std::array<std::uint32_t, 5> h = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::string message(data);
    // Pads to whole 64-byte blocks: one 0x80 byte, zeros up to 56 modulo 64, then an 8-byte
    // length. An 18-byte input grows to 19, 56 and then 64 bytes; a 56-byte one needs a second
    // block and ends at 128.
    message += static_cast<char>(0x80);
    while (message.size() % 64 != 56) message += '\0';
    // The length is that of the unpadded data, appended high byte first.
    const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
    for (int i = 7; i >= 0; --i) message += static_cast<char>((bits >> (i * 8)) & 0xFF);
    for (std::size_t block = 0; block < message.size(); block += 64) {
        std::array<std::uint32_t, 80> w{};
        // Words are big-endian. The cast keeps a byte above 0x7F from being sign-extended over the
        // bits already shifted in.
        for (std::size_t i = 0; i < 16; ++i)
            for (std::size_t b = 0; b < 4; ++b)
                w[i] = (w[i] << 8) | static_cast<unsigned char>(message[block + i * 4 + b]);
        for (std::size_t i = 16; i < 80; ++i)
            w[i] = rotate_left(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        // These are copies: h must keep its values until the rounds are done and the results are
        // added to it.
        auto [a, b, c, d, e] = h;
        for (std::size_t i = 0; i < 80; ++i) {
            std::uint32_t f = 0, k = 0;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            // Unsigned overflow wraps modulo 2^32, as the algorithm needs. This is computed before
            // the shifts below overwrite a and e.
            const std::uint32_t next = rotate_left(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rotate_left(b, 30);
            b = a;
            a = next;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    std::array<unsigned char, 20> out{};
    // High byte of each word first: byte 5 is h[1] shifted right by 16.
    for (std::size_t i = 0; i < 20; ++i)
        out[i] = static_cast<unsigned char>((h[i / 4] >> (24 - 8 * (i % 4))) & 0xFF);
    return out;
}

// The namespace of TAVO's wheels' UniqueIDs (made once at random; never to change).
constexpr std::array<unsigned char, 16> wheel_namespace = {
    0x3c, 0x5e, 0x8a, 0x61, 0x0d, 0x2f, 0x4b, 0x97, 0xa4, 0x16, 0x7e, 0xc2, 0x59, 0xd0, 0x83, 0x1b};

// The stamp goes into a file name, so it has no colons, which Windows does not allow there.
std::string utc_stamp() {
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    const std::tm tm = platform::utc_time(now);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &tm);
    return buffer;
}

}  // namespace

std::filesystem::path settings_file(const std::optional<std::string> &state_dir) {
    if (state_dir) return platform::path_from_utf8(*state_dir) / "alpaca.json";
    return platform::default_settings_folder() / "alpaca.json";
}

std::string to_json(const ServerSettings &settings) {
    nlohmann::ordered_json doc;
    doc["listen"] = settings.listen;
    doc["discovery"] = settings.discovery;
    doc["location"] = settings.location;
    doc["wheels"] = nlohmann::ordered_json::object();
    for (const auto &[serial, w] : settings.wheels) {
        auto &entry = doc["wheels"][serial];
        entry["device_number"] = w.device_number;
        entry["unique_id"] = w.unique_id;
        entry["letter"] = w.letter ? nlohmann::ordered_json(std::string(1, *w.letter)) : nullptr;
        entry["focus_offsets"] = w.focus_offsets;
    }
    // With the replace handler, bytes that are not valid UTF-8 become replacement characters; the
    // default handler would throw.
    return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

ServerSettings load_settings(const std::filesystem::path &file, const Warn &warn) {
    std::stringstream content;
    {
        std::ifstream in(file, std::ios::binary);
        if (!in) return {};
        content << in.rdbuf();
    }  // closed before it may be moved aside (Windows renames no open file)
    // Syntax errors and from_json()'s own checks end in the same catch. An empty file is not valid
    // JSON and goes there too.
    try {
        return from_json(json::parse(content.str()));
    } catch (const std::exception &e) {
        auto aside = file;
        aside += ".corrupt-" + utc_stamp();
        // The error_code overload does not throw, so a failed move only changes the warning's
        // wording and the server still starts.
        std::error_code ec;
        std::filesystem::rename(file, aside, ec);
        warn("settings file " + platform::path_text(file) + " is unusable (" + e.what() + "); " +
             (ec ? "could not move it aside: " + ec.message()
                 : "moved to " + platform::path_text(aside)) +
             "; starting with default settings");
        return {};
    }
}

std::optional<std::string> save_settings(const std::filesystem::path &file,
                                         const ServerSettings &settings) {
    std::error_code ec;
    const auto folder = file.parent_path();
    // A bare file name has no parent path, and there is then no folder to make. A folder that
    // already exists is no error.
    if (!folder.empty()) std::filesystem::create_directories(folder, ec);
    if (ec) return "cannot make " + platform::path_text(folder) + ": " + ec.message();
    return platform::replace_file(file, to_json(settings));
}

std::string random_uuid() {
    std::random_device random;
    unsigned char bytes[16];
    for (auto &b : bytes) b = static_cast<unsigned char>(random() & 0xFF);
    // The high four bits of byte 6 hold the version and the top two bits of byte 8 the variant:
    // 0xAB becomes 0x4B, and 0xFF becomes 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    return uuid_text(bytes);
}

std::string name_uuid(const std::array<unsigned char, 16> &space, std::string_view name) {
    std::string input(space.begin(), space.end());
    input += name;
    const auto digest = sha1(input);
    unsigned char bytes[16];
    // The digest has 20 bytes and a UUID 16, so the last four are dropped. The version and variant
    // bits are set after this copy, which would otherwise overwrite them.
    std::copy_n(digest.begin(), 16, bytes);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x50);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    return uuid_text(bytes);
}

// Depends on nothing but the serial number, so a wheel gets the same UniqueID again even if the
// settings file is lost.
std::string serial_uuid(std::string_view serial) {
    return name_uuid(wheel_namespace, serial);
}

}  // namespace tavo::alpaca
