#include "http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace tavo::alpaca::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using BeastRequest = bhttp::request<bhttp::string_body>;
using BeastResponse = bhttp::response<bhttp::string_body>;
using Parser = bhttp::request_parser<bhttp::string_body>;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Unparsed bytes held per connection: a header and a body's worth; pipelined requests
// beyond that wait in the socket.
constexpr std::size_t read_buffer_limit = header_limit + body_limit;
// What an idle connection reads its next request's first bytes into.
constexpr std::size_t first_read = 512;
// How long the listener pauses when accept() fails (out of descriptors, say).
constexpr std::chrono::milliseconds accept_pause{100};

void make_parser(std::optional<Parser> &parser) {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(header_limit));
    parser->body_limit(body_limit);
}

// A request the transport refuses before the request layer sees it; the connection
// is closed after the reply.
struct Refusal {
    bhttp::status status;
    std::string reason;
};

BeastResponse refusal_response(const Refusal &refusal) {
    BeastResponse response{refusal.status, 11};
    response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    response.body() = refusal.reason + "\n";
    response.keep_alive(false);
    response.prepare_payload();
    return response;
}

// Why the parser stopped, as a reply; nullopt where the peer is gone and nothing is owed.
// `unparsed`: the bytes the parser left, where a header over the limit is.
std::optional<Refusal> refusal_for(const error_code &ec, std::string_view unparsed = {}) {
    if (ec == bhttp::error::header_limit) {
        if (unparsed.substr(0, header_limit).find('\n') == std::string_view::npos)
            return Refusal{bhttp::status::uri_too_long,
                           "request line longer than " + std::to_string(header_limit) + " bytes"};
        return Refusal{bhttp::status::request_header_fields_too_large,
                       "request header larger than " + std::to_string(header_limit) + " bytes"};
    }
    if (ec == bhttp::error::body_limit)
        return Refusal{bhttp::status::payload_too_large,
                       "request body larger than " + std::to_string(body_limit) + " bytes"};
    if (ec == beast::error::timeout)
        return Refusal{bhttp::status::request_timeout, "request not received in time"};
    if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
        ec != bhttp::error::need_more && ec != bhttp::error::buffer_overflow)
        return Refusal{bhttp::status::bad_request, "malformed request: " + ec.message()};
    return std::nullopt;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return beast::iequals(a, b);
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// What the parser lets through and this server does not: more fields than the count,
// a repeated Content-Length (even of one value), a transfer coding other than chunked.
// (Content-Length beside Transfer-Encoding the parser refuses itself.)
std::optional<Refusal> refuse_header(const BeastRequest &header) {
    const auto fields = static_cast<std::size_t>(std::distance(header.begin(), header.end()));
    if (fields > max_header_fields)
        return Refusal{bhttp::status::request_header_fields_too_large,
                       "more than " + std::to_string(max_header_fields) + " header fields"};
    if (header.count(bhttp::field::content_length) > 1 ||
        header[bhttp::field::content_length].find(',') != beast::string_view::npos)
        return Refusal{bhttp::status::bad_request, "more than one Content-Length"};
    if (header.count(bhttp::field::transfer_encoding) > 1)
        return Refusal{bhttp::status::not_implemented, "only one Transfer-Encoding is supported"};
    if (const auto te = header.find(bhttp::field::transfer_encoding); te != header.end())
        if (!equals_ignoring_case(trimmed(te->value()), "chunked"))
            return Refusal{bhttp::status::not_implemented,
                           "Transfer-Encoding other than chunked is not supported"};
    return std::nullopt;
}

bool wants_continue(const BeastRequest &header) {
    const auto expect = header.find(bhttp::field::expect);
    return expect != header.end() && equals_ignoring_case(trimmed(expect->value()), "100-continue");
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent escapes decoded ('+' stays); a malformed escape is kept as it is.
std::string decode_path(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size() && hex_digit(path[i + 1]) >= 0 &&
            hex_digit(path[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(path[i + 1]) * 16 + hex_digit(path[i + 2]));
            i += 2;
        } else {
            out += path[i];
        }
    }
    return out;
}

Request to_request(const BeastRequest &message) {
    Request request;
    request.method = std::string(message.method_string());
    const std::string_view target = message.target();
    const auto mark = target.find('?');
    request.path = decode_path(target.substr(0, mark));
    if (mark != std::string_view::npos) request.query = std::string(target.substr(mark + 1));
    request.body = message.body();
    if (const auto origin = message.find(bhttp::field::origin); origin != message.end())
        request.origin = std::string(origin->value());
    request.host = std::string(message[bhttp::field::host]);
    request.fetch_site = std::string(message["Sec-Fetch-Site"]);
    return request;
}

