// The transport's requests and replies without a socket: the parser with its limits,
// the checks it lacks, the conversion to and from the request layer, and answer_bytes().
#include "http_exchange.hpp"

#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <charconv>
#include <sstream>

namespace tavo::alpaca::http {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return beast::iequals(a, b);
}

// Only spaces and tabs are stripped, the blanks HTTP allows around a field value. The result is a
// view into the caller's bytes and is empty when the value is all blanks.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The byte of a percent escape's two hex digits.
std::optional<char> escaped_byte(std::string_view digits) {
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    // Both characters are checked first because from_chars stops quietly at the first bad one:
    // "4g" would give 4. The size test catches an escape cut off by the end of the path.
    if (digits.size() != 2 || !hex(digits[0]) || !hex(digits[1])) return std::nullopt;
    unsigned value = 0;
    std::from_chars(digits.data(), digits.data() + 2, value, 16);
    return static_cast<char>(value);
}

// Percent escapes decoded ('+' stays); a malformed escape is kept as it is.
std::string decode_path(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        // Here i + 1 is at most path.size(), so substr() cannot throw and a '%' at the end just
        // yields a short view. Decoding happens once: "%2541" becomes "%41", not "A".
        const auto byte = path[i] == '%' ? escaped_byte(path.substr(i + 1, 2)) : std::nullopt;
        out += byte.value_or(path[i]);
        if (byte) i += 2;
    }
    return out;
}

// Whether a header is one of the Sec-Fetch-* that only browsers send.
bool fetch_metadata(std::string_view name) {
    constexpr std::string_view prefix = "sec-fetch-";
    // The bare prefix does not count, and past this test name[i] stays in range for the whole
    // prefix.
    if (name.size() <= prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != prefix[i]) return false;
    return true;
}

Request to_request(const BeastRequest &message) {
    Request request;
    // HEAD is GET without the body (the reply keeps its Content-Length).
    request.head = message.method() == bhttp::verb::head;
    request.method = request.head ? "GET" : std::string(message.method_string());
    const std::string_view target = message.target();
    const auto mark = target.find('?');
    // The target is split before it is decoded, so an escaped '?' stays in the path: "/a%3Fb?c=1"
    // gives the path "/a?b" and the query "c=1". The query is passed on undecoded. Without a '?',
    // mark is npos and substr() takes the whole target.
    request.path = decode_path(target.substr(0, mark));
    if (mark != std::string_view::npos) request.query = std::string(target.substr(mark + 1));
    request.body = message.body();
    // Origin is assigned only when the header is there; Host and Sec-Fetch-Site below become empty
    // strings when missing.
    if (const auto origin = message.find(bhttp::field::origin); origin != message.end())
        request.origin = std::string(origin->value());
    request.host = std::string(message[bhttp::field::host]);
    request.fetch_site = std::string(message["Sec-Fetch-Site"]);
    for (const auto &field : message)
        request.fetch_metadata = request.fetch_metadata || fetch_metadata(field.name_string());
    return request;
}

std::string to_bytes(const BeastResponse &response) {
    std::ostringstream out;
    out << response;
    return out.str();
}

}  // namespace

// Setting ec makes the parser's put() fail with this error, which refusal_for() turns into a 400.
// Extensions of exactly the limit still pass.
void ChunkCheck::operator()(std::uint64_t, beast::string_view extensions, error_code &ec) const {
    if (extensions.size() > chunk_extension_limit) ec = bhttp::error::bad_chunk_extension;
}

void make_parser(std::optional<Parser> &parser, ChunkCheck &check) {
    // A Beast parser handles a single message, so each request gets a new one; emplace() destroys
    // the one before, and with it any message still referred to.
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(header_limit));
    parser->body_limit(body_limit);
    parser->on_chunk_header(check);
}

std::size_t blank_line(std::string_view data) {
    return data.substr(0, 2) == "\r\n" ? 2 : 0;
}

BeastResponse refusal_response(const Refusal &refusal) {
    // 11 is Beast's number for HTTP/1.1. It is fixed because a refusal can come before the
    // request's own version has been parsed.
    BeastResponse response{refusal.status, 11};
    response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    response.body() = refusal.reason + "\n";
    response.keep_alive(false);
    // Computes Content-Length from the body, so it has to come after the body is set.
    response.prepare_payload();
    return response;
}

