/*
 * Tells clients on the network, over UDP, which port the HTTP server answers on. open() has to
 * come first: it binds at most one socket per address family and joins the IPv6 groups. start()
 * then runs a thread that polls those sockets, rescans the interfaces and answers requests. Each
 * request becomes an Arrival, answer_for() picks the endpoint that its sender can reach, and the
 * reply names that endpoint's port. The socket list is fixed before the thread starts and the
 * group state is then touched by that thread alone, so only the stop flag is atomic.
 */
#include "discovery.hpp"

#include <algorithm>
#include <cstring>

#include "net.hpp"

#ifndef _WIN32
#include <ifaddrs.h>
#include <net/if.h>
#endif

namespace tavo::alpaca {
namespace {

constexpr std::string_view magic = "alpacadiscovery1";
// ff12 has link-local scope and reaches the local link; ff11 has interface-local scope and stays
// within this host.
constexpr std::array<const char *, 2> groups = {"ff12::a1:9aca", "ff11::a1:9aca"};
// The least time between two scans for new interfaces.
constexpr auto scan_every = std::chrono::seconds(1);

std::string last_error(const std::string &what) {
    return what + ": " + net::last_error();
}

// Copies only the address, without port or scope. For IPv4 the last twelve bytes stay zero, as
// they do in IpAddress::parse(), so that the defaulted == can compare the two.
IpAddress from_sockaddr(const sockaddr *address) {
    IpAddress out;
    out.family = address->sa_family;
    if (address->sa_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(address);
        std::memcpy(out.bytes.data(), &v4->sin_addr, 4);
    } else if (address->sa_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(address);
        std::memcpy(out.bytes.data(), &v6->sin6_addr, 16);
    }
    return out;
}

// Whether a request in this family reaches the endpoint's socket at all.
bool same_family(const HttpEndpoint &endpoint, const IpAddress &address, int family) {
    if (address.family == family) return true;
    // An IPv6 wildcard that is not IPv6-only takes IPv4 connections too.
    return family == AF_INET && address.is_wildcard() && !endpoint.v6_only;
}

#ifndef _WIN32
// The addresses of one interface.
std::vector<IpAddress> interface_addresses(unsigned index) {
    std::vector<IpAddress> out;
    ifaddrs *list = nullptr;
    // Index 0 means that the request carried no interface information: nothing is looked up.
    if (index == 0 || ::getifaddrs(&list) != 0) return out;
    for (const ifaddrs *a = list; a != nullptr; a = a->ifa_next) {
        // getifaddrs lists one entry per address and knows interfaces by name, hence the lookup of
        // the index. An interface without an address has a null ifa_addr.
        if (a->ifa_addr == nullptr || ::if_nametoindex(a->ifa_name) != index) continue;
        if (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6)
            out.push_back(from_sockaddr(a->ifa_addr));
    }
    ::freeifaddrs(list);
    return out;
}
#endif

}  // namespace

bool is_discovery_request(std::string_view datagram) {
    // Bytes 16 to 63 are reserved for later versions of the request.
    return datagram.size() >= magic.size() && datagram.size() <= 64 &&
           datagram.substr(0, magic.size()) == magic;
}

std::string discovery_reply(int http_port) {
    return "{\"AlpacaPort\":" + std::to_string(http_port) + "}";
}

// Takes numeric addresses only: a host name gives nothing, and the callers then skip that
// endpoint.
std::optional<IpAddress> IpAddress::parse(const std::string &numeric) {
    IpAddress out;
    if (::inet_pton(AF_INET, numeric.c_str(), out.bytes.data()) == 1) {
        out.family = AF_INET;
        return out;
    }
    if (::inet_pton(AF_INET6, numeric.c_str(), out.bytes.data()) == 1) {
        out.family = AF_INET6;
        return out;
    }
    return std::nullopt;
}

bool IpAddress::is_wildcard() const {
    // Only the bytes the family uses are looked at: four for IPv4, otherwise all sixteen.
    const auto size = family == AF_INET ? 4 : 16;
    return std::all_of(bytes.begin(), bytes.begin() + size, [](auto b) { return b == 0; });
}

bool IpAddress::is_loopback() const {
    if (family == AF_INET) return bytes[0] == 127;
    return std::all_of(bytes.begin(), bytes.begin() + 15, [](auto b) { return b == 0; }) &&
           bytes[15] == 1;
}

// Goes through the endpoints in their given order, and the first that fits wins, even if a later
// one matches the destination exactly.
std::optional<Answer> answer_for(const std::vector<HttpEndpoint> &endpoints,
                                 const Arrival &arrival) {
    for (const auto &endpoint : endpoints) {
        const auto address = IpAddress::parse(endpoint.address);
        if (!address || !same_family(endpoint, *address, arrival.family)) continue;
        // A server on every address is reachable wherever the request came in, so the source
        // address is left to the system.
        if (address->is_wildcard()) return Answer{endpoint.port, std::nullopt};
        const auto &own = arrival.interface_addresses;
        // Every loopback address is on the loopback interface, however it is configured.
        const bool on_loopback =
            address->is_loopback() && std::any_of(own.begin(), own.end(), [&](const IpAddress &a) {
                return a.family == address->family && a.is_loopback();
            });
        if (*address == arrival.destination ||
            std::find(own.begin(), own.end(), *address) != own.end() || on_loopback)
            return Answer{endpoint.port, address};
    }
    return std::nullopt;
}

// Call it once, before start(): run() takes its list of sockets only when it begins. After an
// error, sockets already opened stay in the list and are closed by the destructor.
std::optional<std::string> Discovery::open(int port, std::vector<HttpEndpoint> endpoints, Log log) {
    endpoints_ = std::move(endpoints);
    log_ = std::move(log);
    for (const int family : {AF_INET, AF_INET6})
        if (const auto error = open_family(family, port)) return error;
    join_groups();
    return std::nullopt;
}

// One socket per family the endpoints are in. It is bound to every address and the
// requests sorted by where they came in, also when the server listens on loopback
// alone: a socket bound to 127.0.0.1 never receives the broadcast to 127.255.255.255
// that clients send on the loopback interface. Winsock tells no socket where a datagram
// came in, and gives broadcasts to sockets bound to an interface's address: there the
// socket is bound to the endpoint's own address.
std::optional<std::string> Discovery::open_family(int family, int port) {
    std::optional<IpAddress> bind_to;
    for (const auto &endpoint : endpoints_) {
        const auto address = IpAddress::parse(endpoint.address);
        if (!address || !same_family(endpoint, *address, family)) continue;
        IpAddress in_family = *address;
        in_family.family = family;  // (an IPv6 wildcard for IPv4: the IPv4 wildcard)
        if (address->is_wildcard())
            bind_to = IpAddress{family, {}};
        else if (!bind_to)
            bind_to = in_family;
    }
    if (!bind_to) return std::nullopt;  // HTTP is not in this family
#ifndef _WIN32
    // The endpoints have now only decided whether the family is used. As the address is the
    // wildcard from here on, a failure to create or bind the IPv6 socket counts below as a host
    // without IPv6.
    bind_to = IpAddress{family, {}};
#endif
    const net::Socket fd = net::udp_socket(family);
    if (fd == net::no_socket) {
        if (family == AF_INET6 && bind_to->is_wildcard()) return std::nullopt;  // no IPv6 here
        return last_error("discovery socket");
    }
    // Listed before it is configured, so that the destructor closes it whichever step below
    // returns an error.
    sockets_.push_back({fd, family, family == AF_INET6});
    // Sharing has to be set before bind(), or a port that another discovery server holds is
    // refused.
    if (!net::share_port(fd)) return last_error("discovery socket options");
    sockaddr_storage address{};
    socklen_t size = 0;
    if (family == AF_INET) {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        std::memcpy(&v4->sin_addr, bind_to->bytes.data(), 4);
        size = sizeof *v4;
        if (!net::set_option(fd, SOL_SOCKET, SO_BROADCAST, 1))
            return last_error("discovery socket options");
#ifndef _WIN32
        // Makes recvmsg report the destination and the interface of each datagram. Without it
        // answer() would have neither, and only wildcard endpoints could match.
        if (!net::set_option(fd, IPPROTO_IP, IP_PKTINFO, 1))
            return last_error("discovery socket options");
#endif
    } else {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        std::memcpy(&v6->sin6_addr, bind_to->bytes.data(), 16);
        size = sizeof *v6;
        // Leaves IPv4 requests to the IPv4 socket; here they would show up as IPv4-mapped
        // addresses of family AF_INET6.
        net::set_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
#ifndef _WIN32
        if (!net::set_option(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1))
            return last_error("discovery socket options");
#endif
    }
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), size) != 0) {
        if (family == AF_INET6 && bind_to->is_wildcard()) {
            // No IPv6 here: IPv4 discovery still works.
            net::close_socket(fd);
            // Drops the entry added above, or the destructor would close the same descriptor a
            // second time.
            sockets_.pop_back();
            return std::nullopt;
        }
        return last_error("discovery on UDP port " + std::to_string(port));
    }
    return std::nullopt;
}