BeastResponse respond(const BeastRequest &message, const Handler &handler,
                      const std::string &peer) {
    const Response answer = handler(to_request(message), message.target(), peer);
    BeastResponse response{static_cast<bhttp::status>(answer.status), message.version()};
    for (const auto &[name, value] : answer.headers) response.set(name, value);
    if (!answer.content_type.empty()) response.set(bhttp::field::content_type, answer.content_type);
    response.keep_alive(message.keep_alive());
    if (message.method() == bhttp::verb::head) {
        response.content_length(answer.body.size());  // and no body
    } else {
        response.body() = answer.body;
        response.prepare_payload();
    }
    return response;
}

std::string to_bytes(const BeastResponse &response) {
    std::ostringstream out;
    out << response;
    return out.str();
}

// The connections open, in all and per address; each connection holds a Slot.
class Census {
  public:
    explicit Census(const Log &log) : log_(log) {}

    class Slot {
      public:
        Slot(Census &census, std::string address)
            : census_(&census), address_(std::move(address)) {}
        Slot(Slot &&other) noexcept
            : census_(std::exchange(other.census_, nullptr)), address_(std::move(other.address_)) {}
        Slot(const Slot &) = delete;
        Slot &operator=(const Slot &) = delete;
        Slot &operator=(Slot &&) = delete;
        ~Slot() {
            if (census_) census_->leave(address_);
        }
        const std::string &address() const { return address_; }

      private:
        Census *census_;
        std::string address_;
    };

    // A slot for a new connection from `address`, or nullopt past a limit (logged).
    std::optional<Slot> enter(const std::string &address) {
        std::lock_guard lock(mutex_);
        auto &count = per_address_[address];
        if (total_ >= max_connections || count >= max_connections_per_address) {
            if (count == 0) per_address_.erase(address);
            note_refusal(address);
            return std::nullopt;
        }
        ++count;
        ++total_;
        return std::optional<Slot>(std::in_place, *this, address);
    }

  private:
    void leave(const std::string &address) {
        std::lock_guard lock(mutex_);
        --total_;
        if (const auto it = per_address_.find(address);
            it != per_address_.end() && --it->second == 0)
            per_address_.erase(it);
    }
    void note_refusal(const std::string &address) {
        ++refused_;
        const auto now = std::chrono::steady_clock::now();
        if (logged_ && now - *logged_ < refusal_log_interval) return;
        logged_ = now;
        log_("refused " + std::to_string(refused_) + " connection(s) over the limits (" +
             std::to_string(max_connections) + " in all, " +
             std::to_string(max_connections_per_address) + " per address), the last from " +
             address);
        refused_ = 0;
    }

    const Log &log_;
    std::mutex mutex_;
    std::size_t total_ = 0;
    std::map<std::string, std::size_t> per_address_;
    std::size_t refused_ = 0;
    std::optional<std::chrono::steady_clock::time_point> logged_;
};

std::string shown(const ListenAddress &address) {
    const bool v6 = address.host.find(':') != std::string::npos;
    return (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

// One socket per port: another server on the same address and port is refused by the
// system, not shared with (SO_REUSEADDR on POSIX only lets a restarted server bind while
// old connections linger; Windows' would let a second program take the port).
void claim_port(tcp::acceptor &acceptor, error_code &ec) {
#ifdef _WIN32
    BOOL on = TRUE;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char *>(&on), sizeof on) != 0)
        ec = error_code(::WSAGetLastError(), asio::error::get_system_category());
#else
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
}

std::string listen_error(const ListenAddress &address, const error_code &ec) {
    const bool in_use = ec == asio::error::address_in_use
#ifdef _WIN32
                        // (a port held with SO_EXCLUSIVEADDRUSE refuses others so)
                        || ec == asio::error::access_denied
#endif
        ;
    return "cannot listen on " + shown(address) + ": " +
           (in_use ? std::string("address in use (is another tavo-alpaca running?)")
                   : ec.message());
}

// The soft limit on open descriptors raised to hold every connection (POSIX).
void raise_descriptor_limit(const Log &log) {
#ifndef _WIN32
    constexpr rlim_t wanted = max_connections + 64;  // the listeners, the wheels, the logs
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
    const rlim_t soft = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    limit.rlim_cur = soft;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || soft < wanted)
        log("open files limited to " + std::to_string(soft) + ", fewer than the " +
            std::to_string(wanted) + " that " + std::to_string(max_connections) +
            " connections need (LimitNOFILE)");