// The order matters: the limit errors belong to the same category as the general "malformed" test
// near the end, which would answer them all with 400 if it came first.
std::optional<Refusal> refusal_for(const error_code &ec, const Parser *parser) {
    if (ec == bhttp::error::header_limit) {
        // The parser stores the target once the request line is complete, so an empty one means
        // the limit was reached within that line. Without a parser the answer is the header one.
        if (parser && parser->get().target().empty())
            return Refusal{bhttp::status::uri_too_long,
                           "request line longer than " + std::to_string(header_limit) + " bytes"};
        return Refusal{bhttp::status::request_header_fields_too_large,
                       "request header larger than " + std::to_string(header_limit) + " bytes"};
    }
    if (ec == bhttp::error::body_limit)
        return Refusal{bhttp::status::payload_too_large,
                       "request body larger than " + std::to_string(body_limit) + " bytes"};
    if (ec == bhttp::error::bad_chunk_extension)
        return Refusal{bhttp::status::bad_request, "chunk extension malformed or longer than " +
                                                       std::to_string(chunk_extension_limit) +
                                                       " bytes"};
    // The connection's buffer full, past the header: a chunk's header line or the
    // trailer section does not fit.
    if (ec == bhttp::error::buffer_overflow)
        return Refusal{bhttp::status::request_header_fields_too_large,
                       "chunk header or trailer section larger than " +
                           std::to_string(read_buffer_limit) + " bytes"};
    if (ec == beast::error::timeout)
        return Refusal{bhttp::status::request_timeout, "request not received in time"};
    // Takes the remaining HTTP parse errors. The three excluded codes mean that the input ended or
    // is incomplete, and errors of other categories, such as a socket's, fall through to nullopt
    // as well.
    if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
        ec != bhttp::error::need_more)
        return Refusal{bhttp::status::bad_request, "malformed request: " + ec.message()};
    return std::nullopt;
}

std::optional<Refusal> refuse_header(const BeastRequest &header) {
    const auto fields = static_cast<std::size_t>(std::distance(header.begin(), header.end()));
    if (fields > max_header_fields)
        return Refusal{bhttp::status::request_header_fields_too_large,
                       "more than " + std::to_string(max_header_fields) + " header fields"};
    const auto hosts = header.count(bhttp::field::host);
    if (hosts > 1) return Refusal{bhttp::status::bad_request, "more than one Host"};
    if (hosts == 0 && header.version() >= 11)
        return Refusal{bhttp::status::bad_request, "no Host (HTTP/1.1 requires one)"};
    // A repeat can come as two header lines or as one line with a comma, such as "5, 5"; both
    // forms are looked for.
    if (header.count(bhttp::field::content_length) > 1 ||
        header[bhttp::field::content_length].find(',') != beast::string_view::npos)
        return Refusal{bhttp::status::bad_request, "more than one Content-Length"};
    if (header.count(bhttp::field::transfer_encoding) > 1)
        return Refusal{bhttp::status::not_implemented, "only one Transfer-Encoding is supported"};
    // find() gives the first such field, which the count above has shown to be the only one. The
    // whole value must match, so "Chunked" passes and "gzip, chunked" does not.
    if (const auto te = header.find(bhttp::field::transfer_encoding); te != header.end())
        if (!equals_ignoring_case(trimmed(te->value()), "chunked"))
            return Refusal{bhttp::status::not_implemented,
                           "Transfer-Encoding other than chunked is not supported"};
    return std::nullopt;
}

// Beast adds trailer fields to the message's own fields, so this loop counts both together. It can
// only run on a finished message, while refuse_header() runs before the body is read.
std::optional<Refusal> refuse_trailer(const BeastRequest &message) {
    std::size_t fields = 0, bytes = 0;
    for (const auto &field : message) {
        ++fields;
        // The field "A: b" counts as 1 + 1 + 4 = 6 bytes. The request line is not part of the sum.
        bytes += field.name_string().size() + field.value().size() + 4;  // ": ", CRLF
    }
    if (fields > max_header_fields)
        return Refusal{
            bhttp::status::request_header_fields_too_large,
            "more than " + std::to_string(max_header_fields) + " header and trailer fields"};
    if (bytes > header_limit)
        return Refusal{
            bhttp::status::request_header_fields_too_large,
            "header and trailer fields larger than " + std::to_string(header_limit) + " bytes"};
    return std::nullopt;
}

bool wants_continue(const BeastRequest &header) {
    const auto expect = header.find(bhttp::field::expect);
    return expect != header.end() && equals_ignoring_case(trimmed(expect->value()), "100-continue");
}

