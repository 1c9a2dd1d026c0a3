#include "discovery.hpp"

#include "net.hpp"

namespace tavo::alpaca {
namespace {

constexpr std::string_view magic = "alpacadiscovery1";

std::string last_error(const std::string &what) {
    return what + ": " + net::last_error();
}

}  // namespace

bool is_discovery_request(std::string_view datagram) {
    // Bytes 16 to 63 are reserved for later versions of the request.
    return datagram.size() >= magic.size() && datagram.size() <= 64 &&
           datagram.substr(0, magic.size()) == magic;
}

std::string discovery_reply(int http_port) {
    return "{\"AlpacaPort\":" + std::to_string(http_port) + "}";
}

std::optional<std::string> Discovery::open(int port, int http_port, const std::string &listen_host,
                                           Log log) {
    http_port_ = http_port;
    log_ = std::move(log);
    in_addr v4_loopback{};
    in6_addr v6_loopback{};
    const bool on_v4_loopback = ::inet_pton(AF_INET, listen_host.c_str(), &v4_loopback) == 1 &&
                                (ntohl(v4_loopback.s_addr) >> 24) == 127;
    const bool on_v6_loopback = ::inet_pton(AF_INET6, listen_host.c_str(), &v6_loopback) == 1 &&
                                IN6_IS_ADDR_LOOPBACK(&v6_loopback);
    const bool loopback_only = on_v4_loopback || on_v6_loopback || listen_host == "localhost";

    // IPv4.
    if (!on_v6_loopback) {
        const net::Socket fd = net::udp_socket(AF_INET);
        if (fd == net::no_socket) return last_error("discovery socket");
        sockets_.push_back(fd);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = on_v4_loopback  ? v4_loopback.s_addr
                                  : loopback_only ? htonl(INADDR_LOOPBACK)
                                                  : htonl(INADDR_ANY);
        if (!net::share_port(fd) || !net::set_option(fd, SOL_SOCKET, SO_BROADCAST, 1))
            return last_error("discovery socket options");
        if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            return last_error("discovery on UDP port " + std::to_string(port));
    }
    // IPv6, when the host has it.
    if (!on_v4_loopback && listen_host != "localhost") {
        const net::Socket fd = net::udp_socket(AF_INET6);
        if (fd != net::no_socket) {
            sockets_.push_back(fd);
            net::set_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(static_cast<std::uint16_t>(port));
            address.sin6_addr = on_v6_loopback ? v6_loopback : in6addr_any;
            if (!net::share_port(fd)) return last_error("discovery socket options");
            if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
                if (on_v6_loopback)
                    return last_error("discovery on UDP port " + std::to_string(port));
                // No IPv6 here: IPv4 discovery still works.
                net::close_socket(fd);
                sockets_.pop_back();
            } else if (!on_v6_loopback) {
                for (const char *group : {"ff12::a1:9aca", "ff11::a1:9aca"}) {
                    ipv6_mreq request{};
                    ::inet_pton(AF_INET6, group, &request.ipv6mr_multiaddr);
                    request.ipv6mr_interface = 0;
                    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP,
                                     reinterpret_cast<const char *>(&request), sizeof request) != 0)
                        log_(std::string("discovery: cannot join ") + group + ": " +
                             net::last_error());
                }
            }
        }
    }
    return std::nullopt;
}

void Discovery::start() {
    thread_ = std::thread([this] { run(); });
}

void Discovery::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
}

Discovery::~Discovery() {
    stop();
    for (const auto fd : sockets_) net::close_socket(fd);
}

void Discovery::run() {
    std::vector<pollfd> fds;
    for (const auto fd : sockets_) fds.push_back({fd, POLLIN, 0});
    const std::string reply = discovery_reply(http_port_);
    while (!stopping_) {
        if (net::poll_sockets(fds.data(), fds.size(), 200) <= 0) continue;
        for (const auto &p : fds) {
            if ((p.revents & POLLIN) == 0) continue;
            char buffer[128];
            sockaddr_storage from{};
            socklen_t from_size = sizeof from;
            const auto n = ::recvfrom(p.fd, buffer, static_cast<int>(sizeof buffer), 0,
                                      reinterpret_cast<sockaddr *>(&from), &from_size);
            if (n < 0) continue;
            if (!is_discovery_request(std::string_view(buffer, static_cast<std::size_t>(n))))
                continue;
            if (::sendto(p.fd, reply.data(), static_cast<int>(reply.size()), 0,
                         reinterpret_cast<sockaddr *>(&from), from_size) < 0)
                log_(last_error("discovery reply"));
        }
    }
}

}  // namespace tavo::alpaca
