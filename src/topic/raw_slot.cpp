#include "topic/raw_slot.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "memory/pool_registry.hpp"
#include "sys/fd.hpp"
#include "sys/mapping.hpp"
#include "sys/shm_dirs.hpp"
#include "sys/shm_layout.hpp"
#include "sys/shm_util.hpp"
#include "sys/syscall.hpp"
#include "topic/dispatch.hpp"
#include "topic/geometry.hpp"
#include "topic/header.hpp"
#include "topic/spill.hpp"

namespace tavik {

namespace {

constexpr uint64_t kWritingMark = uint64_t{1} << 63;
constexpr uint64_t kSerializedOverhead = 16;

template <class T>
T plain_at(const uint8_t* base, uint64_t offset) noexcept {
    T v;
    std::memcpy(&v, base + offset, sizeof v);
    return v;
}

uint64_t load_acquire(const uint8_t* base, uint64_t offset) noexcept {
    return __atomic_load_n(reinterpret_cast<const uint64_t*>(base + offset), __ATOMIC_ACQUIRE);
}

// The file mapped whole (read-only or read-write); the descriptor is closed.
// The error of the open (ENOENT: no file), or EINVAL for a file shorter than
// a topic header.
sys::SysResult<sys::Mapping> map_file(const std::filesystem::path& path, bool writable) {
    auto fd = TAVIK_TRY(sys::open_shm_file(path, writable ? O_RDWR : O_RDONLY));
    struct stat st {};
    TAVIK_TRY_VOID(sys::call_void([&] { return ::fstat(fd.get(), &st); }));
    if (st.st_size < static_cast<off_t>(kTopicHeaderSize))
        return err(sys::SysError("shorter than a topic header", EINVAL));
    const auto len = static_cast<uint64_t>(st.st_size);
    return writable ? sys::Mapping::map_shared(fd.get(), len) : sys::Mapping::map_shared_read_only(fd.get(), len);
}

// The ring as the header describes it.
struct RawRing {
    uint64_t capacity = 0, mask = 0, slot_size = 0, type_size = 0;
    bool plain = false, co_located = false;

