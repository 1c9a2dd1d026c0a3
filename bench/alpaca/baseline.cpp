// The benchmark's baseline: a bare cpp-httplib server, set up as tavo-alpaca's was before
// its own transport (16 threads, 5 s time-outs, 16 KiB payloads), answering every GET with one
// constant JSON document of a given size. Prints "serving on http://127.0.0.1:PORT" on stderr.
#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void set_up_http(httplib::Server &server) {
    server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    server.set_payload_max_length(16 * 1024);
    server.set_read_timeout(5, 0);
    server.set_write_timeout(5, 0);
    server.set_keep_alive_timeout(5);
    server.set_keep_alive_max_count(100);
    server.set_tcp_nodelay(true);
}

}  // namespace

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
    set_up_http(server);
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