// Runs in open() first and later only on the thread of run(), so joined_ and next_scan_ need no
// lock. Without an IPv6 socket next_scan_ stays at its initial value, and each call ends at the
// search below.
void Discovery::join_groups() {
    const auto v6 = std::find_if(sockets_.begin(), sockets_.end(),
                                 [](const Bound &b) { return b.joins_groups; });
    if (v6 == sockets_.end()) return;
    next_scan_ = std::chrono::steady_clock::now() + scan_every;
    const auto join = [&](unsigned index) {
        bool joined = false;
        for (const char *group : groups) {
            ipv6_mreq request{};
            ::inet_pton(AF_INET6, group, &request.ipv6mr_multiaddr);
            request.ipv6mr_interface = index;
            // The call stands before "|| joined" so that the second group is tried even when the
            // first has succeeded. One group joined is enough for the interface to count.
            joined = ::setsockopt(v6->fd, IPPROTO_IPV6, IPV6_JOIN_GROUP,
                                  reinterpret_cast<const char *>(&request), sizeof request) == 0 ||
                     joined;
        }
        return joined;
    };
#ifdef _WIN32
    // Index 0 lets the system choose the interface. It is also the mark that this is done; after a
    // failure the next scan tries again.
    if (joined_.empty() && join(0)) joined_.insert(0);
#else
    // Interfaces come and go (a USB network adapter, a VPN): the ones gone are
    // forgotten, the new ones joined. An interface without IPv6 yet is tried again.
    std::set<unsigned> present;
    if (struct if_nameindex *names = ::if_nameindex()) {
        for (const struct if_nameindex *n = names; n->if_index != 0; ++n)
            present.insert(n->if_index);
        ::if_freenameindex(names);
    }
    // An index that went away and comes back must be joined anew, so it may not stay in the set.
    std::erase_if(joined_, [&](unsigned index) { return present.count(index) == 0; });
    for (const unsigned index : present)
        if (joined_.count(index) == 0 && join(index)) joined_.insert(index);
#endif
}

