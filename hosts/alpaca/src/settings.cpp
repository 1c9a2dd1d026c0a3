#include "settings.hpp"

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

ServerSettings from_json(const json &doc) {
    ServerSettings s;
    if (!doc.is_object()) throw std::runtime_error("the file is not a JSON object");
    if (doc.contains("listen")) s.listen = doc.at("listen").get<std::string>();
    if (doc.contains("discovery")) s.discovery = doc.at("discovery").get<bool>();
    if (doc.contains("location")) s.location = doc.at("location").get<std::string>();
    if (doc.contains("wheels")) {
        for (const auto &[serial, w] : doc.at("wheels").items()) {
            WheelSettings ws;
            const auto number = w.at("device_number").get<std::int64_t>();
            if (number < 0 || number > 0xFFFFFFFF)
                throw std::runtime_error("a device number is out of range");
            ws.device_number = static_cast<std::uint32_t>(number);
            ws.unique_id = w.at("unique_id").get<std::string>();
            if (w.contains("letter") && !w.at("letter").is_null()) {
                const auto letter = w.at("letter").get<std::string>();
                if (letter.size() != 1 || letter[0] < 'A' || letter[0] > 'K')
                    throw std::runtime_error("a wheel letter is not one of A to K");
                ws.letter = letter[0];
            }
            if (w.contains("focus_offsets"))
                ws.focus_offsets = w.at("focus_offsets").get<std::vector<int>>();
            for (const auto &[other, o] : s.wheels)
                if (o.device_number == ws.device_number)
                    throw std::runtime_error("two wheels have the same device number");
            s.wheels[serial] = std::move(ws);
        }
    }
    return s;
}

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
    return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

ServerSettings load_settings(const std::filesystem::path &file, const Warn &warn) {
    std::stringstream content;
    {
        std::ifstream in(file, std::ios::binary);
        if (!in) return {};
        content << in.rdbuf();
    }  // closed before it may be moved aside (Windows renames no open file)
    try {
        return from_json(json::parse(content.str()));
    } catch (const std::exception &e) {
        auto aside = file;
        aside += ".corrupt-" + utc_stamp();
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
    if (!folder.empty()) std::filesystem::create_directories(folder, ec);
    if (ec) return "cannot make " + platform::path_text(folder) + ": " + ec.message();
    return platform::replace_file(file, to_json(settings));
}

std::string random_uuid() {
    std::random_device random;
    unsigned char bytes[16];
    for (auto &b : bytes) b = static_cast<unsigned char>(random() & 0xFF);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace tavo::alpaca
