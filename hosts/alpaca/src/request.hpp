// Reading a request: the plain-text replies for a request that is not understood, the
// path's parts, the form (query or body) and the numbers and flags in it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api.hpp"

namespace tavo::alpaca {

namespace detail {

using Form = std::vector<std::pair<std::string, std::string>>;

// A plain-text reply: the reason, for the client and for the log.
Response text(int status, std::string reason);

// Bytes of outside input quoted in a reason: printable ASCII only, and not too long.
std::string shown(std::string_view text);

bool iequals(std::string_view a, std::string_view b);

std::optional<std::uint32_t> parse_uint32(std::string_view s);

// An integer in decimal with an optional sign; values beyond int32 are clamped to
// just outside it, so that they stay well-formed but out of every range.
std::optional<std::int64_t> parse_int(std::string_view s);

std::optional<bool> parse_bool(std::string_view s);

std::vector<std::string> split_path(std::string_view path);

// Without the spaces around it.
std::string trimmed(std::string_view s);

// An Alpaca reply's document, with a Value when `value` is given: the bytes the JSON
// library writes for the whole object (members in name order, invalid UTF-8 replaced),
// without building the object (a map of five members, the dearest part of a request).
std::string alpaca_document(std::uint32_t client_transaction, std::uint32_t server_transaction,
                            int error, const std::string &message, const nlohmann::json *value);

}  // namespace detail

// One request being answered: its parameters, read once.
struct Api::Call {
    const Request &request;
    detail::Form params;
    bool put = false;
    // The client whose hold the request reads or changes: the ClientID parameter spelled
    // exactly so (a GET's id in another case is checked but names no client); 0, the
    // anonymous client, when none was sent.
    std::uint32_t client_id = 0;
    std::uint32_t client_transaction = 0;

    // GET names in any case; PUT names exactly as Alpaca writes them.
    std::optional<std::string> param(std::string_view name) const;
};

}  // namespace tavo::alpaca
