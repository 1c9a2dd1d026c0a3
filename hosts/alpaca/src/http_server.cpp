// The sockets: listeners, connections as coroutines, deadlines, the connection census.
// (Apart from the request layer's library, which the fuzzers build: Debian's clang 14
// cannot compile coroutines under UBSan.)
#include "http_server.hpp"

#include "http_exchange.hpp"

#include <algorithm>
#include <array>
#include <atomic>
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
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#ifndef _WIN32
#include <sys/resource.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace tavo::alpaca::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// What an idle connection reads its next request's first bytes into.
constexpr std::size_t first_read = 512;
// A connection being closed is read out for this long at most, so that what the client
// still sends does not reset it before it has read the last reply.
constexpr std::chrono::milliseconds linger_time{1000};
constexpr std::size_t linger_bytes = 64 * 1024;
// How long the listener pauses when accept() fails (out of descriptors, say).
constexpr std::chrono::milliseconds accept_pause{100};
// How often the server looks at what waits for a timer (the refusals to log).
constexpr std::chrono::seconds housekeeping_interval{2};
// Memory is given back to the system once this many connections fewer are open.
constexpr std::size_t trim_after_connections = 64;

// The connections open, in all and per address key (address_key()); each connection
// holds a Slot. Refusals are counted by address and logged at most once an interval
// (a minute): the first at once, those after it by flush() once the interval is over.
class Census {
  public:
    Census(const Log &log, std::size_t limit, std::chrono::milliseconds interval)
        : log_(log), limit_(limit), interval_(interval) {}

    class Slot {
      public:
        Slot(Census &census, std::string address, std::string key)
            : census_(&census), address_(std::move(address)), key_(std::move(key)) {}
        Slot(Slot &&other) noexcept
            : census_(std::exchange(other.census_, nullptr)),
              address_(std::move(other.address_)),
              key_(std::move(other.key_)) {}
        Slot(const Slot &) = delete;
        Slot &operator=(const Slot &) = delete;
        Slot &operator=(Slot &&) = delete;
        ~Slot() {
            if (census_) census_->leave(key_);
        }
        const std::string &address() const { return address_; }

      private:
        Census *census_;
        std::string address_, key_;
    };

    // A slot for a new connection from `address`, or nullopt past a limit (logged).
    std::optional<Slot> enter(const std::string &address) {
        std::lock_guard lock(mutex_);
        const std::string key = address_key(address);
        const bool capped = !key.empty();
        std::size_t *count = capped ? &per_address_[key] : nullptr;
        if (total_ >= limit_ || (count && *count >= max_connections_per_address)) {
            if (count && *count == 0) per_address_.erase(key);
            note_refusal(address);
            return std::nullopt;
        }
        if (count) ++*count;
        ++total_;
        return std::optional<Slot>(std::in_place, *this, address, key);
    }

    std::size_t total() {
        std::lock_guard lock(mutex_);
        return total_;
    }

    // Logs the refusals not logged yet, once the interval since the last such line is over.
    void flush() {
        std::lock_guard lock(mutex_);
        if (refused_ > 0 && due()) write_refusals();
    }

  private:
    // How many distinct addresses are counted apart; the rest in one sum.
    static constexpr std::size_t counted_addresses = 256;
    static constexpr std::size_t named_addresses = 3;

