// How tavo-alpaca's HTTP server is set up: its threads, keep-alive and limits. Also
// used by the benchmark's baseline, so that both are measured alike.
#pragma once

#include <httplib.h>

namespace tavo::alpaca {

inline void set_up_http(httplib::Server &server) {
    server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    server.set_payload_max_length(16 * 1024);
    server.set_read_timeout(5, 0);
    server.set_write_timeout(5, 0);
    server.set_keep_alive_timeout(5);
    server.set_keep_alive_max_count(100);
    server.set_tcp_nodelay(true);
}

}  // namespace tavo::alpaca
