// The whole path of tavo-alpaca's HTTP, in memory: the bytes a client sends on one
// connection through the transport's parser and limits to the request layer, and the
// bytes answered. Input: one byte of wheel state, then the bytes of the connection.
// Checks: the answer is a run of complete HTTP/1.1 responses, each with a Content-Length
// that is its body's; a refusal of the transport (400, 408, 413, 414, 431, 501 in plain
// text) ends the connection and comes last; ServerTransactionID rises by one per Alpaca
// answer, over pipelined requests too; no answer is larger than what a request may get;
// without a PUT in the bytes, nothing changes; bytes left unread are left after a reply
// that closes the connection, or are a request cut short: a refused request is always
// answered.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "api.hpp"
#include "fuzz_devices.hpp"
#include "http_server.hpp"

namespace {

using namespace tavo::alpaca;
using namespace tavo::alpaca::fuzz;

// The largest reply: the page's biggest file with its header.
constexpr std::size_t reply_limit = 1 << 20;

bool transport_refusal(int status) {
    switch (status) {
        case 400:
        case 408:
        case 413:
        case 414:
        case 431:
        case 501:
            return true;
        default:
            return false;
    }
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

struct Reply {
    int status = 0;
    bool closes = false;
    bool text = false;
    std::string body;
};

// The next response of `out`, which must be complete; one to HEAD has no body.
Reply take_reply(std::string_view &out, bool to_head) {
    const auto end = out.find("\r\n\r\n");
    check(end != std::string_view::npos);
    const std::string head = lower(out.substr(0, end));
    check(head.rfind("http/1.", 0) == 0 && head.size() > 12 && head[8] == ' ');
    Reply reply;
    reply.status = std::stoi(head.substr(9, 3));
    check(reply.status >= 100 && reply.status <= 599);
    const auto length_at = head.find("\r\ncontent-length: ");
    check(length_at != std::string::npos);
    const auto length = to_head ? 0 : std::stoull(head.substr(length_at + 18));
    const auto body_at = end + 4;
    check(length <= reply_limit && out.size() - body_at >= length);
    reply.closes = head.find("\r\nconnection: close") != std::string::npos ||
                   (head.rfind("http/1.0", 0) == 0 &&
                    head.find("\r\nconnection: keep-alive") == std::string::npos);
    reply.text = head.find("\r\ncontent-type: text/plain") != std::string::npos;
    reply.body = std::string(out.substr(body_at, length));
    out.remove_prefix(body_at + length);
    return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0 || size > 64 * 1024) return 0;
    FuzzDevices devices;
    set_up(devices, data[0]);
    Api api(devices, ServerInfo{"srv", "maker", "1.0.0", "", {"h"}});
    const std::string_view input(reinterpret_cast<const char *>(data + 1), size - 1);
    changes = 0;
    std::vector<bool> heads;  // per request the layer saw: whether a HEAD
    http::AnswerEnd end;
    const auto answer = http::answer_bytes(
        input,
        [&](const Request &request, std::string_view target, const std::string &) {
            heads.push_back(request.head);
            check(!target.empty() && request.path.size() <= target.size());
            check(request.body.size() <= http::body_limit);
            return api.handle(request);
        },
        &end);

    std::string_view out = answer;
    std::uint32_t last_server_id = 0;
    const std::size_t requests = heads.size();
    std::size_t replies = 0;
    bool closed = false;
    while (!out.empty()) {
        const Reply reply = take_reply(out, replies < requests && heads[replies]);
        ++replies;
        closed = reply.closes;
        if (reply.closes && transport_refusal(reply.status) && reply.text &&
            replies == requests + 1) {
            check(out.empty());  // nothing after the transport's refusal
            break;
        }
        check(replies <= requests);
        const auto doc = nlohmann::json::parse(reply.body, nullptr, false);
        if (reply.status == 200 && doc.is_object() && doc.contains("ServerTransactionID")) {
            const auto server = doc["ServerTransactionID"].get<std::uint32_t>();
            check(server == last_server_id + 1);
            last_server_id = server;
        }
        if (reply.closes) check(out.empty());
    }
    check(replies >= requests);                         // every request the layer saw was answered
    if (end.unread > 0 && !end.waiting) check(closed);  // never stopped without a word
    if (input.find("PUT") == std::string_view::npos) check(changes == 0);
    return 0;
}
