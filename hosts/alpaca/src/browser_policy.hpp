// What a browser's page may do: a page of another site, or one that reached the server
// by a name that is not the server's own (DNS rebinding), changes nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api.hpp"

namespace tavo::alpaca::detail {

// The LAN suffixes under which a browser may reach the server besides its own names:
// "wheelhost.lan" is on this network, "wheelhost.example.org" may be anyone's.
inline constexpr std::string_view lan_suffixes[] = {".local",     ".lan",      ".home",
                                                    ".home.arpa", ".internal", ".localdomain"};

// Whether a browser's page that reached the server by `host` (a Host header) is this
// server's own: an address, localhost, a single-label name, a name under a LAN suffix,
// or one of `names` (the machine's names and every --allow-host).
bool known_host(std::string_view host, const std::vector<std::string> &names);

// Why a state-changing request must be refused as coming from another site's page, or
// nothing.
std::optional<std::string> foreign_page(const Request &request,
                                        const std::vector<std::string> &names);

// Why a browser's read of what names the wheels (management, setup pages, settings) must
// be refused: a page that reached the server by a name not its own (DNS rebinding), or a
// script of another origin. Requests that are not a browser's are never refused.
std::optional<std::string> foreign_reader(const Request &request,
                                          const std::vector<std::string> &names);
// The first half of that alone, for the device members: a page of another origin sees
// no reply to its reads anyway, but one on a rebound name does.
std::optional<std::string> rebound_reader(const Request &request,
                                          const std::vector<std::string> &names);

}  // namespace tavo::alpaca::detail