    void leave(const std::string &key) {
        std::lock_guard lock(mutex_);
        --total_;
        if (key.empty()) return;
        if (const auto it = per_address_.find(key); it != per_address_.end() && --it->second == 0)
            per_address_.erase(it);
    }
    bool due() const {
        return !logged_ || std::chrono::steady_clock::now() - *logged_ >= interval_;
    }
    void note_refusal(const std::string &address) {
        ++refused_;
        if (const auto it = refused_by_.find(address); it != refused_by_.end())
            ++it->second;
        else if (refused_by_.size() < counted_addresses)
            refused_by_.emplace(address, 1);
        if (due()) write_refusals();
    }
    void write_refusals() {
        std::vector<std::pair<std::size_t, std::string>> most;
        for (const auto &[address, count] : refused_by_) most.emplace_back(count, address);
        std::sort(most.begin(), most.end(),
                  [](const auto &a, const auto &b) { return a.first > b.first; });
        std::string from;
        for (std::size_t i = 0; i < most.size() && i < named_addresses; ++i)
            from += (i ? ", " : "") + most[i].second + " (" + std::to_string(most[i].first) + ")";
        if (most.size() > named_addresses)
            from += " and " + std::to_string(most.size() - named_addresses) + " more address(es)";
        log_("refused " + std::to_string(refused_) + " connection(s) over the limits (" +
             std::to_string(limit_) + " in all, " + std::to_string(max_connections_per_address) +
             " per address) since the last such line, from " + from);
        logged_ = std::chrono::steady_clock::now();
        refused_ = 0;
        refused_by_.clear();
    }

    const Log &log_;
    const std::size_t limit_;
    const std::chrono::milliseconds interval_;
    std::mutex mutex_;
    std::size_t total_ = 0;
    std::map<std::string, std::size_t> per_address_;
    std::size_t refused_ = 0;
    std::map<std::string, std::size_t> refused_by_;
    std::optional<std::chrono::steady_clock::time_point> logged_;
};

// The bytes that connections hold for requests not yet answered (read buffers, bodies,
// header fields), server-wide: at most buffer_budget, so that memory at the connection
// limit stays bounded whatever each connection sends.
class Budget {
  public:
    bool take(std::size_t bytes) {
        auto now = used_.load();
        do {
            if (now + bytes > buffer_budget) return false;
        } while (!used_.compare_exchange_weak(now, now + bytes));
        auto high = high_.load();
        while (now + bytes > high && !high_.compare_exchange_weak(high, now + bytes)) {
        }
        return true;
    }
    void give(std::size_t bytes) { used_ -= bytes; }
    // Whether much was given back since the last call: memory worth returning to the system.
    bool fell() {
        const auto now = used_.load();
        return high_.exchange(now) > now + trim_after;
    }

  private:
    static constexpr std::size_t trim_after = 1024 * 1024;
    std::atomic<std::size_t> used_{0};
    std::atomic<std::size_t> high_{0};
};

// A connection's part of the budget: what it holds now.
class Share {
  public:
    explicit Share(Budget &budget) : budget_(budget) {}
    ~Share() { budget_.give(held_); }
    Share(const Share &) = delete;
    Share &operator=(const Share &) = delete;
    // Holds `bytes` in all from now on; false (and nothing changed) when the budget cannot.
    bool cover(std::size_t bytes) {
        if (bytes > held_ && !budget_.take(bytes - held_)) return false;
        if (bytes < held_) budget_.give(held_ - bytes);
        held_ = bytes;
        return true;
    }

  private:
    Budget &budget_;
    std::size_t held_ = 0;
};

// What a connection's buffer will hold once `more` bytes are prepared in it (as
// flat_buffer grows: to twice what it holds, or to what it needs).
std::size_t capacity_for(const beast::flat_buffer &buffer, std::size_t more) {
    const auto len = buffer.size();
    if (more <= buffer.capacity() - len) return buffer.capacity();
    return std::min(buffer.max_size(), std::max(2 * len, len + more));
}

// What a parser holds: its fields (each in a block of its own) and its body.
std::size_t parser_bytes(const Parser &parser) {
    std::size_t bytes = parser.get().body().capacity();
    for (const auto &field : parser.get())
        bytes += field.name_string().size() + field.value().size() + 48;
    return bytes;
}

Refusal busy_refusal() {
    return Refusal{bhttp::status::service_unavailable,
                   "server busy: too much held for unfinished requests; try again"};
}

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

