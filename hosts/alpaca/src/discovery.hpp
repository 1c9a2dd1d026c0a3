// Alpaca discovery: answers "alpacadiscovery1" datagrams with {"AlpacaPort": N}, on
// IPv4 (broadcasts included) and IPv6 (the multicast groups ff12::a1:9aca and, for
// this host, ff11::a1:9aca). The sockets share the port with other servers
// (SO_REUSEADDR, and SO_REUSEPORT where there is one).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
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

class Discovery {
  public:
    using Log = std::function<void(const std::string &)>;
    // Binds the sockets: to the loopback address given when the HTTP server listens on
    // loopback only, else to every address. Returns an error message on failure.
    std::optional<std::string> open(int port, int http_port, const std::string &listen_host,
                                    Log log);
    void start();  // answers on a thread of its own until stop()
    void stop();
    ~Discovery();

  private:
    void run();
    [[maybe_unused]] net::Use winsock_;  // (first: the sockets are closed before it ends)
    std::vector<net::Socket> sockets_;
    int http_port_ = 0;
    Log log_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace tavo::alpaca
