// Name resolution for the telemetry exporters: "host:port" texts turned into
// socket addresses, a client socket that connects within a time limit, and
// the bounded wait of each step on it. A connection given a `SendGate` puts
// nothing on the network once the gate is shut: its waits look at the gate
// every 50 ms and give up once it is (ECANCELED).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/fd.hpp"
#include "sys/fork_safe.hpp"
#include "sys/result.hpp"

namespace tavik {

struct NetAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

using Resolved = Result<std::vector<NetAddress>, std::string>;

// Resolves "host:port" ("[v6]:port" for a literal IPv6 address) to its
// addresses in resolver order, restricted to `family` (AF_INET, AF_INET6 or
// AF_UNSPEC). Errors: "invalid socket address" for a text without a valid
// port, the resolver's message otherwise. A host name may take the system's
// resolver as long as it takes (it cannot be cut short).
Resolved resolve_host_port(std::string_view text, int family);

// What resolves "host:port" texts for an exporter: resolve_host_port, or a
// test's stand-in.
using Resolver = std::function<Resolved(std::string_view text, int family)>;

// Whether `text` needs no resolver: its host part is a numeric address, or
// it is no valid "host:port" text at all (resolve_host_port refuses it at
// once).
bool resolves_at_once(std::string_view text);

// Whether a connection may still put bytes on the network. Each step that
// does (a connect, a send) runs through the gate, and once the gate is shut
// no step runs: whoever shuts it knows that nothing of the connection goes
// out afterwards. Its lock is held only around one non-blocking call.
class SendGate {
public:
    // Runs `step` unless the gate is shut; false when it is.
    template <class Step>
    bool unless_shut(Step&& step) {
        std::lock_guard lock(mutex_);
        if (shut_.load(std::memory_order_relaxed)) return false;
        step();
        return true;
    }
    // Runs `step` through `gate`, or at once where there is none; false when
    // the gate is shut.
    template <class Step>
    static bool pass(SendGate* gate, Step&& step) {
        if (gate) return gate->unless_shut(std::forward<Step>(step));
        step();
        return true;
    }
    // Shuts the gate; a step under way ends first.
    void shut() noexcept {
        std::lock_guard lock(mutex_);
        // Pairs with the acquire load of is_shut().
        shut_.store(true, std::memory_order_release);
    }
    bool is_shut() const noexcept { return shut_.load(std::memory_order_acquire); }

private:
    sys::ForkSafeMutex mutex_;
    std::atomic<bool> shut_{false};
};

// Opens a TCP connection to the first of `addresses` that accepts one, each
// attempt bounded by `timeout`; the socket stays non-blocking (wait_ready
// bounds each read and write). The error is the last attempt's OS error text
// ("no addresses to connect to" for an empty list); once `gate` is shut, no
// attempt begins (ECANCELED's text).
Result<sys::Fd, std::string> connect_tcp(const std::vector<NetAddress>& addresses,
                                         std::chrono::milliseconds timeout, SendGate* gate = nullptr);

// Waits until `fd` is ready for `events` (poll's POLLIN, POLLOUT): 0 when it
// is (or has an error or hang-up to report), ETIMEDOUT once `timeout` passed,
// ECANCELED once `gate` is shut, else poll's own error.
int wait_ready(int fd, short events, std::chrono::milliseconds timeout, const SendGate* gate) noexcept;

}  // namespace tavik