void Discovery::start() {
    thread_ = std::thread([this] { run(); });
}

// May be called repeatedly, or without start(). The thread sees the flag after its current poll,
// within about 200 ms. The flag is not reset, so a later start() would end at once.
void Discovery::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
}

Discovery::~Discovery() {
    // The thread has to be gone before the sockets it polls are closed.
    stop();
    for (const auto &b : sockets_) net::close_socket(b.fd);
}

#ifdef _WIN32
void Discovery::answer(const Bound &socket) {
    char buffer[128];
    sockaddr_storage from{};
    int from_size = sizeof from;
    const auto n = ::recvfrom(socket.fd, buffer, static_cast<int>(sizeof buffer), 0,
                              reinterpret_cast<sockaddr *>(&from), &from_size);
    if (n < 0 || !is_discovery_request(std::string_view(buffer, static_cast<std::size_t>(n))))
        return;
    // The socket is bound to the address the request reached.
    sockaddr_storage own{};
    int own_size = sizeof own;
    ::getsockname(socket.fd, reinterpret_cast<sockaddr *>(&own), &own_size);
    // The interface addresses stay empty here, so an endpoint matches only as a wildcard or by the
    // address the socket is bound to.
    Arrival arrival;
    arrival.family = from.ss_family;
    arrival.destination = from_sockaddr(reinterpret_cast<sockaddr *>(&own));
    const auto answer = answer_for(endpoints_, arrival);
    if (!answer) return;
    const std::string reply = discovery_reply(answer->http_port);
    if (::sendto(socket.fd, reply.data(), static_cast<int>(reply.size()), 0,
                 reinterpret_cast<sockaddr *>(&from), from_size) < 0)
        log_(last_error("discovery reply"));
}
#else
void Discovery::answer(const Bound &socket) {
    char buffer[128];
    sockaddr_storage from{};
    iovec data{buffer, sizeof buffer};
    alignas(cmsghdr) char control[256];
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const auto n = ::recvmsg(socket.fd, &message, 0);
    // A datagram longer than the buffer arrives cut off, which MSG_TRUNC reports; it is over the
    // 64-byte limit anyway.
    if (n < 0 || (message.msg_flags & MSG_TRUNC) != 0 ||
        !is_discovery_request(std::string_view(buffer, static_cast<std::size_t>(n))))
        return;

    Arrival arrival;
    arrival.family = from.ss_family;
    unsigned index = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            // Copied out, as CMSG_DATA need not be aligned for the structure.
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            index = static_cast<unsigned>(info.ipi_ifindex);
            arrival.destination.family = AF_INET;
            std::memcpy(arrival.destination.bytes.data(), &info.ipi_addr, 4);
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            index = info.ipi6_ifindex;
            arrival.destination.family = AF_INET6;
            std::memcpy(arrival.destination.bytes.data(), &info.ipi6_addr, 16);
        }
    }
    // Read afresh for each request, so that an address the interface gained or lost since the last
    // one counts at once.
    arrival.interface_addresses = interface_addresses(index);
    const auto answer = answer_for(endpoints_, arrival);
    if (!answer) return;

    // The reply comes from the address the server listens on, out of the interface the
    // request came in on.
    std::string reply = discovery_reply(answer->http_port);
    iovec out{reply.data(), reply.size()};
    alignas(cmsghdr) char out_control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    msghdr sent{};
    sent.msg_name = &from;
    // recvmsg has set this to the real length of the sender's address.
    sent.msg_namelen = message.msg_namelen;
    sent.msg_iov = &out;
    sent.msg_iovlen = 1;
    // Without a source no control data is sent, and the system chooses address and interface.
    if (answer->source) {
        sent.msg_control = out_control;
        cmsghdr *c = reinterpret_cast<cmsghdr *>(out_control);
        if (socket.family == AF_INET) {
            in_pktinfo info{};
            // When sending, ipi_spec_dst is the source address; ipi_addr, read above, is the
            // destination of a received datagram.
            std::memcpy(&info.ipi_spec_dst, answer->source->bytes.data(), 4);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof info);
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
            // CMSG_LEN leaves out the padding after the data and CMSG_SPACE includes it: on 64-bit
            // Linux the 12 bytes of in_pktinfo give 28 and 32.
            sent.msg_controllen = CMSG_SPACE(sizeof info);
        } else {
            in6_pktinfo info{};
            std::memcpy(&info.ipi6_addr, answer->source->bytes.data(), 16);
            // A link-local source is only unique per interface, so the index goes with it.
            info.ipi6_ifindex = index;
            c->cmsg_level = IPPROTO_IPV6;
            c->cmsg_type = IPV6_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof info);
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
            sent.msg_controllen = CMSG_SPACE(sizeof info);
        }
    }
    // A lost reply is logged and not repeated. log_ is called on the discovery thread.
    if (::sendmsg(socket.fd, &sent, 0) < 0) log_(last_error("discovery reply"));
}
#endif

void Discovery::run() {
    std::vector<pollfd> fds;
    // Entry i belongs to sockets_[i]; the loop below relies on the same order.
    for (const auto &b : sockets_) fds.push_back({b.fd, POLLIN, 0});
    while (!stopping_) {
        if (std::chrono::steady_clock::now() >= next_scan_) join_groups();
        // The timeout bounds how long stop() waits and lets the scan above run without traffic. A
        // timeout and an error both just begin the next turn.
        if (net::poll_sockets(fds.data(), fds.size(), 200) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i)
            if ((fds[i].revents & POLLIN) != 0) answer(sockets_[i]);
    }
}

}  // namespace tavo::alpaca
