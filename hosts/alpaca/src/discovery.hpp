// Alpaca discovery: answers "alpacadiscovery1" datagrams with {"AlpacaPort": N}, on
// IPv4 (broadcasts included) and IPv6 (the multicast groups ff12::a1:9aca and, for
// this host, ff11::a1:9aca). The sockets share the port with other servers
// (SO_REUSEADDR, and SO_REUSEPORT where there is one).
//
// A request is answered only where the HTTP server can be reached: in the families it
// listens in, and, for a server bound to one address, only when the request came to
// that address or in over the interface that holds it (the reply then comes from that
// address). The IPv6 groups are joined on every interface, also on those that appear
// while the server runs.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net.hpp"

namespace tavo::alpaca {

// Whether a datagram is a discovery request this server answers.
bool is_discovery_request(std::string_view datagram);
// The reply to it.
std::string discovery_reply(int http_port);

// An IPv4 or IPv6 address (IPv4 in the first four bytes).
struct IpAddress {
    int family = 0;  // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> bytes{};
    static std::optional<IpAddress> parse(const std::string &numeric);
    bool is_wildcard() const;
    bool is_loopback() const;
    bool operator==(const IpAddress &) const = default;
};

// An address the HTTP server is bound to: numeric, "0.0.0.0" or "::" for every address.
struct HttpEndpoint {
    std::string address;
    int port = 0;
    bool v6_only = true;  // false: an IPv6 wildcard that takes IPv4 connections too
};

// Where a request came in: its family, the address it was sent to (a broadcast or
// multicast address, or one of the host's own) and the addresses of the interface it
// arrived on.
struct Arrival {
    int family = 0;
    IpAddress destination;
    std::vector<IpAddress> interface_addresses;
};

// The endpoint a request is answered for, and the address the reply comes from (none:
// the system's choice).
struct Answer {
    int http_port = 0;
    std::optional<IpAddress> source;
};

// The first endpoint by which the sender of the request can reach the HTTP server.
std::optional<Answer> answer_for(const std::vector<HttpEndpoint> &endpoints,
                                 const Arrival &arrival);

class Discovery {
  public:
    using Log = std::function<void(const std::string &)>;
    // Binds the sockets for the families the endpoints are in. Returns an error message
    // on failure.
    std::optional<std::string> open(int port, std::vector<HttpEndpoint> endpoints, Log log);
    void start();  // answers on a thread of its own until stop()
    void stop();
    ~Discovery();

  private:
    struct Bound {
        net::Socket fd;
        int family;
        bool joins_groups;  // IPv6
    };
    std::optional<std::string> open_family(int family, int port);
    void join_groups();  // on every interface not yet joined
    void answer(const Bound &socket);
    void run();
    [[maybe_unused]] net::Use winsock_;  // (first: the sockets are closed before it ends)
    std::vector<Bound> sockets_;
    std::vector<HttpEndpoint> endpoints_;
    std::set<unsigned> joined_;  // interfaces the IPv6 socket has joined the groups on
    std::chrono::steady_clock::time_point next_scan_{};
    Log log_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace tavo::alpaca