struct Server::State {
    State(Handler h, Log l, Options o)
        : handler(std::move(h)),
          log(std::move(l)),
          options(o),
          census(log, options.max_connections, options.refusal_log_interval) {}

    Handler handler;
    Log log;
    Options options;
    Census census;
    Budget budget;
    std::vector<Endpoint> endpoints;
    std::vector<std::thread> threads;
    bool stopped = false;
    // Last, so that it goes first: the coroutines it still holds end while the rest lives.
    asio::io_context io{options.threads};
    std::vector<tcp::acceptor> acceptors;

    asio::awaitable<void> accept(tcp::acceptor &acceptor);
    asio::awaitable<void> serve(tcp::socket socket, Census::Slot slot);
    asio::awaitable<void> housekeeping();
};

// What the server does now and then besides its connections: the refusals not logged yet.
asio::awaitable<void> Server::State::housekeeping() {
    asio::steady_timer timer(io);
    // (As often as the refusal log's interval, where that is the shorter.)
    const auto every =
        std::min<std::chrono::milliseconds>(housekeeping_interval, options.refusal_log_interval);
    std::size_t most = 0;  // connections at once since memory was last given back
    while (true) {
        timer.expires_after(every);
        if (auto [ec] = co_await timer.async_wait(use_tuple); ec) break;
        census.flush();
        // What many connections held and freed goes back to the system (glibc keeps
        // freed memory for the process otherwise).
        const std::size_t now = census.total();
        most = std::max(most, now);
        if (budget.fell() || now + trim_after_connections < most) {
#ifdef __GLIBC__
            ::malloc_trim(0);
#endif
            most = now;
        }
    }
}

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
        // An IPv4 client of a dual-stack socket is counted and logged by its IPv4 address.
        // (By its text: under Wine the address is not flagged as mapped.)
        std::string address = peer.address().to_string();
        if (constexpr std::string_view mapped = "::ffff:";
            address.rfind(mapped, 0) == 0 && address.find('.') != std::string::npos)
            address.erase(0, mapped.size());
        auto slot = census.enter(address);
        if (!slot) continue;  // the socket closes here, at once
        socket.set_option(tcp::no_delay(true), peer_ec);
        asio::co_spawn(socket.get_executor(), serve(std::move(socket), std::move(*slot)),
                       asio::detached);
    }
}

// A socket's deadline: when it passes, the operation under way is cancelled (and the
// socket kept, so that a 408 can still be written). Used on the connection's strand only.
// Setting it only notes the due time: the timer runs to the earliest due time it was
// armed for and, when it fires before the one now set (moved later meanwhile), waits on;
// it is re-armed at once only for a due time earlier than the one it runs to.
// A timer that has fired cannot be cancelled: its handler may already be queued when the
// timer is re-armed or the connection ends. So the handler acts only for the wait it was
// started for, and only while the Deadline lives (the state it shares says both).
class Deadline {
  public:
    using Clock = std::chrono::steady_clock;
    explicit Deadline(tcp::socket &socket)
        : timer_(socket.get_executor()), shared_(std::make_shared<Shared>(socket, timer_)) {}
    ~Deadline() {
        shared_->socket = nullptr;
        shared_->timer = nullptr;
    }
    Deadline(const Deadline &) = delete;
    Deadline &operator=(const Deadline &) = delete;
    void set(Clock::duration after) {
        Shared &shared = *shared_;
        shared.passed = false;
        shared.due = Clock::now() + after;
        if (!shared.armed || shared.due < shared.armed_for) arm(shared_);
    }
    bool passed() const { return shared_->passed; }

