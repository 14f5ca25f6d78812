// Topic creation: name and size checks, create-or-attach, the wait for the
// creator, and the checks of an existing header.
#include "topic/topic.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/node_context.hpp"
#include "topic/geometry.hpp"
#include "topic/live_topics.hpp"
#include "topic/node_registry.hpp"
#include "sys/liveness.hpp"
#include "sys/terminal.hpp"

namespace tavik {

namespace {

TavikError invalid_input(std::string text) { return ValidationError::Other{std::move(text)}; }

// Only ASCII letters, digits and the four bytes _ - . / pass; every other byte, each byte of a
// multi-byte UTF-8 character included, fails.
bool is_topic_name_byte(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == '/';
}

}  // namespace

TResult<void> check_topic_name(std::string_view name) {
    if (name.empty()) return err(invalid_input("Topic name cannot be empty"));
    if (name.size() > kMaxTopicNameBytes)
        return err(invalid_input(fmt::format("Topic name too long ({} chars, max 255)", name.size())));
    // Runs before the '/' and ".meta" tests, so their messages print the name as it is: by then it
    // holds only allowed bytes.
    for (char c : name) {
        if (!is_topic_name_byte(c))
            return err(invalid_input(
                fmt::format("Topic name '{}' contains invalid characters (allowed: alphanumeric, _, /, -, .)",
                            sys::escape_control_chars(name))));
    }
    // A name is a path below the namespace's "topics" directory.
    if (name.front() == '/')
        return err(invalid_input(fmt::format("Topic name '{}' must not start with '/': it is a relative path", name)));
    // Walks the parts between '/': npos past the last slash becomes the size via std::min, and
    // start = size + 1 ends the loop. "a/../b" fails at "..", while empty parts as in "a//b" pass.
    for (size_t start = 0; start <= name.size();) {
        const size_t end = std::min(name.find('/', start), name.size());
        const std::string_view part = name.substr(start, end - start);
        if (part == "." || part == "..")
            return err(invalid_input(fmt::format(
                "Topic name '{}' has a '{}' path component: its parts between '/' must not be '.' or '..'", name,
                part)));
        start = end + 1;
    }
    // Meta files ("<sanitized name>.meta") share the topics directory with the
    // topic files; a topic of such a name would be truncated by the creation
    // of another topic's meta file while mapped.
    if (name.ends_with(".meta"))
        return err(invalid_input(
            fmt::format("Topic name '{}' ends in \".meta\", which is reserved for topic meta files", name)));
    return {};
}

namespace {

// Folds only A–Z to lower case; other bytes must match exactly and different lengths never match,
// so "GenericMessage" equals "genericmessage" but not "genericmessages".
bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// True only when the word at the mapping's start equals kTopicMagic; after that, header fields
// stored before it by the initialiser are visible here.
bool has_magic(const ShmRegion& region) noexcept {
    const auto* h = reinterpret_cast<const TopicHeader*>(region.base());
    uint64_t magic = h->magic.load(std::memory_order_relaxed);
    // Pairs with the full fence `init` issues before it stores the magic.
    std::atomic_thread_fence(std::memory_order_acquire);
    return magic == kTopicMagic;
}

// Waits for the creating process to write the header: sleeps of 1, 2, 4, 8,
// 16, 32, then 50 ms, for at most kHeaderInitTimeout.
TResult<void> wait_for_creator(const ShmRegion& region, std::string_view name) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + kHeaderInitTimeout;
    auto delay = std::chrono::milliseconds(1);
    for (;;) {
        std::this_thread::sleep_for(delay);  // resumes after a signal for the remaining time
        if (has_magic(region)) return {};
        auto now = std::chrono::steady_clock::now();
        // Tested only after a failed look, so a magic appearing during the last sleep is still
        // found; the reported duration can exceed the timeout by that sleep.
        if (now >= deadline)
            return err(CommunicationError::HeaderInitTimeout{
                std::string(name), std::chrono::duration_cast<Duration>(now - start)});
        delay = delay * 2 < std::chrono::milliseconds(50) ? delay * 2 : std::chrono::milliseconds(50);
    }
}

// The checks of an existing header against this process's type. Returns the
// slot size the handle starts with.
TResult<uint64_t> validate_existing(const ShmRegion& region, const TopicTypeInfo& type, std::string_view name) {
    // Checks run in a fixed order, version, type name, type size, layout, then ring geometry, and
    // the first failure is returned.
    const auto& h = *reinterpret_cast<const TopicHeader*>(region.base());
    uint32_t version = h.version.load(std::memory_order_relaxed);
    if (version != kTopicVersion)
        return err(CommunicationError::SerializationFailed{
            fmt::format("Incompatible topic version: {} (expected {})", version, kTopicVersion)});

    std::string stored = h.type_name_str();
    const std::string& mine = type.short_name;
    // Passes when either side is "genericmessage" in any case or either name is empty; otherwise
    // stored must equal type_name_as_stored(mine) ignoring ASCII case, so stored "CameraInfo" with
    // mine "Imu" fails.
    bool name_ok = ascii_iequal(mine, "genericmessage") || ascii_iequal(stored, "genericmessage") ||
                   stored.empty() || mine.empty() || ascii_iequal(stored, type_name_as_stored(mine));
    if (!name_ok)
        return err(CommunicationError::TopicCreationFailed{
            std::string(name),
            fmt::format("type mismatch. Existing type '{}', attempted '{}'.\nTwo processes opened the same topic "
                        "with different message types.\nFix: use distinct topic names for different message types.",
                        sys::escape_control_chars(stored), mine)});

    uint8_t layout = h.layout.load(std::memory_order_acquire);
    uint32_t file_type_size = h.type_size.load(std::memory_order_relaxed);
    // Checked when this type or the file's layout is plain; a serialized handle on a serialized
    // ring skips it. A plain 24-byte type on a file recording 32 fails.
    if ((type.plain || layout == kLayoutPlain) && file_type_size != type.size)
        return err(CommunicationError::TopicCreationFailed{
            std::string(name),
            fmt::format("type size mismatch — the topic holds {} byte messages, this build's '{}' is {} bytes",
                        file_type_size, mine, type.size)});

    // A plain-value handle on a serialized ring (or the reverse) would read
    // encoded bytes as a memory image: refused.
    if ((layout == kLayoutPlain || layout == kLayoutSerialized) && (layout == kLayoutPlain) != type.plain)
        return err(CommunicationError::TopicCreationFailed{
            std::string(name),
            fmt::format("layout mismatch — the topic holds {} messages, this build's '{}' is {}",
                        layout == kLayoutPlain ? "plain-value" : "serialized", mine,
                        type.plain ? "a plain-value type" : "a serialized type")});

    // The slot size comes from the geometry check of the mapped length and this type's size;
    // open_checked adopts it in place of the one requested.
    return validate_ring_geometry(name, h, region.len(), type.size);
}

// The node context of the calling thread, when it has one.
std::optional<std::string> creating_node_name() {
    std::string name = current_node_name();
    if (name == "unknown") return std::nullopt;
    return name;
}

}  // namespace