#else
    (void)log;
#endif
}

}  // namespace

std::optional<ListenAddress> parse_listen(const std::string &text) {
    ListenAddress out;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        const auto close = text.find("]:");
        if (close == std::string::npos) return std::nullopt;
        out.host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string::npos || text.find(':') != colon) return std::nullopt;
        out.host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (out.host.empty() || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    out.port = std::stoi(port);
    if (out.port > 65535) return std::nullopt;
    return out;
}

struct Server::State {
    State(Handler h, Log l, Options o)
        : handler(std::move(h)), log(std::move(l)), options(o), census(log) {}

    Handler handler;
    Log log;
    Options options;
    Census census;
    std::vector<Endpoint> endpoints;
    std::vector<std::thread> threads;
    bool stopped = false;
    // Last, so that it goes first: the coroutines it still holds end while the rest lives.
    asio::io_context io{options.threads};
    std::vector<tcp::acceptor> acceptors;

    asio::awaitable<void> accept(tcp::acceptor &acceptor);
    asio::awaitable<void> serve(tcp::socket socket, Census::Slot slot);
};

asio::awaitable<void> Server::State::accept(tcp::acceptor &acceptor) {
    while (acceptor.is_open()) {
        // Each connection on a strand of its own: its deadline and its reads never race.
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), use_tuple);
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
        if (ec) {
            log("accepting a connection failed: " + ec.message());
            asio::steady_timer pause(io, accept_pause);
            co_await pause.async_wait(use_tuple);
            continue;
        }
        error_code peer_ec;
        const auto peer = socket.remote_endpoint(peer_ec);
        if (peer_ec) continue;  // gone already
        auto slot = census.enter(peer.address().to_string());
        if (!slot) continue;  // the socket closes here, at once
        socket.set_option(tcp::no_delay(true), peer_ec);
        asio::co_spawn(socket.get_executor(), serve(std::move(socket), std::move(*slot)),
                       asio::detached);
    }
}

// A socket's deadline: when it passes, the operation under way is cancelled (and the
// socket kept, so that a 408 can still be written). Used on the connection's strand only.
class Deadline {
  public:
    explicit Deadline(tcp::socket &socket) : socket_(socket), timer_(socket.get_executor()) {}
    void set(std::chrono::steady_clock::duration after) {
        passed_ = false;
        timer_.expires_after(after);
        timer_.async_wait([this](const error_code &ec) {
            if (ec) return;  // (set again or gone: `this` may no longer be)
            passed_ = true;
            error_code ignored;
            socket_.cancel(ignored);
        });
    }
    bool passed() const { return passed_; }

  private:
    tcp::socket &socket_;
    asio::steady_timer timer_;
    bool passed_ = false;
};