    static RawRing read(const uint8_t* b) noexcept {
        RawRing r;
        r.capacity = plain_at<uint32_t>(b, offsetof(TopicHeader, capacity));
        r.mask = plain_at<uint32_t>(b, offsetof(TopicHeader, capacity_mask));
        r.slot_size = plain_at<uint32_t>(b, offsetof(TopicHeader, slot_size));
        r.type_size = plain_at<uint32_t>(b, offsetof(TopicHeader, type_size));
        r.plain = plain_at<uint8_t>(b, offsetof(TopicHeader, layout)) == kLayoutPlain;
        r.co_located = plain_at<uint8_t>(b, offsetof(TopicHeader, co_located)) == 1;
        return r;
    }
    // Offset of the sequence word of slot i; nothing when the serialized
    // slots are too small to have one.
    std::optional<uint64_t> word(uint64_t i) const noexcept {
        if (plain) return co_located ? kRingOffset + i * slot_size : kRingOffset + 8 * i;
        if (slot_size < kSerializedOverhead) return std::nullopt;
        return serialized_slot(i);
    }
    uint64_t serialized_slot(uint64_t i) const noexcept { return kRingOffset + 8 * capacity + i * slot_size; }
};

bool has_magic(const uint8_t* b) noexcept { return load_acquire(b, 0) == kTopicMagic; }

// Where the n message bytes of slot i lie, after the file-size checks of the
// layout; nothing when they do not fit.
std::optional<uint64_t> payload_offset(const RawRing& g, uint64_t i, uint64_t n, uint64_t file_len) noexcept {
    if (g.plain) {
        if (g.co_located) {
            if (g.slot_size < n + 8 || file_len < kRingOffset + g.capacity * g.slot_size) return std::nullopt;
            const uint64_t at = kRingOffset + i * g.slot_size + 8;
            if (at + n > file_len) return std::nullopt;
            return at;
        }
        if (file_len < kRingOffset + 8 * g.capacity + g.capacity * n) return std::nullopt;
        const uint64_t at = kRingOffset + 8 * g.capacity + i * n;
        if (at + n > file_len) return std::nullopt;
        return at;
    }
    if (g.slot_size <= 15 || file_len < kRingOffset + 8 * g.capacity + g.capacity * g.slot_size)
        return std::nullopt;
    const uint64_t at = g.serialized_slot(i) + kSerializedOverhead;
    if (at + n > file_len) return std::nullopt;
    return at;
}

// The topic name of a topic file: its path below the namespace's "topics"
// directory (names may hold '/'), else its file name.
std::string topic_name_of(const std::filesystem::path& path) {
    const auto relative = path.lexically_normal().lexically_relative(sys::shm_base_dir() / sys::kTopicsDir);
    if (relative.empty() || *relative.begin() == "..") return path.filename().string();
    return relative.string();
}

// The spill record of an unread message in serialized slot i is taken over
// and its reference given back, exactly once, as a producer overwriting the
// slot does: whoever sets the taken bit on the sequence word owns it.
void release_unread_spill(const std::filesystem::path& path, uint8_t* b, const RawRing& g, uint64_t i,
                          std::atomic<uint64_t>& seq) noexcept {
    const uint64_t s = seq.load(std::memory_order_acquire);
    if (s == 0 || (s & (kWritingMark | kSpillTakenBit)) != 0) return;
    const uint8_t* slot = b + g.serialized_slot(i);
    if (!starts_with_spill_marker(slot + 8)) return;
    const SpillRecord record = SpillRecord::read(slot + 8);
    if (!take_spilled_slot(seq, s)) return;
    try {
        const std::string name = topic_name_of(path);
        // A record of another pool is not this topic's to give back.
        if (pool_id_for_name(name) != record.pool_id) return;
        auto pool = get_or_create_pool(name);
        if (pool) (*pool)->release_ref(record.descriptor());
    } catch (const std::exception&) {
        // Out of memory naming the pool: the record stays taken, its slot held
        // until its owner's process ends.
    }
}

}  // namespace

std::optional<SlotSnapshot> read_slot_inner(const std::filesystem::path& path, uint64_t last_seen,
                                            std::optional<uint64_t> requested) {
    auto map = map_file(path, false);
    if (!map.ok()) return std::nullopt;
    const uint8_t* b = map->data();
    const uint64_t len = map->size();
    if (!has_magic(b)) return std::nullopt;
    const RawRing g = RawRing::read(b);
    if (g.capacity == 0 || (g.capacity & (g.capacity - 1)) != 0 || g.mask != g.capacity - 1) return std::nullopt;

    const uint64_t published = load_acquire(b, offsetof(TopicHeader, publish_counter));
    const uint64_t head = load_acquire(b, offsetof(TopicHeader, head));
    uint64_t newest = published;
    if (head != 0) {
        auto w = g.word((head - 1) & g.mask);
        if (w && *w + 8 <= len && (load_acquire(b, *w) & ~kWritingMark) != 0) newest = head;
    }
    if (newest == 0 || newest == last_seen) return std::nullopt;
    const uint64_t t = requested.value_or(newest);
    if (t < 1 || t > newest || newest - t >= g.capacity) return std::nullopt;
    const uint64_t i = (t - 1) & g.mask;

    uint64_t n = g.type_size;
    if (!g.plain) {
        if (g.slot_size <= 15 || len < kRingOffset + 8 * g.capacity + g.capacity * g.slot_size)
            return std::nullopt;
        n = plain_at<uint64_t>(b, g.serialized_slot(i) + 8);  // a spill marker fails the bound below
        if (n < 1 || n > g.slot_size - kSerializedOverhead) return std::nullopt;
    }
    if (n == 0) return std::nullopt;
    auto at = payload_offset(g, i, n, len);
    if (!at) return std::nullopt;

    SlotSnapshot snap;
    snap.bytes.assign(b + *at, b + *at + n);
    snap.type_name = reinterpret_cast<const TopicHeader*>(b)->type_name_str();
    snap.sequence = t;
    snap.publish_counter = published;
    snap.plain = g.plain;
    snap.kind = plain_at<uint8_t>(b, offsetof(TopicHeader, kind));
    return snap;
}

namespace {

SlotWrite unplaced(std::string why, int os_code = 0) {
    return {SlotWrite::Outcome::Unplaced, std::move(why), os_code};
}

SlotWrite not_a_topic_file() { return unplaced("its topic file is not a whole topic file"); }

// The topic's spill pool: the one `held` keeps (opened there on first need),
// or one opened for this call.
TResult<std::shared_ptr<TensorPool>> spill_pool_for(const std::string& topic, std::shared_ptr<TensorPool>* held) {
    if (held != nullptr && *held) return *held;
    auto pool = TAVIK_TRY(open_spill_pool(topic));
    if (held != nullptr) *held = pool;
    return pool;
}

}  // namespace

SlotWrite write_topic_slot_bytes(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                                 std::shared_ptr<TensorPool>* spill_pool) {
    auto map = map_file(path, true);
    if (!map.ok()) {
        if (map.error().code() == ENOENT) return {};
        return unplaced(fmt::format("its topic file could not be opened ({})", map.error().to_string()),
                        map.error().code());
    }
    uint8_t* b = map->data();
    const uint64_t len = map->size();
    if (!has_magic(b)) return not_a_topic_file();
    auto& h = *reinterpret_cast<TopicHeader*>(b);
    const RawRing g = RawRing::read(b);
    if (g.capacity == 0) return not_a_topic_file();
    const uint64_t n = bytes.size();
    if (g.plain && (g.type_size == 0 || g.type_size != n))
        return {SlotWrite::Outcome::WrongSize, fmt::format("the topic carries values of {} bytes", g.type_size), 0};
    if (!g.plain && (g.slot_size <= 15 || len < kRingOffset + 8 * g.capacity + g.capacity * g.slot_size))
        return not_a_topic_file();

    const uint64_t p = h.head.load(std::memory_order_acquire);
    const uint64_t i = p & g.mask;
    auto w = g.word(i);
    if (!w || *w + 8 > len) return not_a_topic_file();

    // A serialized message above the inline limit goes to the topic's pool,
    // as a send places it; one that cannot be spilled goes into the slot when
    // it fits there.
    std::shared_ptr<TensorPool> pool;
    std::optional<SpillRecord> spilled;
    std::optional<TavikError> unspilled;
    if (!g.plain && n > dispatch::kInlineLimit) {
        if (g.slot_size < kMinSerializedSlotSize)
            return unplaced(fmt::format("a message of {} is above the inline limit and the ring's slots ({}) cannot "
                                        "hold a spill record",
                                        sys::format_bytes_compact(n), sys::format_bytes_compact(g.slot_size)));
        const std::string topic = topic_name_of(path);
        if (auto held = spill_pool_for(topic, spill_pool); !held.ok()) {
            unspilled = std::move(held).error();
        } else if (auto record = spill_into_pool(**held, Encoding::of_bytes(bytes)); !record.ok()) {
            unspilled = std::move(record).error();
        } else {
            pool = std::move(held).value();
            spilled = *record;
        }
    }
    std::optional<uint64_t> at;
    if (!spilled) {
        if (!g.plain && n > g.slot_size - kSerializedOverhead) {
            const std::string spill =
                unspilled ? fmt::format(" and could not be spilled to the topic's tensor pool ({})",
                                        dispatch::cause_text(*unspilled))
                          : "";
            return unplaced(fmt::format("a message of {} is larger than the ring's slots ({}){}",
                                        sys::format_bytes_compact(n),
                                        sys::format_bytes_compact(g.slot_size - kSerializedOverhead), spill),
                            unspilled ? unspilled->os_code() : 0);
        }
        at = payload_offset(g, i, n, len);
        if (!at) return not_a_topic_file();
    }

    auto& seq = *reinterpret_cast<std::atomic<uint64_t>*>(b + *w);
    if (!g.plain) release_unread_spill(path, b, g, i, seq);
    seq.store((p + 1) | kWritingMark, std::memory_order_relaxed);
    // The mark is visible before any byte of the new message.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (spilled) {
        spilled->write(b + g.serialized_slot(i) + 8);
    } else {
        if (!g.plain) std::memcpy(b + g.serialized_slot(i) + 8, &n, sizeof n);
        if (n != 0) std::memcpy(b + *at, bytes.data(), n);
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Pairs with the acquire loads of the sequence word by consumers.
    seq.store(p + 1, std::memory_order_release);
    // Pairs with the acquire loads of the head by consumers.
    h.head.store(p + 1, std::memory_order_release);
    h.publish_counter.fetch_add(1, std::memory_order_relaxed);
    if (!spilled) return {SlotWrite::Outcome::Inline, {}, 0};
    // The record's reference belongs to the ring position from now on.
    pool->disown(spilled->descriptor());
    return {SlotWrite::Outcome::Spilled, {}, 0};
}

}  // namespace tavik
