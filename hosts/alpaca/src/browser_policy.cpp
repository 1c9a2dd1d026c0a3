/*
 * Turns a request's Host, Origin and Sec-Fetch headers into a verdict on a browser's page: nothing
 * to let it through, or the text of the refusal. Two tests carry the verdicts: whether Origin
 * matches Host, and whether Host is a name the server takes as its own. The first is not enough
 * alone, because on a rebound name Origin and Host agree. No state is kept between calls.
 */
#include "browser_policy.hpp"

#include <algorithm>

#include "request.hpp"

namespace tavo::alpaca::detail {
namespace {

// A browser sends Origin with a request from a page; it must be this very server's
// page: http, and the host and port the request was sent to.
bool same_origin(std::string_view origin, std::string_view host) {
    constexpr std::string_view scheme = "http://";
    if (host.empty() || origin.size() <= scheme.size() ||
        !iequals(origin.substr(0, scheme.size()), scheme))
        return false;
    return iequals(origin.substr(scheme.size()), host);
}

// The name part of a Host header: "[::1]:11111" -> "[::1]", "wheels:80" -> "wheels".
std::string_view host_name(std::string_view host) {
    const std::size_t colon = host.rfind(':');
    // In "[::1]" without a port the last colon belongs to the address; the ']' behind it keeps the
    // name whole.
    if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos)
        host = host.substr(0, colon);
    return host;
}

bool is_ip_literal(std::string_view name) {
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') return true;  // IPv6
    return !name.empty() &&
           name.find_first_not_of("0123456789.") == std::string_view::npos;  // IPv4
}

bool ends_with(std::string_view name, std::string_view suffix) {
    // Strictly longer, so a bare ".lan" with no name in front does not pass.
    return name.size() > suffix.size() && iequals(name.substr(name.size() - suffix.size()), suffix);
}

std::string not_own_name(const Request &request, std::string_view what) {
    const auto name = host_name(request.host);
    return "refused: " + std::string(what) + " from a page that reached this server by the name " +
           shown(name) +
           ", which is not one of its own (use its address or host name, or start the server "
           "with --allow-host " +
           shown(name) + ")";
}

}  // namespace

bool known_host(std::string_view host, const std::vector<std::string> &names) {
    std::string_view name = host_name(host);
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);  // "wheelhost.lan."
    // An empty Host, ":80" and "." all end here.
    if (name.empty()) return false;
    if (is_ip_literal(name) || name.find('.') == std::string_view::npos) return true;
    for (const auto suffix : lan_suffixes)
        if (ends_with(name, suffix)) return true;
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string &known) { return iequals(name, known); });
}

std::optional<std::string> foreign_page(const Request &request,
                                        const std::vector<std::string> &names) {
    if (iequals(request.fetch_site, "cross-site"))
        return "refused: a state-changing request from another site's page "
               "(Sec-Fetch-Site: cross-site)";
    if (request.origin && !same_origin(*request.origin, request.host))
        return "refused: a state-changing request from the web page at " + shown(*request.origin) +
               ", not from this server";
    // A page on a rebound name passes the test above, both headers saying "name.example:11111";
    // the name itself gives it away.
    if (request.origin && !known_host(request.host, names))
        return not_own_name(request, "a state-changing request");
    return std::nullopt;
}

std::optional<std::string> rebound_reader(const Request &request,
                                          const std::vector<std::string> &names) {
    // Browsers send no Origin with an ordinary read of the same origin, so the Sec-Fetch headers
    // count as signs of a browser too.
    const bool browser = request.origin || request.fetch_metadata || !request.fetch_site.empty();
    if (browser && !known_host(request.host, names)) return not_own_name(request, "a read");
    return std::nullopt;
}

std::optional<std::string> foreign_reader(const Request &request,
                                          const std::vector<std::string> &names) {
    if (request.origin && !same_origin(*request.origin, request.host))
        return "refused: a read from the web page at " + shown(*request.origin) +
               ", not from this server";
    return rebound_reader(request, names);
}

}  // namespace tavo::alpaca::detail
