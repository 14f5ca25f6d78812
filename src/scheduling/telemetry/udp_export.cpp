#include "scheduling/telemetry/udp_export.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/format.hpp"
#include "sys/current_pid.hpp"
#include "sys/fork_safe.hpp"
#include "sys/runtime_threads.hpp"
#include "sys/syscall.hpp"
#include "sys/thread_name.hpp"

namespace tavik {

using LookupClock = std::chrono::steady_clock;

// The resolutions of one UDP endpoint's name, between the exporting side
// and the thread that resolves. The thread holds its own reference, so it
// can outlive an export that went while the resolver had not answered.
struct NameLookups {
    explicit NameLookups(std::string address_) : address(std::move(address_)) {}

    const uint64_t process = sys::process_token();  // the process whose thread resolves
    const std::string address;

    sys::ForkSafeMutex mutex;
    sys::ForkSafeCondition changed;
    bool wanted = false;  // a resolution is asked for and has not begun
    bool busy = false;    // the thread is resolving
    bool closed = false;  // the export went: the thread ends
    LookupClock::time_point asked_at;  // when the resolution wanted or under way was asked for
    // The address the newest resolution to find one gave, and when it answered.
    std::optional<NetAddress> found;
    LookupClock::time_point found_at;
    std::string last_error;  // the newest resolution's error; empty once one found an address
};

namespace {

// How often an idle resolving thread looks whether the program has ended.
constexpr std::chrono::seconds kIdleLook{1};

void lookup_thread_main(std::shared_ptr<NameLookups> n, Resolver resolve) {
    sys::set_current_thread_name("tavik-telemetry-dns");
    // Ends with the program's last thread, having nothing to resolve
    // (sys/runtime_threads.hpp).
    const sys::RuntimeThread runtime_thread;
    sys::ForkSafeCondition::Lock lock(n->mutex);
    while (true) {
        bool program_ended = false;
        while (!program_ended && !n->changed.wait_for(lock, kIdleLook, [&] { return n->wanted || n->closed; })) {
            lock.unlock();
            const bool ended = sys::program_threads_ended();
            lock.lock();
            program_ended = ended && !n->wanted;
        }
        if (program_ended || n->closed) break;
        n->wanted = false;
        n->busy = true;
        lock.unlock();
        // The socket is IPv4, so only IPv4 addresses are candidates.
        auto addresses = resolve(n->address, AF_INET);
        lock.lock();
        n->busy = false;
        if (addresses.ok() && !addresses->empty()) {
            n->found = addresses->front();
            n->found_at = LookupClock::now();
            n->last_error.clear();
        } else {
            n->last_error = addresses.ok() ? std::string("no addresses to send data to") : addresses.error();
        }
    }
}

// An IPv4 UDP socket bound to any local address and port; nothing when none
// can be made.
std::optional<sys::KeptFd> open_udp_socket() {
    auto fd = sys::call([] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    if (!fd.ok()) return std::nullopt;
    sys::Fd sock(*fd);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = 0;
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
    sys::KeptFd kept(std::move(sock));
    if (!kept.valid()) return std::nullopt;
    return kept;
}

}  // namespace

UdpExport::UdpExport(std::string address, TelemetryLimits limits)
    : address_(std::move(address)), limits_(std::move(limits)), socket_(open_udp_socket()) {
    if (resolves_at_once(address_)) {
        auto addresses = limits_.resolve(address_, AF_INET);
        if (!addresses.ok())
            judged_.emplace(err(std::move(addresses).error()));
        else if (addresses->empty())
            judged_.emplace(err(std::string("no addresses to send data to")));
        else
            judged_.emplace(addresses->front());
        return;
    }
    start_lookups(nullptr);
}

void UdpExport::start_lookups(const NameLookups* inherited) {
    lookups_ = std::make_shared<NameLookups>(address_);
    if (inherited) {
        lookups_->found = inherited->found;
        lookups_->found_at = inherited->found_at;
        lookups_->last_error = inherited->last_error;
    }
    // Asked for at once, so that a name the resolver answers quickly is
    // resolved by the first send.
    lookups_->wanted = true;
    lookups_->asked_at = LookupClock::now();
    try {
        thread_ = sys::OwnedThread(lookup_thread_main, lookups_, limits_.resolve);
    } catch (const std::system_error&) {
        lookups_->wanted = false;
        lookups_->last_error = "no thread to resolve the name could be started";
    }
}

UdpExport::~UdpExport() {
    if (!lookups_ || lookups_->process != sys::process_token()) return;  // a fork() child's copy: the parent's
    {
        std::lock_guard lock(lookups_->mutex);
        lookups_->closed = true;
        lookups_->changed.notify_all();
    }
    // Never waits for a resolver that has not answered.
    if (thread_.joinable()) thread_.detach();
}

NameLookups& UdpExport::own_lookups() {
    if (lookups_->process != sys::process_token()) {
        // A fork() child: the inherited lookups are left as they are, their
        // thread is not the child's; what they had found is the child's start.
        const std::shared_ptr<NameLookups> inherited = lookups_;
        std::lock_guard lock(inherited->mutex);
        start_lookups(inherited.get());
    }
    return *lookups_;
}

Result<NetAddress, std::string> UdpExport::destination() {
    if (judged_) return *judged_;
    NameLookups& n = own_lookups();
    std::lock_guard lock(n.mutex);
    const auto now = LookupClock::now();
    if (!n.wanted && !n.busy && !n.closed) {
        n.wanted = true;
        n.asked_at = now;
        n.changed.notify_all();
    }
    if (n.found && now - n.found_at <= limits_.name_reuse) return *n.found;
    if (!n.last_error.empty()) return err(n.last_error);
    const std::string asked = format_duration(now - n.asked_at);
    if (n.found)
        return err(fmt::format("the address the name resolved to is older than {}, and its resolution asked for {} "
                               "ago has not answered yet",
                               format_duration(limits_.name_reuse), asked));
    return err(fmt::format("the name is not resolved yet (its resolution was asked for {} ago)", asked));
}

Result<void, std::string> UdpExport::send(const TelemetrySnapshot& s) {
    // A fork() child's copy of the socket is its parent's (sys::Fd), and a
    // number the program closed may name a file or socket of its own
    // (sys::KeptFd): it sends through a socket of its own.
    int sock = socket_ ? socket_->checked() : -1;
    if (socket_ && sock < 0) {
        socket_ = open_udp_socket();
        if (socket_) sock = socket_->checked();
    }
    if (!socket_ || sock < 0)
        return err(fmt::format("UDP socket not initialized at startup, cannot send to {}", address_));
    auto json = snapshot_json(s, false);
    if (!json.ok()) return err(fmt::format("{}: serializing snapshot: {}", address_, json.error()));
    auto to = destination();
    if (!to.ok()) return err(fmt::format("{}: sending over udp: {}", address_, to.error()));
    auto sent = sys::call([&] {
        return ::sendto(sock, json->data(), json->size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                        reinterpret_cast<const sockaddr*>(&to->storage), to->length);
    });
    if (!sent.ok()) return err(fmt::format("{}: sending over udp: {}", address_, sent.error().to_string()));
    return {};
}

}  // namespace tavik