  private:
    struct Shared {
        Shared(tcp::socket &s, asio::steady_timer &t) : socket(&s), timer(&t) {}
        tcp::socket *socket;  // both null once the Deadline is gone
        asio::steady_timer *timer;
        Clock::time_point due;
        Clock::time_point armed_for;  // what the timer runs to, while armed
        bool armed = false;
        std::uint64_t generation = 0;  // of the wait under way
        bool passed = false;
    };
    static void arm(const std::shared_ptr<Shared> &shared) {
        shared->armed = true;
        shared->armed_for = shared->due;
        const auto generation = ++shared->generation;
        shared->timer->expires_at(shared->due);
        shared->timer->async_wait([shared, generation](const error_code &ec) {
            if (ec || shared->socket == nullptr || shared->generation != generation) return;
            shared->armed = false;
            if (Clock::now() < shared->due) return arm(shared);
            shared->passed = true;
            error_code ignored;
            shared->socket->cancel(ignored);
        });
    }
    asio::steady_timer timer_;
    std::shared_ptr<Shared> shared_;
};

// The bytes of one request read and parsed, up to the end of its header or of the whole
// message: what the buffer already holds first (a header there whole costs no read), the
// rest read as it comes, the buffer growing with it as far as the connection's share of
// the budget lets it. `busy` when the budget is spent.
constexpr error_code no_error{};
asio::awaitable<error_code> read_request(tcp::socket &socket, beast::flat_buffer &buffer,
                                         Parser &parser, Share &share, bool header_only,
                                         bool &busy) {
    const auto finished = [&] { return header_only ? parser.is_header_done() : parser.is_done(); };
    parser.eager(!header_only);
    while (!finished()) {
        if (buffer.size() > 0) {
            error_code ec;
            const auto used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (!share.cover(buffer.capacity() + parser_bytes(parser))) {
                busy = true;
                co_return no_error;
            }
            if (ec && ec != bhttp::error::need_more) co_return ec;
            if (!ec && used > 0) continue;
            if (finished()) break;
        }
        if (buffer.size() >= read_buffer_limit) co_return bhttp::error::buffer_overflow;
        error_code available_ec;
        const std::size_t waiting = socket.available(available_ec);
        const std::size_t more =
            std::min(std::max(first_read, waiting), read_buffer_limit - buffer.size());
        if (!share.cover(capacity_for(buffer, more) + parser_bytes(parser))) {
            busy = true;
            co_return no_error;
        }
        auto [ec, n] = co_await socket.async_read_some(buffer.prepare(more), use_tuple);
        if (ec == asio::error::eof)
            co_return parser.got_some() ? bhttp::error::partial_message
                                        : bhttp::error::end_of_stream;
        if (ec) co_return ec;
        buffer.commit(n);
    }
    co_return no_error;
}

// A reply written at once as far as the socket takes it, the rest as it drains. (A
// coroutine of its own: the reply and its serializer take memory only while it runs.)
asio::awaitable<error_code> send(tcp::socket &socket, BeastResponse response, bool at_once) {
    bhttp::serializer<false, bhttp::string_body> serializer(response);
    error_code ec = asio::error::would_block;
    if (at_once) bhttp::write(socket, serializer, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again)
        std::tie(ec, std::ignore) = co_await bhttp::async_write(socket, serializer, use_tuple);
    co_return ec;
}

// A connection being closed: read out for a while, so that what the client still sends
// does not reset the connection before it has read the last reply. (A coroutine of its
// own, whose buffer is there only while it runs.)
asio::awaitable<void> linger(tcp::socket &socket) {
    for (std::size_t drained = 0; drained < linger_bytes;) {
        std::array<char, 512> discard;  // (small: every connection closed lingers)
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(discard), use_tuple);
        if (ec) break;
        drained += n;
    }
}

