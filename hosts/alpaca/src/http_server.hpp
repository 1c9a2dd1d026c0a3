// tavo-alpaca's HTTP/1.1 transport: every connection a coroutine on one io_context served by
// a few threads, every size, count and time bounded. It turns bytes into a Request for the
// request layer and its Response back into bytes; it knows nothing of Alpaca.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api.hpp"

namespace tavo::alpaca::http {

// The bounds, documented in docs/alpaca.md ("Limits").
inline constexpr std::size_t header_limit = 8 * 1024;  // request line and header fields
inline constexpr std::size_t max_header_fields = 64;
inline constexpr std::size_t body_limit = 16 * 1024;  // after de-chunking
// A chunk's extensions (";name=value" after its size), each chunk; the trailer fields
// count against header_limit and max_header_fields with the header's own.
inline constexpr std::size_t chunk_extension_limit = 1024;
// From the first byte of a request to the end of its header; one deadline, not per byte.
inline constexpr std::chrono::seconds header_deadline{5};
// From the end of the header to the end of the body, and for writing a reply.
inline constexpr std::chrono::seconds body_deadline{5};
inline constexpr std::chrono::seconds write_deadline{5};
// A connection with no request under way is closed after this (--keep-alive).
inline constexpr std::chrono::seconds default_keep_alive{10};
inline constexpr std::size_t max_connections = 2048;
// What all connections together may hold for requests not yet answered (read buffers,
// bodies, header fields); a connection that needs more gets 503 and is closed.
inline constexpr std::size_t buffer_budget = 4 * 1024 * 1024;
// Per client address; an IPv6 client by its /64 (one host may hold many addresses in
// it), and none for loopback peers (every local program is 127.0.0.1 or ::1: one holding
// 64 connections must not lock the others out), which the total bounds.
inline constexpr std::size_t max_connections_per_address = 64;
inline constexpr int listen_backlog = 128;
inline constexpr int default_threads = 2;  // --threads
inline constexpr int max_threads = 16;
// Connections refused for the limits are logged at most once in this time, and at the
// latest this long after they were refused, with the addresses refused most.
inline constexpr std::chrono::seconds refusal_log_interval{60};

// The key a client address is counted by for max_connections_per_address: the address,
// an IPv6 address's /64 ("2001:db8::/64"); "" for loopback, which is not capped.
std::string address_key(const std::string &address);

// One address to listen on, as given: a host name or an IP address (IPv6 without
// brackets); port 0 takes a free port.
struct ListenAddress {
    std::string host;
    int port = 0;
};

// "HOST:PORT" or "[IPv6]:PORT"; nullopt when it is neither.
std::optional<ListenAddress> parse_listen(const std::string &text);

// An address the server is listening on, with its port (the one chosen when 0 was asked).
struct Endpoint {
    std::string address;  // numeric: "127.0.0.1", "::" (IPv6 without brackets)
    int port = 0;
};

// The request layer as the transport sees it: a parsed request, the request target as
// sent (for the log) and the peer's address, to one response.
using Handler = std::function<Response(const Request &request, std::string_view target,
                                       const std::string &peer)>;
using Log = std::function<void(const std::string &line)>;

struct Options {
    std::chrono::seconds keep_alive = default_keep_alive;
    int threads = default_threads;
    // The limits above that a server may be given lower (the tests' servers do).
    std::size_t max_connections = http::max_connections;
    std::chrono::milliseconds refusal_log_interval = http::refusal_log_interval;
};

class Server {
  public:
    Server(Handler handler, Log log, Options options = {});
    ~Server();  // stops
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds and listens on every address (a host name on each of its addresses); "::" is
    // both stacks unless an IPv4 address is also listed, then IPv6 only. On failure, the
    // message for the user ("cannot listen on 127.0.0.1:11111: ...") and nothing bound.
    std::optional<std::string> listen(const std::vector<ListenAddress> &addresses);
    // What listen() bound, in order.
    const std::vector<Endpoint> &endpoints() const;
    // Starts accepting and serving on the threads; returns at once.
    void start();
    // Closes the listeners and every connection, and joins the threads. Idempotent.
    void stop();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The whole path without a socket: the bytes a client sent on one connection, in, and the
// bytes the server answers, out, with the same parser, limits and checks as a connection.
// A request cut short gets no answer (a connection would wait for the rest).
struct AnswerEnd {
    bool waiting = false;    // the bytes ended inside a request
    std::size_t unread = 0;  // bytes not read: after a reply that closed, or the part waited on
};
std::string answer_bytes(std::string_view input, const Handler &handler, AnswerEnd *end = nullptr);

}  // namespace tavo::alpaca::http
