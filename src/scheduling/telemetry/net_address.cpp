/*
 * Parses "host:port" texts, resolves them to socket addresses, and opens TCP connections whose
 * waits are bounded. split_host_port is the shared parser. resolves_at_once uses it to tell
 * whether getaddrinfo could be reached at all, and resolve_host_port passes its normalized port to
 * getaddrinfo. connect_tcp tries the addresses in order: each connect runs through the optional
 * SendGate, and the handshake is awaited with wait_ready, which polls in 50 ms slices when a gate
 * is given so that a shut gate is noticed.
 */
#include "scheduling/telemetry/net_address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "sys/syscall.hpp"

namespace tavik {
namespace {

struct HostPort {
    std::string host;
    std::string port;
};

// With a leading '[' the host is what lies between the brackets, and ':' must follow ']' directly,
// so "[::1]:8080" gives host "::1" and port "8080". Otherwise the last colon splits the text. The
// port must be all digits and at most 65535, and it comes back reprinted, so "080" becomes "80".
std::optional<HostPort> split_host_port(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (text.starts_with("[")) {
        const auto close = text.find(']');
        // close + 1 >= size means nothing follows ']', as in "[::1]".
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars refuses a sign, and a number too large for unsigned fails with out-of-range. The
    // explicit bound rejects values such as "99999".
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
    return HostPort{std::string(host), std::to_string(value)};
}

}  // namespace

// An unparsable text counts as immediate because resolve_host_port refuses it before calling the
// resolver. An in6_addr is large enough to receive either family's result.
bool resolves_at_once(std::string_view text) {
    const auto hp = split_host_port(text);
    if (!hp) return true;
    in6_addr any{};
    return ::inet_pton(AF_INET, hp->host.c_str(), &any) == 1 || ::inet_pton(AF_INET6, hp->host.c_str(), &any) == 1;
}

Resolved resolve_host_port(std::string_view text, int family) {
    const auto hp = split_host_port(text);
    if (!hp) return err(std::string("invalid socket address"));
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address, whatever the caller's protocol
    // The port is already digits, so the resolver skips any service-name lookup.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &list);
    if (rc != 0) {
        // EAI_SYSTEM means errno holds the actual reason.
        std::string text_rc = rc == EAI_SYSTEM ? sys::OsError{errno}.to_string() : ::gai_strerror(rc);
        return err(std::move(text_rc));
    }
    std::vector<NetAddress> out;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        // An entry larger than sockaddr_storage is skipped so that the memcpy cannot overrun it.
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        NetAddress n;
        std::memcpy(&n.storage, a->ai_addr, a->ai_addrlen);
        n.length = a->ai_addrlen;
        out.push_back(n);
    }
    ::freeaddrinfo(list);
    // If every entry was skipped, the list is empty, and connect_tcp then reports "no addresses to
    // connect to".
    return out;
}

// The deadline is fixed once, and after EINTR or an expired slice the time left is recomputed. For
// example, 120 ms with a gate polls 50, 50, then 20 ms. Less than 1 ms left truncates to 0 and
// yields ETIMEDOUT.
int wait_ready(int fd, short events, std::chrono::milliseconds timeout, const SendGate* gate) noexcept {
    constexpr std::chrono::milliseconds kLook{50};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd p{fd, events, 0};
    while (true) {
        if (gate && gate->is_shut()) return ECANCELED;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ETIMEDOUT;
        const auto slice = gate ? std::min(left, kLook) : left;
        const int n = ::poll(&p, 1, static_cast<int>(slice.count()));
        if (n > 0) return 0;
        if (n < 0 && errno != EINTR) return errno;
    }
}

Result<sys::Fd, std::string> connect_tcp(const std::vector<NetAddress>& addresses, std::chrono::milliseconds timeout,
                                         SendGate* gate) {
    std::string last = "no addresses to connect to";
    for (const auto& a : addresses) {
        auto sock = sys::call([&] {
            return ::socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        });
        if (!sock.ok()) {
            last = sock.error().to_string();
            continue;
        }
        sys::Fd fd(*sock);
        // Starting at ECANCELED means that a shut gate, which skips the connect step, leaves
        // exactly that error.
        int error = ECANCELED;
        (void)SendGate::pass(gate, [&] {
            error = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) == 0 ? 0 : errno;
        });
        // A non-blocking connect that is interrupted also continues in the background, so both
        // cases wait for the outcome.
        if (error == EINPROGRESS || error == EINTR) {
            // Wait for the handshake within the limit; SO_ERROR tells how it ended.
            error = wait_ready(fd.get(), POLLOUT, timeout, gate);
            if (error == 0) {
                int so_error = 0;
                socklen_t len = sizeof so_error;
                // If getsockopt itself fails, its own errno becomes the error.
                error = ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 ? so_error : errno;
            }
        }
        if (error == ECANCELED) return err(sys::OsError{error}.to_string());  // no other address is tried
        if (error != 0) {
            last = sys::OsError{error}.to_string();
            continue;
        }
        // The descriptor is returned still non-blocking.
        return fd;
    }
    return err(std::move(last));
}

}  // namespace tavik
