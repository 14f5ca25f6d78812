// Name resolution for the telemetry exporters: "host:port" texts turned into
// socket addresses, and a client socket that connects within a time limit.
#pragma once

#include <sys/socket.h>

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
// attempt bounded by `timeout`. The error is the last attempt's OS error text
// ("no addresses to connect to" for an empty list).
Result<sys::Fd, std::string> connect_tcp(const std::vector<NetAddress>& addresses,
                                         std::chrono::milliseconds timeout);

}  // namespace tavik