TResult<TopicHandle> TopicHandle::open(const TopicTypeInfo& type, std::string_view name, uint32_t capacity,
                                       std::optional<uint64_t> slot_size) {
    TAVIK_TRY_VOID(check_topic_name(name));
    // ring_capacity_for yields 0 for a capacity it cannot turn into a ring, reported as above the
    // maximum.
    if (capacity == 0) return err(invalid_input("Topic capacity must be >= 1"));
    if (ring_capacity_for(capacity) == 0)
        return err(invalid_input(fmt::format("Topic capacity {} exceeds maximum (2147483648)", capacity)));
    if (slot_size) {
        if (*slot_size == 0) return err(invalid_input("Slot size must be > 0"));
        if (*slot_size > kMaxSlotSize)
            return err(invalid_input(fmt::format("Slot size {} exceeds maximum (1 MB)", *slot_size)));
        // Applies only to serialized types; a slot_size given for a plain type passes these checks
        // and is then ignored below.
        if (!type.plain && *slot_size < kMinSerializedSlotSize)
            return err(invalid_input(fmt::format("Slot size {} is below the minimum ({} bytes) of a serialized topic",
                                                 *slot_size, kMinSerializedSlotSize)));
    }
    // Plain co-located types take 64-byte slots, other plain types their own size, serialized
    // types the given size or 8192.
    uint64_t slot = type.plain ? (type.co_located() ? 64 : type.size) : slot_size.value_or(kDefaultSerializedSlotSize);
    return open_checked(type, name, OpenParams{capacity, slot, 0});
}

