/*
 * Turns the text of a request into typed values and writes the texts of replies. parse_form splits
 * and decodes the query or body into name and value pairs, Call::param looks one up, and the parse
 * functions read a number or flag from it. Malformed input comes back as an empty optional, not as
 * an exception or a default, so the caller chooses the reply.
 */
#include "request.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace tavo::alpaca {
namespace detail {
namespace {

// ASCII only and independent of the locale, which is enough for parameter names and flags.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// False for empty text, so parse_uint32 refuses "" and parse_int refuses a lone sign.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes form encoding: "a+b%41" becomes "a bA", as 4 * 16 + 1 is 65. One broken escape refuses
// the whole text.
std::optional<std::string> decode_component(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%') {
            // Both digits must be there: in "%4" the index 0 + 2 reaches the size 2, so it is
            // refused.
            if (i + 2 >= s.size()) return std::nullopt;
            const int high = hex_digit(s[i + 1]), low = hex_digit(s[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

Response text(int status, std::string reason) {
    Response r;
    r.status = status;
    r.content_type = "text/plain; charset=utf-8";
    // The body is built first because the next line moves the reason away.
    r.body = reason + "\n";
    r.reason = std::move(reason);
    return r;
}

std::string shown(std::string_view text) {
    std::string out = "'";
    for (std::size_t i = 0; i < text.size() && i < 40; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Line breaks and other control bytes become '?', so quoted input cannot start a new line
        // in the log.
        out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    if (text.size() > 40) out += "...";
    return out + "'";
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::optional<std::uint32_t> parse_uint32(std::string_view s) {
    if (!all_digits(s)) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so the value stays far below the 64-bit limit however long the
        // text is.
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::optional<std::int64_t> parse_int(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (!all_digits(s)) return std::nullopt;
    constexpr std::int64_t beyond = std::int64_t{1} << 32;
    std::int64_t value = 0;
    // Clamped at each step, so no number of digits overflows: "99999999999" gives 4294967296, and
    // with a minus sign -4294967296.
    for (char c : s) value = std::min(beyond, value * 10 + (c - '0'));
    return negative ? -value : value;
}

std::optional<bool> parse_bool(std::string_view s) {
    if (iequals(s, "true")) return true;
    if (iequals(s, "false")) return false;
    return std::nullopt;
}

// "/a/b/" gives "a", "b" and "", so a trailing slash shows as an empty last part. A path that does
// not begin with a slash gives no parts.
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> parts;
    if (path.empty() || path[0] != '/') return parts;
    path.remove_prefix(1);
    parts.reserve(static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1);
    while (true) {
        const auto slash = path.find('/');
        parts.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

std::string trimmed(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return std::string(s);
}

std::string alpaca_document(std::uint32_t client_transaction, std::uint32_t server_transaction,
                            int error, const std::string &message, const nlohmann::json *value) {
    const auto written = [](const nlohmann::json &json) {
        // With the default error handler dump throws on invalid UTF-8; replace keeps the reply
        // going out.
        return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    std::string out;
    out.reserve(128 + message.size());
    out += "{\"ClientTransactionID\":";
    out += std::to_string(client_transaction);
    out += ",\"ErrorMessage\":";
    out += message.empty() ? std::string("\"\"") : written(nlohmann::json(message));
    out += ",\"ErrorNumber\":";
    out += std::to_string(error);
    out += ",\"ServerTransactionID\":";
    out += std::to_string(server_transaction);
    // A null pointer leaves the member out, while a pointer to a JSON null writes "Value":null.
    if (value != nullptr) {
        out += ",\"Value\":";
        out += written(*value);
    }
    out += '}';
    return out;
}

}  // namespace detail

using namespace detail;

// Pairs keep their order and repeats: "a=1&&b" gives a with "1" and b with "". One item that
// cannot be decoded refuses the whole form.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_form(std::string_view text) {
    Form out;
    while (!text.empty()) {
        const auto amp = text.find('&');
        const auto item = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
        if (item.empty()) continue;
        // Split at the first '=' and before decoding, so "a=b=c" has the value "b=c" and an
        // encoded '&' or '=' stays part of its value.
        const auto eq = item.find('=');
        auto name = decode_component(item.substr(0, eq));
        auto value = decode_component(eq == std::string_view::npos ? std::string_view{}
                                                                   : item.substr(eq + 1));
        if (!name || !value) return std::nullopt;
        out.emplace_back(std::move(*name), std::move(*value));
    }
    return out;
}

std::optional<std::string> Api::Call::param(std::string_view name) const {
    // The first match wins when a name is sent more than once.
    for (const auto &[key, value] : params)
        if (put ? key == name : iequals(key, name)) return value;
    return std::nullopt;
}

}  // namespace tavo::alpaca