asio::awaitable<void> Server::State::serve(tcp::socket socket, Census::Slot slot) {
    // A reply is written at once as far as the socket takes it (all of it, but for a full
    // send buffer), and only the rest waits; so the socket must not block.
    error_code unblocking;
    socket.non_blocking(true, unblocking);
    const bool write_at_once = !unblocking;
    beast::flat_buffer buffer(read_buffer_limit);
    std::optional<Parser> parser;
    ChunkCheck check;
    Share share(budget);
    bool busy = false;
    Deadline deadline(socket);
    // Why a read failed, as the reply owed; nothing when the peer is gone.
    const auto refusal_after = [&](const error_code &ec) -> std::optional<Refusal> {
        return refusal_for(deadline.passed() ? error_code(beast::error::timeout) : ec, &*parser);
    };
    const auto refuse = [&](const Refusal &refusal) -> asio::awaitable<void> {
        deadline.set(write_deadline);
        co_await bhttp::async_write(socket, refusal_response(refusal), use_tuple);
    };
    while (true) {
        if (buffer.size() == 0) {
            // Idle: the memory of the last request is given back while waiting.
            buffer.shrink_to_fit();
            if (!share.cover(capacity_for(buffer, first_read))) {
                co_await refuse(busy_refusal());
                break;
            }
            deadline.set(options.keep_alive);
            auto [ec, n] = co_await socket.async_read_some(buffer.prepare(first_read), use_tuple);
            if (ec) break;
            buffer.commit(n);
        }
        const auto first = buffer.cdata();
        if (const auto blank =
                blank_line({static_cast<const char *>(first.data()), first.size()})) {
            buffer.consume(blank);  // (one empty line before a request is no request)
            if (buffer.size() == 0) continue;
        }
        make_parser(parser, check);
        deadline.set(header_deadline);
        error_code read_ec = co_await read_request(socket, buffer, *parser, share, true, busy);
        if (busy) {
            co_await refuse(busy_refusal());
            break;
        }
        if (read_ec) {
            if (const auto refusal = refusal_after(read_ec)) co_await refuse(*refusal);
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
            // A body of a length told is held whole at once: the budget first.
            const auto length = parser->content_length().value_or(0);
            if (length > body_limit) {  // (the parser would refuse it)
                co_await refuse(*refusal_for(bhttp::error::body_limit));
                break;
            }
            if (!share.cover(buffer.capacity() + parser_bytes(*parser) + length)) {
                co_await refuse(busy_refusal());
                break;
            }
            const auto ec = co_await read_request(socket, buffer, *parser, share, false, busy);
            if (busy) {
                co_await refuse(busy_refusal());
                break;
            }
            if (ec) {
                if (const auto refusal = refusal_after(ec)) co_await refuse(*refusal);
                break;
            }
        }
        if (const auto refusal = refuse_trailer(parser->get())) {
            co_await refuse(*refusal);
            break;
        }
        auto response = respond(parser->get(), handler, slot.address());
        parser.reset();
        deadline.set(write_deadline);
        const bool keep_alive = response.keep_alive();
        if (co_await send(socket, std::move(response), write_at_once) || !keep_alive) break;
    }
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    deadline.set(linger_time);
    co_await linger(socket);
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

// The event loop keeps a record for every socket it has watched, for the next socket to
// reuse, and never frees it. Made for the connection limit at start, the records sit
// together instead of one among each connection's buffers, where each would keep the
// memory around it from going back to the system once the connections have gone.
[[maybe_unused]] static void reserve_socket_records(asio::io_context &io, std::size_t count) {
    std::vector<tcp::socket> sockets;
    sockets.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        error_code ec;
        tcp::socket socket(io);
        socket.open(tcp::v4(), ec);
        if (ec) break;  // (out of descriptors: as many as there are)
        sockets.push_back(std::move(socket));
    }
}

void Server::start() {
#ifndef _WIN32  // (the records of the POSIX reactors; Windows' completion port keeps none)
    reserve_socket_records(state_->io, state_->options.max_connections);
#endif
    for (auto &acceptor : state_->acceptors)
        asio::co_spawn(state_->io, state_->accept(acceptor), asio::detached);
    asio::co_spawn(state_->io, state_->housekeeping(), asio::detached);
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

}  // namespace tavo::alpaca::http
