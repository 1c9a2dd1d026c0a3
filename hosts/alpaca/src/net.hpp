// The few socket calls of the discovery responder, on BSD sockets and on Winsock.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include <cstddef>
#include <string>
#include <system_error>

namespace tavo::alpaca::net {

#ifdef _WIN32
using Socket = SOCKET;
inline constexpr Socket no_socket = INVALID_SOCKET;

// Winsock is started per user of it (the calls count).
class Use {
  public:
    Use() {
        WSADATA data;
        started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~Use() {
        if (started_) WSACleanup();
    }
    Use(const Use &) = delete;
    Use &operator=(const Use &) = delete;

  private:
    bool started_ = false;
};

// Not inherited by programs this one starts.
inline Socket udp_socket(int family) {
    return WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}
inline void close_socket(Socket s) {
    ::closesocket(s);
}
inline int poll_sockets(pollfd *fds, std::size_t count, int timeout_ms) {
    return ::WSAPoll(fds, static_cast<ULONG>(count), timeout_ms);
}
inline std::string last_error() {
    return std::system_category().message(WSAGetLastError());
}
// The port is shared with other servers by SO_REUSEADDR alone on Windows.
inline bool share_port(Socket s) {
    const BOOL on = TRUE;
    return ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&on),
                        sizeof on) == 0;
}
#else
using Socket = int;
inline constexpr Socket no_socket = -1;

class Use {};

inline Socket udp_socket(int family) {
    return ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}
inline void close_socket(Socket s) {
    ::close(s);
}
inline int poll_sockets(pollfd *fds, std::size_t count, int timeout_ms) {
    return ::poll(fds, count, timeout_ms);
}
inline std::string last_error() {
    return std::strerror(errno);
}
inline bool share_port(Socket s) {
    const int on = 1;
    return ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
           ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
}
#endif

// setsockopt() for an int option (Winsock takes the value as chars).
inline bool set_option(Socket s, int level, int name, int value) {
    return ::setsockopt(s, level, name, reinterpret_cast<const char *>(&value), sizeof value) == 0;
}

// The full name the system gives a host name (its hosts file's first name for the
// address, or the DNS's canonical name): "wheels" -> "wheels.lan". Empty when it has none.
inline std::string canonical_name(const std::string &name) {
    [[maybe_unused]] const Use winsock;
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return {};
    std::string out = found->ai_canonname != nullptr ? found->ai_canonname : "";
    ::freeaddrinfo(found);
    return out;
}

}  // namespace tavo::alpaca::net
