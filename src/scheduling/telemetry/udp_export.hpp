// UdpExport: the UDP side of a telemetry manager: one compact JSON datagram
// per snapshot to "host:port", sent on the caller's thread, which waits on
// nothing but the send itself.
//
// A numeric address (or a text that is no "host:port" at all) needs no
// resolver: it is judged once, as the export is made. A host name is resolved
// on a thread of its own ("tavik-telemetry-dns"), never on the caller's: the
// export asks for a resolution as it is made and at each send (one at a time,
// so a peer that moves is followed), and each send goes to the address that
// the newest resolution to find one gave, as long as that resolution is at
// most `TelemetryLimits::name_reuse` old. Without such an address the send
// fails: with the newest resolution's error, or saying that the name is not
// resolved yet. A resolver that never answers holds only that thread, which
// the export does not wait for as it goes.
//
// The socket, and the resolver's thread, are the process's that made them: a
// fork() child sends through a socket of its own and resolves on a thread of
// its own, starting from the addresses its parent had found.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "scheduling/telemetry/telemetry_limits.hpp"
#include "scheduling/telemetry/telemetry_snapshot.hpp"
#include "sys/kept_fd.hpp"
#include "sys/owned_thread.hpp"
#include "sys/result.hpp"

namespace tavik {

struct NameLookups;

class UdpExport {
public:
    // Never fails: a socket that cannot be bound fails every send.
    UdpExport(std::string address, TelemetryLimits limits);
    ~UdpExport();
    UdpExport(const UdpExport&) = delete;
    UdpExport& operator=(const UdpExport&) = delete;

    // Sends the snapshot; the error is a text for the caller to say.
    Result<void, std::string> send(const TelemetrySnapshot& snapshot);

private:
    // Where the next datagram goes, or why it goes nowhere.
    Result<NetAddress, std::string> destination();
    // The lookups of this process: a fork() child makes its own.
    NameLookups& own_lookups();
    void start_lookups(const NameLookups* inherited);

    std::string address_;
    TelemetryLimits limits_;
    std::optional<sys::KeptFd> socket_;  // sent through only while its number names it
    // A numeric address, or the refusal of a text that is none: judged once.
    std::optional<Result<NetAddress, std::string>> judged_;
    std::shared_ptr<NameLookups> lookups_;
    // A fork() child's copy holds no thread (sys::OwnedThread).
    sys::OwnedThread thread_;
};

}  // namespace tavik
