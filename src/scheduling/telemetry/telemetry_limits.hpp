// The limits of a telemetry manager's network exports, and the resolver its
// endpoints' names go through.
#pragma once

#include <chrono>

#include "scheduling/telemetry/http_post.hpp"
#include "scheduling/telemetry/net_address.hpp"

namespace tavik {

struct TelemetryLimits {
    // Each HTTP post's connect and socket time-outs.
    HttpTimeouts post;
    // How long the end of an HTTP export waits for its thread to post what is
    // queued: the one bound of that wait; what is not posted by then counts
    // as failed.
    std::chrono::milliseconds drain{5000};
    // How long the address a UDP endpoint's name resolved to is sent to, from
    // the resolution that found it.
    std::chrono::milliseconds name_reuse{30000};
    // Resolves the endpoints' "host:port" texts.
    Resolver resolve = resolve_host_port;
};

}  // namespace tavik