BeastResponse respond(const BeastRequest &message, const Handler &handler,
                      const std::string &peer) {
    Response answer = handler(to_request(message), message.target(), peer);
    BeastResponse response{static_cast<bhttp::status>(answer.status), message.version()};
    // set() replaces a field of the same name, so of a repeated header the last value stays, and a
    // content_type set below wins over a Content-Type among these.
    for (const auto &[name, value] : answer.headers) response.set(name, value);
    if (!answer.content_type.empty()) response.set(bhttp::field::content_type, answer.content_type);
    // How this is expressed depends on the version given above: HTTP/1.1 marks a close, HTTP/1.0
    // marks staying open. Callers read the same flag back to decide whether to go on.
    response.keep_alive(message.keep_alive());
    if (message.method() == bhttp::verb::head) {
        // The length is that of the body GET would return; prepare_payload() would see the empty
        // body instead.
        response.content_length(answer.body.size());  // and no body
    } else {
        response.body() = std::move(answer.body);
        response.prepare_payload();
    }
    return response;
}

std::optional<ListenAddress> parse_listen(const std::string &text) {
    ListenAddress out;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        // For "[::]:80", close is 3, so the host is the 2 characters from index 1, "::", and the
        // port starts at index 5, "80".
        const auto close = text.find("]:");
        if (close == std::string::npos) return std::nullopt;
        out.host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        // More than one colon without brackets is refused, since it would be unclear where an IPv6
        // address ends and the port begins.
        if (colon == std::string::npos || text.find(':') != colon) return std::nullopt;
        out.host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (out.host.empty() || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    // At most five digits are left here, so stoi() can neither throw nor overflow: the largest
    // value is 99999, which the next line refuses. Port 0 passes.
    out.port = std::stoi(port);
    if (out.port > 65535) return std::nullopt;
    return out;
}

std::string address_key(const std::string &address) {
    error_code ec;
    const auto ip = boost::asio::ip::make_address(address, ec);
    // Text that is not an address serves as its own key.
    if (ec) return address;
    // The empty key means no limit per address: Census::enter() then counts the connection in the
    // total only.
    if (ip.is_loopback()) return {};
    if (ip.is_v4()) return address;
    auto bytes = ip.to_v6().to_bytes();
    // Mapped IPv4 addresses must leave before the lower half is zeroed: their IPv4 part lies
    // there, and they would all end up under one key.
    if (ip.to_v6().is_v4_mapped()) return ip.to_v6().is_loopback() ? std::string() : address;
    // Clears bytes 8 to 15, so that addresses differing only in the lower 64 bits share one key
    // and one limit.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

std::string answer_bytes(std::string_view input, const Handler &handler, AnswerEnd *end) {
    AnswerEnd ignored;
    // With a null `end` the result goes to a local, so the code below need not test for it.
    AnswerEnd &stop = end ? *end : ignored;
    stop = {};
    std::string output;
    std::optional<Parser> parser;
    ChunkCheck check;
    const std::string peer = "memory";
    // Ends the exchange: replies already made are kept, followed by the refusal if one is owed.
    // Bytes the parser has taken are already off `input`, so unread counts only the rest.
    const auto refused = [&](const std::optional<Refusal> &refusal) {
        stop.unread = input.size();
        return refusal ? output + to_bytes(refusal_response(*refusal)) : output;
    };
    while (!input.empty()) {
        input.remove_prefix(blank_line(input));
        if (input.empty()) break;
        make_parser(parser, check);
        bool header_checked = false;
        while (!parser->is_done()) {
            // The parser sees what a connection's buffer would hold at most.
            const auto window = input.substr(0, read_buffer_limit);
            error_code ec;
            const auto used = parser->put(boost::asio::buffer(window.data(), window.size()), ec);
            input.remove_prefix(used);
            // (with nothing more to take, the parser may also stop without a word)
            if (ec == bhttp::error::need_more || (!ec && used == 0)) {
                // input.size() + used is what was left before this put(). If the window was just
                // as long, the parser has seen everything and waits for bytes that will not come.
                if (window.size() == input.size() + used) {  // cut short: no reply
                    stop.waiting = true;
                    stop.unread = input.size();
                    return output;
                }
                // The window was capped and nothing was taken, so the next round would show the
                // same bytes again without end. If some were taken, the window moves on and
                // parsing continues.
                if (used == 0) return refused(refusal_for(bhttp::error::buffer_overflow));
                continue;
            }
            if (ec) return refused(refusal_for(ec, &*parser));
            if (!header_checked && parser->is_header_done()) {
                header_checked = true;
                // Checked once, as soon as the header is complete, so a refused request never
                // reaches the handler.
                if (const auto refusal = refuse_header(parser->get())) return refused(refusal);
            }
        }
        if (const auto refusal = refuse_trailer(parser->get())) return refused(refusal);
        const auto response = respond(parser->get(), handler, peer);
        output += to_bytes(response);
        // Requests after one that closes the connection get no reply; their bytes are reported as
        // unread.
        if (!response.keep_alive()) {
            stop.unread = input.size();
            break;
        }
    }
    return output;
}

}  // namespace tavo::alpaca::http
