// Name resolution for the telemetry exporters: "host:port" texts turned into
// socket addresses, a client socket that connects within a time limit, and
// the bounded wait of each step on it. A wait given an `abandon` flag looks
// at it every 50 ms and gives up once it reads true (ECANCELED).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "sys/fd.hpp"
#include "sys/result.hpp"

namespace tavik {

struct NetAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// Resolves "host:port" ("[v6]:port" for a literal IPv6 address) to its
// addresses in resolver order, restricted to `family` (AF_INET, AF_INET6 or
// AF_UNSPEC). Errors: "invalid socket address" for a text without a valid
// port, the resolver's message otherwise.
Result<std::vector<NetAddress>, std::string> resolve_host_port(std::string_view text, int family);

// Opens a TCP connection to the first of `addresses` that accepts one, each
// attempt bounded by `timeout`; the socket stays non-blocking (wait_ready
// bounds each read and write). The error is the last attempt's OS error text
// ("no addresses to connect to" for an empty list).
Result<sys::Fd, std::string> connect_tcp(const std::vector<NetAddress>& addresses,
                                         std::chrono::milliseconds timeout,
                                         const std::atomic<bool>* abandon = nullptr);

// Waits until `fd` is ready for `events` (poll's POLLIN, POLLOUT): 0 when it
// is (or has an error or hang-up to report), ETIMEDOUT once `timeout` passed,
// ECANCELED once `abandon` reads true, else poll's own error.
int wait_ready(int fd, short events, std::chrono::milliseconds timeout, const std::atomic<bool>* abandon) noexcept;

}  // namespace tavik