TResult<TopicHandle> TopicHandle::open_control(std::string_view name, uint8_t kind) {
    // open_checked does not check the name, so this path repeats the check open makes.
    TAVIK_TRY_VOID(check_topic_name(name));
    TopicHandle h = TAVIK_TRY(open_checked(topic_type_info<ControlCommand>(), name,
                                           OpenParams{kControlTopicCapacity, kDefaultSerializedSlotSize, kind}));
    // The run that reads it stays with this process: a fork() child holds none of its files.
    h.ring_.keep_files_from_fork_children();
    return h;
}

TResult<TopicHandle> TopicHandle::open_checked(const TopicTypeInfo& type, std::string_view name, OpenParams p) {
    const uint64_t c = ring_capacity_for(p.capacity);
    // With c = 128 slots of 8192 bytes: 8200 bytes per slot, so region_size = kRingOffset +
    // 1,049,600.
    const uint64_t per_slot = type.co_located() ? 64 : p.slot_size + 8;
    const uint64_t region_size = kRingOffset + c * per_slot;

    // created() later tells whether this call's create made the file.
    auto opened = ShmRegion::open(name, region_size);
    if (!opened.ok()) return err(std::move(opened).error());
    std::shared_ptr<ShmRegion> region = std::move(opened).value();

    // Who initialises: only the opener whose exclusive create made the file.
    const uint32_t me = static_cast<uint32_t>(::getpid());
    auto& h = *reinterpret_cast<TopicHeader*>(region->base());
    bool initialise = false;
    bool attach = false;
    // Magic with creator 0 or this process: attach. Another creator: probe its liveness
    // (permission denied counts as dead), read the magic again, attach if still there, and rewrite
    // only when the creator is dead and this opener made the file.
    if (has_magic(*region)) {
        uint32_t creator = h.creator_pid.load(std::memory_order_relaxed);
        if (creator == 0 || creator == me) {
            attach = true;
        } else {
            bool alive = sys::is_process_alive(static_cast<pid_t>(creator), sys::PermissionDenied::CountsDead);
            // If the magic vanished during the probe, neither flag is set and the code below
            // treats the file as having no header.
            if (has_magic(*region)) {
                attach = true;
                initialise = !alive && region->created();
            }
        }
    }
    // Initialises only when this opener created the file and found no magic or a dead creator;
    // init takes the caller's kind.
    if (initialise || (!attach && region->created())) {
        h.init(type.size, type.align, type.plain, p.capacity, static_cast<uint32_t>(p.slot_size), type.short_name,
               p.kind);
    } else {
        if (!attach) TAVIK_TRY_VOID(wait_for_creator(*region, name));
        // A growth since this opener read the file's length: mapped as far
        // as the ring it published.
        (void)follow_grown_ring(*region, RingGeometry::read(h), type.plain, type.size);
        // From here the handle uses the slot size the existing header records, not the requested
        // one.
        p.slot_size = TAVIK_TRY(validate_existing(*region, type, name));
    }

    // Sent on both paths, so attaching to an existing topic reports a creation event too.
    notify_topic_lifecycle(TopicCreatedEvent{type.plain, type.fingerprint, type.size, std::string(name)});
    RingTopic ring(std::string(name), std::move(region), type, p.slot_size);
    return TopicHandle(std::move(ring), creating_node_name());
}

// Epoch changes are followed only by a handle already acting as subscriber, when its epoch cell or
// the header epoch moved; then the count is taken.
uint64_t TopicHandle::pending_count() {
    if (ring_.local().is_subscriber() && (ring_.epoch_cell_moved() || ring_.header_epoch_moved()))
        ring_.handle_epoch_change();
    return dispatch::messages_waiting(ring_);
}

void TopicHandle::register_pub(std::string_view type_name) {
    register_direction(type_name, kDirectionPublisher, publisher_registered_);
}

void TopicHandle::register_sub(std::string_view type_name) {
    register_direction(type_name, kDirectionSubscriber, subscriber_registered_);
}

// Once per direction. Without a creation-time node the current thread's is looked up; each miss
// bumps registration_attempts_, shared by both directions, so 256 misses in total stop both.
void TopicHandle::register_direction(std::string_view type_name, uint8_t direction, bool& registered) {
    if (registered) return;
    std::string node;
    if (node_name_) {
        node = *node_name_;
    } else {
        if (registration_attempts_ >= 256) return;
        std::optional<std::string> current = creating_node_name();
        if (!current) {
            ++registration_attempts_;
            return;
        }
        node = std::move(*current);
    }
    global_topic_node_registry().register_with_type(name(), node, direction, type_name);
    registered = true;
}

}  // namespace tavik
