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
    if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos)
        host = host.substr(0, colon);
    return host;
}

bool is_ip_literal(std::string_view name) {
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') return true;  // IPv6
    return !name.empty() &&
           name.find_first_not_of("0123456789.") == std::string_view::npos;  // IPv4
}

// Whether a browser's page that reached the server by `host` is this server's own: an
// address, localhost, or one of the machine's names.
bool known_host(std::string_view host, const std::vector<std::string> &names) {
    const std::string_view name = host_name(host);
    if (is_ip_literal(name) || iequals(name, "localhost")) return true;
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string &known) { return iequals(name, known); });
}

}  // namespace

std::optional<std::string> foreign_page(const Request &request,
                                        const std::vector<std::string> &names) {
    if (iequals(request.fetch_site, "cross-site"))
        return "refused: a state-changing request from another site's page "
               "(Sec-Fetch-Site: cross-site)";
    if (request.origin && !same_origin(*request.origin, request.host))
        return "refused: a state-changing request from the web page at " + shown(*request.origin) +
               ", not from this server";
    if (request.origin && !known_host(request.host, names))
        return "refused: a state-changing request from a page that reached this server by the "
               "name " +
               shown(host_name(request.host)) +
               ", which is not one of its own (use its address or host name)";
    return std::nullopt;
}

}  // namespace tavo::alpaca::detail
