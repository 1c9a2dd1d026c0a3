// Inside the transport: what a connection and answer_bytes() share, on Beast's types.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <string>

#include "http_server.hpp"

namespace tavo::alpaca::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using BeastRequest = bhttp::request<bhttp::string_body>;
using BeastResponse = bhttp::response<bhttp::string_body>;
using Parser = bhttp::request_parser<bhttp::string_body>;

// Unparsed bytes held per connection: a header and a body's worth; pipelined requests
// beyond that wait in the socket.
inline constexpr std::size_t read_buffer_limit = header_limit + body_limit;

// A request the transport refuses before the request layer sees it; the connection
// is closed after the reply.
struct Refusal {
    bhttp::status status;
    std::string reason;
};

// Refuses a chunk whose extensions are longer than chunk_extension_limit; the parser
// keeps a reference to it, so it lives as long as the parsers made with it.
struct ChunkCheck {
    void operator()(std::uint64_t size, beast::string_view extensions, error_code &ec) const;
};

// A fresh parser with the limits.
void make_parser(std::optional<Parser> &parser, ChunkCheck &check);
// Leaves out the one empty line (CRLF) a client may send before a request line; how many
// bytes of `data` that is.
std::size_t blank_line(std::string_view data);
BeastResponse refusal_response(const Refusal &refusal);
// Why the parser stopped, as a reply; nullopt where the peer is gone and nothing is owed.
// `parser`: the one that stopped, whose request line tells a header over the limit apart.
std::optional<Refusal> refusal_for(const error_code &ec, const Parser *parser = nullptr);
// What the parser lets through and this server does not: more fields than the count,
// a repeated Content-Length (even of one value), a transfer coding other than chunked,
// no Host in HTTP/1.1 or more than one Host. (Content-Length beside Transfer-Encoding
// the parser refuses itself.)
std::optional<Refusal> refuse_header(const BeastRequest &header);
// A whole request whose trailer fields, with the header's, are over the header's limits.
std::optional<Refusal> refuse_trailer(const BeastRequest &message);
// Whether the client waits for "100 Continue" before it sends the body.
bool wants_continue(const BeastRequest &header);
// The request layer's answer to a request, as the reply to send.
BeastResponse respond(const BeastRequest &message, const Handler &handler, const std::string &peer);

}  // namespace tavo::alpaca::http