asio::awaitable<void> Server::State::serve(tcp::socket socket, Census::Slot slot) {
    beast::flat_buffer buffer(read_buffer_limit);
    std::optional<Parser> parser;
    Deadline deadline(socket);
    // Why a read failed, as the reply owed; nothing when the peer is gone.
    const auto refusal_after = [&](const error_code &ec) -> std::optional<Refusal> {
        return refusal_for(deadline.passed() ? error_code(beast::error::timeout) : ec,
                           {static_cast<const char *>(buffer.data().data()), buffer.size()});
    };
    const auto refuse = [&](const Refusal &refusal) -> asio::awaitable<void> {
        deadline.set(write_deadline);
        co_await bhttp::async_write(socket, refusal_response(refusal), use_tuple);
    };
    while (true) {
        if (buffer.size() == 0) {
            // Idle: the memory of the last request is given back while waiting.
            buffer.shrink_to_fit();
            deadline.set(options.keep_alive);
            auto [ec, n] = co_await socket.async_read_some(buffer.prepare(first_read), use_tuple);
            if (ec) break;
            buffer.commit(n);
        }
        make_parser(parser);
        deadline.set(header_deadline);
        if (auto [ec, n] = co_await bhttp::async_read_header(socket, buffer, *parser, use_tuple);
            ec) {
            if (const auto refusal = refusal_after(ec)) co_await refuse(*refusal);
            break;
        }
        if (const auto refusal = refuse_header(parser->get())) {
            co_await refuse(*refusal);
            break;
        }
        if (!parser->is_done()) {
            if (wants_continue(parser->get())) {
                static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
                deadline.set(write_deadline);
                if (auto [ec, n] =
                        co_await asio::async_write(socket, asio::buffer(go_on), use_tuple);
                    ec)
                    break;
            }
            deadline.set(body_deadline);
            if (auto [ec, n] = co_await bhttp::async_read(socket, buffer, *parser, use_tuple); ec) {
                if (const auto refusal = refusal_after(ec)) co_await refuse(*refusal);
                break;
            }
        }
        const auto response = respond(parser->get(), handler, slot.address());
        parser.reset();
        deadline.set(write_deadline);
        auto [ec, n] = co_await bhttp::async_write(socket, response, use_tuple);
        if (ec || !response.keep_alive()) break;
    }
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

Server::Server(Handler handler, Log log, Options options)
    : state_(std::make_unique<State>(std::move(handler), std::move(log), options)) {}

Server::~Server() {
    stop();
}

std::optional<std::string> Server::listen(const std::vector<ListenAddress> &addresses) {
    raise_descriptor_limit(state_->log);
    // Numeric addresses as they are; names on each address they have.
    std::vector<std::pair<ListenAddress, tcp::endpoint>> wanted;
    for (const auto &address : addresses) {
        error_code ec;
        const auto ip = asio::ip::make_address(address.host, ec);
        const auto port = static_cast<unsigned short>(address.port);
        if (!ec) {
            wanted.emplace_back(address, tcp::endpoint(ip, port));
            continue;
        }
        tcp::resolver resolver(state_->io);
        const auto results = resolver.resolve(address.host, std::to_string(address.port),
                                              tcp::resolver::passive, ec);
        if (ec) return "cannot listen on " + shown(address) + ": " + ec.message();
        for (const auto &result : results) wanted.emplace_back(address, result.endpoint());
    }
    bool any_v4 = false;
    for (const auto &[given, endpoint] : wanted) any_v4 = any_v4 || endpoint.address().is_v4();

    std::vector<tcp::acceptor> acceptors;
    std::vector<Endpoint> endpoints;
    for (const auto &[given, endpoint] : wanted) {
        tcp::acceptor acceptor(state_->io);
        error_code ec;
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) claim_port(acceptor, ec);
        if (!ec && endpoint.address().is_v6())
            acceptor.set_option(asio::ip::v6_only(any_v4 || !endpoint.address().is_unspecified()),
                                ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(listen_backlog, ec);
        if (ec) return listen_error(given, ec);
        const auto bound = acceptor.local_endpoint(ec);
        if (ec) return listen_error(given, ec);
        endpoints.push_back({bound.address().to_string(), bound.port()});
        acceptors.push_back(std::move(acceptor));
    }
    state_->acceptors = std::move(acceptors);
    state_->endpoints = std::move(endpoints);
    return std::nullopt;
}

const std::vector<Endpoint> &Server::endpoints() const {
    return state_->endpoints;
}

void Server::start() {
    for (auto &acceptor : state_->acceptors)
        asio::co_spawn(state_->io, state_->accept(acceptor), asio::detached);
    for (int i = 0; i < state_->options.threads; ++i)
        state_->threads.emplace_back([this] { state_->io.run(); });
}

void Server::stop() {
    if (state_->stopped) return;
    state_->stopped = true;
    state_->io.stop();
    for (auto &thread : state_->threads) thread.join();
    state_->threads.clear();
    for (auto &acceptor : state_->acceptors) {
        error_code ignored;
        acceptor.close(ignored);
    }
}

std::string answer_bytes(std::string_view input, const Handler &handler) {
    std::string output;
    std::optional<Parser> parser;
    const std::string peer = "memory";
    const auto refused = [&](const std::optional<Refusal> &refusal) {
        return refusal ? output + to_bytes(refusal_response(*refusal)) : output;
    };
    while (!input.empty()) {
        make_parser(parser);
        bool header_checked = false;
        while (!parser->is_done()) {
            // The parser sees what a connection's buffer would hold at most.
            const auto window = input.substr(0, read_buffer_limit);
            error_code ec;
            const auto used = parser->put(asio::buffer(window.data(), window.size()), ec);
            input.remove_prefix(used);
            if (ec == bhttp::error::need_more) {
                if (window.size() == input.size() + used) return output;  // cut short: no reply
                if (used == 0) return refused(refusal_for(bhttp::error::buffer_overflow));
                continue;
            }
            if (ec) return refused(refusal_for(ec, window.substr(used)));
            if (!header_checked && parser->is_header_done()) {
                header_checked = true;
                if (const auto refusal = refuse_header(parser->get())) return refused(refusal);
            }
        }
        const auto response = respond(parser->get(), handler, peer);
        output += to_bytes(response);
        if (!response.keep_alive()) break;
    }
    return output;
}

}  // namespace tavo::alpaca::http
