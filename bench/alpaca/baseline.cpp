// The benchmark's baseline: a bare cpp-httplib server, set up as tavo-alpaca's (same
// thread pool, keep-alive and limits), answering every GET with one constant JSON
// document of a given size. Prints "serving on http://127.0.0.1:PORT" on stderr.
#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "http_setup.hpp"

int main(int argc, char **argv) {
    const std::size_t size = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    std::string body =
        R"({"ClientTransactionID":0,"ServerTransactionID":1,"ErrorNumber":0,"ErrorMessage":"","Value":0})";
    if (body.size() < size)
        body.insert(body.size() - 1,
                    ",\"Pad\":\"" +
                        std::string(size > body.size() + 9 ? size - body.size() - 9 : 0, 'x') +
                        "\"");
    httplib::Server server;
    tavo::alpaca::set_up_http(server);
    server.Get(".*", [&](const httplib::Request &, httplib::Response &res) {
        res.set_content(body, "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port < 0) return 1;
    std::fprintf(stderr, "serving on http://127.0.0.1:%d (%zu-byte body)\n", port, body.size());
    std::fflush(stderr);
    std::signal(SIGPIPE, SIG_IGN);
    server.listen_after_bind();
    return 0;
}
