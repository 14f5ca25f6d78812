// The telemetry HTTP post: one snapshot as compact JSON in an HTTP/1.1 POST
// over a plain TCP connection. Cleartext only: an "https://" URL is refused
// before any network activity rather than silently sent in the clear.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "scheduling/telemetry/net_address.hpp"
#include "scheduling/telemetry/telemetry_snapshot.hpp"
#include "sys/result.hpp"

namespace tavik {

// Limits of one post: connecting (per resolved address), and each wait for
// the socket to take more of the request or give more of the answer.
struct HttpTimeouts {
    std::chrono::milliseconds connect{5000};
    std::chrono::milliseconds io{5000};
};

// Where a URL's post goes: the "host:port" to connect to (":80" added when
// the host part names no port), the Host header (as written in the URL) and
// the request path ("/" when the URL has none).
struct HttpTarget {
    std::string connect_address;
    std::string host;
    std::string path;
};

// Every leading "http://" removed; the host part ends at the first "/".
HttpTarget parse_http_target(std::string_view url);

// The refusal of an "https://" URL.
std::string https_refusal_text(std::string_view url);

// True when the status line is "HTTP/<version> <code> ..." with code 200,
// 201 or 204.
bool http_status_accepted(std::string_view status_line);

// Posts `body` (JSON) to `url`, its host name resolved by `resolve`.
// Errors: the HTTPS refusal, "Connect failed: {}", "Write failed: {}", "Read
// failed: {}", "HTTP error: {}" with the trimmed status line. Given a `gate`,
// the post puts nothing more on the network once the gate is shut, and gives
// up within 50 ms (its error then says "Operation canceled"); a resolver
// under way is waited for, and the post gives up as it returns, before it
// connects.
Result<void, std::string> http_post_json(std::string_view url, std::string_view body,
                                         const HttpTimeouts& timeouts = {}, SendGate* gate = nullptr,
                                         const Resolver& resolve = resolve_host_port);

// Serialises the snapshot as compact JSON and posts it.
Result<void, std::string> http_post_blocking(std::string_view url, const TelemetrySnapshot& snapshot,
                                             const HttpTimeouts& timeouts = {}, SendGate* gate = nullptr,
                                             const Resolver& resolve = resolve_host_port);

}  // namespace tavik
