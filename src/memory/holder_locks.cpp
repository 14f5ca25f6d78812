#include "memory/holder_locks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "memory/pool_layout.hpp"
#include "sys/current_pid.hpp"

namespace tavik {

namespace {
// The byte that stands for slot `i`: the first of its record.
off_t slot_byte(uint32_t i) noexcept {
    return static_cast<off_t>(kPoolHeaderBytes + uint64_t{i} * sizeof(SlotRecord));
}
// The end of the bytes that stand for `slots` slots.
uint64_t slot_byte_limit(uint64_t slots) noexcept { return kPoolHeaderBytes + slots * sizeof(SlotRecord); }

std::atomic<detail::HolderLockProbe> g_probe{nullptr};

// The byte that marks a pool whose references may belong to a ring: the
// first reserved byte of the header.
constexpr off_t kRingRecordsByte = static_cast<off_t>(offsetof(PoolHeader, reserved));

struct flock byte_lock(off_t at, short type) noexcept {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    return fl;
}

// Whether a description other than `fd`'s holds a lock on byte `at`
// (false when it cannot tell).
bool locked_elsewhere(int fd, off_t at) noexcept {
    if (fd < 0) return false;
    struct flock fl = byte_lock(at, F_WRLCK);
    for (;;) {
        if (::fcntl(fd, F_OFD_GETLK, &fl) == 0) return fl.l_type != F_UNLCK;
        if (errno != EINTR) return false;
    }
}
}  // namespace

void HolderLocks::SharedMark::store(const sys::DescriptionMark& m) noexcept {
    dev.store(static_cast<uint64_t>(m.dev), std::memory_order_relaxed);
    ino.store(static_cast<uint64_t>(m.ino), std::memory_order_relaxed);
    offset.store(static_cast<int64_t>(m.offset), std::memory_order_relaxed);
}

sys::DescriptionMark HolderLocks::SharedMark::load() const noexcept {
    // A mark read while another replaces it may mix the two; its offset is
    // one description's alone, so it matches no number but that one's.
    return sys::DescriptionMark{static_cast<dev_t>(dev.load(std::memory_order_relaxed)),
                                static_cast<ino_t>(ino.load(std::memory_order_relaxed)),
                                static_cast<off_t>(offset.load(std::memory_order_relaxed))};
}

void detail::set_holder_lock_probe(HolderLockProbe probe) noexcept { g_probe.store(probe, std::memory_order_release); }

HolderLocks::HolderLocks(const sys::SharedHold& file, uint64_t max_slots)
    : fd_(file.get()),
      first_mark_(sys::current_mark(fd_)),
      file_(&file),
      opener_(sys::process_token()),
      owner_(opener_),
      slots_(max_slots),
      counts_(new std::atomic<uint32_t>[max_slots]()),
      generations_(new uint64_t[max_slots]()),
      inheritable_(new std::atomic<uint32_t>[max_slots]()),
      kept_for_child_(new std::atomic<uint64_t>[max_slots]()) {
    set_target(fd_, first_mark_);
}

HolderLocks::~HolderLocks() {
    if (marked_.load(std::memory_order_relaxed) &&
        !sys::still_marked(own_fd_.load(std::memory_order_relaxed), own_mark_.load()))
        (void)child_file_.release();
}

bool HolderLocks::opened_here() const noexcept { return sys::process_token() == opener_; }

uint64_t HolderLocks::claim_counts() const noexcept {
    const uint64_t me = sys::process_token();
    if (owner_.load(std::memory_order_acquire) == me) return me;
    // A child made by fork() without the steps of adopt (a fork that ran no
    // handlers): the inherited descriptor's locks are its parent's, and so
    // are the inherited counts. It locks on a descriptor of its own, opened
    // after the fork.
    std::lock_guard guard(reopen_);
    if (owner_.load(std::memory_order_acquire) != me) {
        child_file_ = sys::LockingFd(open_own());
        const int own = child_file_ ? child_file_.get() : -1;
        if (const std::optional<sys::DescriptionMark>& mark = child_file_.mark()) own_mark_.store(*mark);
        marked_.store(child_file_.mark().has_value(), std::memory_order_relaxed);
        own_fd_.store(own, std::memory_order_release);
        set_target(own, child_file_.mark());
        start_over(me, {});
    }
    return me;
}

bool HolderLocks::first_named() const noexcept { return !first_mark_ || sys::still_marked(fd_, *first_mark_); }

int HolderLocks::lock_fd() const noexcept {
    if (claim_counts() == opener_ && !first_lost_.load(std::memory_order_acquire)) {
        if (first_named()) return fd_;
        return reopen_own();
    }
    // Without a descriptor of its own the process shows nothing: it tries
    // to open one again at each use meanwhile.
    const int own = own_fd_.load(std::memory_order_acquire);
    if (own >= 0 && (!marked_.load(std::memory_order_acquire) || sys::still_marked(own, own_mark_.load()))) return own;
    return reopen_own();
}

void HolderLocks::set_target(int fd, const std::optional<sys::DescriptionMark>& mark) const noexcept {
    // Only a mark the runtime put on the description addresses it; an offset
    // of its own (the description could not be marked) is no mark, nor is one
    // that a description marked later could lie less than the slot bytes
    // below.
    const bool addressable = mark && mark->offset >= sys::kMarkFloor && slot_byte_limit(slots_) <= static_cast<uint64_t>(sys::kMarkSpacing);
    const off_t base = addressable ? mark->offset : 0;
    // Odd while it changes: a reader reads both again (target). Writers are
    // one at a time (under reopen_, or before the object is shared, or in a
    // fork's child step).
    target_seq_.fetch_add(1, std::memory_order_acq_rel);
    target_fd_.store(fd, std::memory_order_relaxed);
    target_base_.store(static_cast<int64_t>(base), std::memory_order_relaxed);
    target_seq_.fetch_add(1, std::memory_order_release);
}

HolderLocks::Target HolderLocks::target() const noexcept {
    (void)claim_counts();  // a fork() child's target is its own
    const uint64_t made = uint64_t{sys::marks_made()} + 1;
    if (verified_.load(std::memory_order_acquire) != made) {
        (void)lock_fd();  // asks, and opens a description anew where the number was lost
        verified_.store(made, std::memory_order_release);
    }
    const auto read = [this] {
        for (;;) {
            const uint32_t seq = target_seq_.load(std::memory_order_acquire);
            Target t{target_fd_.load(std::memory_order_relaxed),
                     static_cast<off_t>(target_base_.load(std::memory_order_relaxed))};
            std::atomic_thread_fence(std::memory_order_acquire);
            if ((seq & 1) == 0 && target_seq_.load(std::memory_order_relaxed) == seq) return t;
        }
    };
    Target t = read();
    // Without one, a description is sought again at each use (lock_fd).
    if (t.fd < 0 && lock_fd() >= 0) t = read();
    // An unmarked description is asked about at each use, as it is.
    if (t.fd >= 0 && t.base == 0) t.fd = lock_fd();
    return t;
}

HolderLocks::Put HolderLocks::put(Target t, off_t at, short type) noexcept {
    if (t.fd < 0) return Put::Failed;
    struct flock fl = byte_lock(at, type);
    if (t.base != 0) {
        // From the mark: through any other description the start is not `at`
        // (below 0, refused, for every file a program uses).
        fl.l_whence = SEEK_CUR;
        fl.l_start = at - t.base;
    }
    for (;;) {
        if (::fcntl(t.fd, F_OFD_SETLK, &fl) == 0) return Put::Done;
        if (errno == EINTR) continue;
        // The number names another description, or none.
        if (t.base != 0 && (errno == EBADF || errno == EINVAL)) return Put::Lost;
        return Put::Failed;
    }
}

int HolderLocks::reopen_own() const noexcept {
    std::lock_guard guard(reopen_);
    const bool opener = sys::process_token() == opener_;
    if (opener && !first_lost_.load(std::memory_order_acquire)) {
        // Another thread may have found the number lost, and made a new
        // description, meanwhile.
        if (first_named()) return fd_;
    } else {
        const int own = own_fd_.load(std::memory_order_acquire);
        if (own >= 0 && (!marked_.load(std::memory_order_acquire) || sys::still_marked(own, own_mark_.load())))
            return own;
        // The program closed the number: it is forgotten, never closed.
        (void)child_file_.release();
    }
    child_file_ = sys::LockingFd(open_own());
    const int own = child_file_ ? child_file_.get() : -1;
    // No description, and the hold's number not this process's either: the
    // file is the registries' to open anew for new values.
    hold_lost_.store(own < 0 && (file_ == nullptr || file_->get() < 0), std::memory_order_release);
    for (uint64_t i = 0; i < slots_ && own >= 0; ++i) {
        std::lock_guard stripe(stripes_[i % stripes_.size()]);
        if (counts_[i].load(std::memory_order_relaxed) != 0) (void)lock(own, slot_byte(static_cast<uint32_t>(i)), F_RDLCK);
    }
    if (ring_mark_.load(std::memory_order_acquire)) (void)lock(own, kRingRecordsByte, F_RDLCK);
    // A place taken on the opener's first description stays locked there:
    // the pool's mapping keeps that description. Any other was let go with
    // its description: it stays this process's only if nobody took it
    // meanwhile.
    const uint64_t life = life_.load(std::memory_order_acquire);
    if (life != 0 && !(opener && life_on_first_.load(std::memory_order_acquire)) &&
        (own < 0 || !lock(own, pool_life_byte(static_cast<uint32_t>(life)), F_WRLCK) || lives_table_ == nullptr ||
         lives_table_[static_cast<uint32_t>(life)].load(std::memory_order_acquire) !=
             static_cast<uint32_t>(life >> 32)))
        life_.store(0, std::memory_order_release);
    // Marked, so that a program that closes this number too is seen to.
    if (const std::optional<sys::DescriptionMark>& mark = child_file_.mark()) own_mark_.store(*mark);
    marked_.store(child_file_.mark().has_value(), std::memory_order_release);
    own_fd_.store(own, std::memory_order_release);
    set_target(own, child_file_.mark());
    if (opener) first_lost_.store(true, std::memory_order_release);
    return own;
}

sys::Fd HolderLocks::open_own() const noexcept {
    sys::Fd own = file_ != nullptr ? file_->another_description() : sys::Fd();
    open_errno_.store(own ? 0 : (errno != 0 ? errno : EBADF), std::memory_order_relaxed);
    return own;
}

void HolderLocks::lock_taken(int fd, std::span<const Inherited> taken) const noexcept {
    for (const Inherited& t : taken)
        if (t.slot < slots_) (void)lock(fd, slot_byte(t.slot), F_RDLCK);
}

void HolderLocks::start_over(uint64_t me, std::span<const Inherited> taken) const noexcept {
    for (uint64_t i = 0; i < slots_; ++i) {
        std::lock_guard stripe(stripes_[i % stripes_.size()]);
        counts_[i].store(0, std::memory_order_relaxed);
        inheritable_[i].store(0, std::memory_order_relaxed);
        // What the parent kept for another child is not this process's to keep.
        kept_for_child_[i].store(0, std::memory_order_relaxed);
    }
    for (const Inherited& t : taken) {
        if (t.slot >= slots_) continue;
        std::lock_guard stripe(stripes_[t.slot % stripes_.size()]);
        counts_[t.slot].store(t.count, std::memory_order_relaxed);
        inheritable_[t.slot].store(t.count, std::memory_order_relaxed);
        generations_[t.slot] = t.generation;
    }
    ring_mark_.store(false, std::memory_order_relaxed);
    verified_.store(0, std::memory_order_relaxed);
    hold_lost_.store(false, std::memory_order_relaxed);
    life_.store(0, std::memory_order_relaxed);
    life_tried_.store(false, std::memory_order_relaxed);
    life_on_first_.store(false, std::memory_order_relaxed);
    owner_.store(me, std::memory_order_release);
}

void HolderLocks::mark_inheritable(uint32_t slot, uint64_t generation) noexcept {
    if (slot >= slots_ || fd_ < 0) return;
    (void)claim_counts();  // a fork child's marks start empty
    std::lock_guard guard(stripes_[slot % stripes_.size()]);
    const uint32_t n = counts_[slot].load(std::memory_order_relaxed);
    const uint32_t marked = inheritable_[slot].load(std::memory_order_relaxed);
    if (n == 0 || generations_[slot] != generation || marked >= n) return;
    inheritable_[slot].store(marked + 1, std::memory_order_relaxed);
}

bool HolderLocks::unmark_inheritable(uint32_t slot, uint64_t generation) noexcept {
    if (slot >= slots_ || fd_ < 0) return false;
    (void)claim_counts();
    std::lock_guard guard(stripes_[slot % stripes_.size()]);
    const uint32_t marked = inheritable_[slot].load(std::memory_order_relaxed);
    if (marked == 0 || generations_[slot] != generation) return false;
    inheritable_[slot].store(marked - 1, std::memory_order_relaxed);
    return true;
}

void HolderLocks::inheritable(std::vector<Inherited>& out) const noexcept {
    out.clear();
    if (fd_ < 0) return;
    (void)claim_counts();
    try {
        for (uint64_t i = 0; i < slots_; ++i) {
            if (inheritable_[i].load(std::memory_order_relaxed) == 0) continue;
            std::lock_guard stripe(stripes_[i % stripes_.size()]);
            const uint32_t marked = inheritable_[i].load(std::memory_order_relaxed);
            if (marked != 0) out.push_back(Inherited{static_cast<uint32_t>(i), marked, generations_[i]});
        }
    } catch (...) {
        out.clear();  // the child then takes none
    }
}

sys::Fd HolderLocks::child_description(std::span<const Inherited> taken) const noexcept {
    sys::Fd own = open_own();
    if (own) lock_taken(own.get(), taken);
    return own;
}

void HolderLocks::adopt(sys::Fd own, std::span<const Inherited> taken) noexcept {
    if (fd_ < 0) return;
    own.adopt();  // made before the fork for this child
    if (!own) {
        // The parent could make none: one is opened now, or else the slots
        // go on the pool's hold, which its own fork step made this child's.
        own = open_own();
        if (own) lock_taken(own.get(), taken);
    }
    child_file_ = sys::LockingFd(std::move(own));
    // Its number is there when fork() returns, for the child's program to
    // close and reuse: marked, or closed now, while it is certainly this
    // description's.
    std::optional<sys::DescriptionMark> mark = child_file_.mark();
    if (!mark) child_file_.reset();
    int fd = child_file_.get();
    if (fd < 0 && file_ != nullptr) {
        // The hold's number is the child's own here (or -1): it carries the
        // mark the hold's fork step put on it.
        const int hold = file_->get();
        mark = sys::current_mark(hold);
        if (mark) {
            lock_taken(hold, taken);
            fd = hold;
        }
    }
    if (mark) own_mark_.store(*mark);
    marked_.store(mark.has_value(), std::memory_order_relaxed);
    own_fd_.store(fd, std::memory_order_release);
    set_target(fd, mark);
    start_over(sys::process_token(), taken);
}

bool HolderLocks::say_shown(uint64_t token) const noexcept {
    const int fd = lock_fd();
    return fd >= 0 && lock(fd, pool_fork_byte(token), F_RDLCK);
}

bool HolderLocks::heard(uint64_t token) const noexcept {
    return locked_elsewhere(lock_fd(), pool_fork_heard_byte(token));
}

void HolderLocks::unsay_shown(uint64_t token) const noexcept {
    (void)lock(lock_fd(), pool_fork_byte(token), F_UNLCK);
}

bool HolderLocks::shown_elsewhere(int fd, const sys::DescriptionMark& mark, uint64_t token) noexcept {
    return sys::still_marked(fd, mark) && locked_elsewhere(fd, pool_fork_byte(token));
}

bool HolderLocks::tell_heard(int fd, const sys::DescriptionMark& mark, uint64_t token, bool heard) noexcept {
    if (!sys::still_marked(fd, mark)) return false;
    struct flock fl = byte_lock(pool_fork_heard_byte(token), heard ? F_RDLCK : F_UNLCK);
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
        if (errno != EINTR) return false;
    }
}

void HolderLocks::keep_for_child(std::span<const Inherited> taken) noexcept {
    for (const Inherited& t : taken)
        if (t.slot < slots_) kept_for_child_[t.slot].store(t.generation + 1, std::memory_order_relaxed);
}

bool HolderLocks::lock(int fd, off_t at, short type) const noexcept {
    if (fd < 0) return false;
    struct flock fl = byte_lock(at, type);
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
        if (errno != EINTR) return false;
    }
}

bool HolderLocks::held_by_other(off_t at) const noexcept {
    const int fd = lock_fd();
    if (fd < 0) return true;
    struct flock fl = byte_lock(at, F_WRLCK);
    for (;;) {
        if (::fcntl(fd, F_OFD_GETLK, &fl) == 0) return fl.l_type != F_UNLCK;
        if (errno != EINTR) return true;
    }
}

bool HolderLocks::hold(uint32_t slot, uint64_t generation) noexcept {
    if (slot >= slots_ || fd_ < 0) return true;
    for (int round = 0; round < 2; ++round) {
        // Outside the stripe: asking may make a description anew, which locks
        // every counted slot under its stripe.
        const Target t = target();
        {
            std::lock_guard guard(stripes_[slot % stripes_.size()]);
            if (round == 0) {
                uint32_t n = counts_[slot].load(std::memory_order_relaxed);
                // References still counted for an older allocation of the slot
                // were voided when it was reclaimed: their releases will name
                // that allocation and change nothing, so they are not counted on.
                if (n != 0 && generations_[slot] != generation) n = 0;
                if (n == 0) inheritable_[slot].store(0, std::memory_order_relaxed);
                generations_[slot] = generation;
                counts_[slot].store(n + 1, std::memory_order_relaxed);
                // The lock is already held when older references were still counted.
                if (n != 0) return true;
            } else if (counts_[slot].load(std::memory_order_relaxed) == 0 || generations_[slot] != generation) {
                return true;  // let go meanwhile
            }
            if (const detail::HolderLockProbe probe = g_probe.load(std::memory_order_relaxed)) probe();
            const Put put_now = put(t, slot_byte(slot), F_RDLCK);
            // Without the lock the slot is merely less protected; without a
            // description it is not shown at all.
            if (put_now != Put::Lost) return t.fd >= 0;
        }
        // The number no longer names the description: asked about again (a
        // description made anew shows every counted slot, this one too).
        verified_.store(0, std::memory_order_release);
    }
    return !shows_nothing();
}

void HolderLocks::release(uint32_t slot, uint64_t generation) noexcept {
    if (slot >= slots_ || fd_ < 0) return;
    for (int round = 0; round < 2; ++round) {
        const Target t = target();
        {
            std::lock_guard guard(stripes_[slot % stripes_.size()]);
            if (round == 0) {
                const uint32_t n = counts_[slot].load(std::memory_order_relaxed);
                if (n == 0 || generations_[slot] != generation) return;
                counts_[slot].store(n - 1, std::memory_order_relaxed);
                if (inheritable_[slot].load(std::memory_order_relaxed) > n - 1)
                    inheritable_[slot].store(n - 1, std::memory_order_relaxed);
                if (n != 1) return;
            } else if (counts_[slot].load(std::memory_order_relaxed) != 0) {
                return;  // held again meanwhile
            }
            // The lock stays while it shows the allocation a child was left (a
            // later one of the slot means that one is gone).
            if (kept_for_child_[slot].load(std::memory_order_relaxed) == generation + 1) return;
            if (put(t, slot_byte(slot), F_UNLCK) != Put::Lost) return;
        }
        // As in hold: a description made anew shows only the counted slots.
        verified_.store(0, std::memory_order_release);
    }
}

bool HolderLocks::held_here(uint32_t slot) const noexcept {
    if (slot >= slots_) return false;
    (void)claim_counts();  // a fork child's counts start empty
    return counts_[slot].load(std::memory_order_relaxed) != 0;
}

bool HolderLocks::held_elsewhere(uint32_t slot) const noexcept {
    if (slot >= slots_ || fd_ < 0) return true;
    return held_by_other(slot_byte(slot));
}

void HolderLocks::mark_ring_records() noexcept {
    if (fd_ < 0) return;
    (void)claim_counts();  // a fork child's mark starts unset
    if (ring_mark_.load(std::memory_order_acquire)) return;
    const int fd = lock_fd();
    if (ring_mark_.exchange(true, std::memory_order_acq_rel)) return;
    (void)lock(fd, kRingRecordsByte, F_RDLCK);
}

HolderLocks::Life HolderLocks::own_life(std::atomic<uint32_t>* lives) const noexcept {
    if (fd_ < 0 || lives == nullptr) return {};
    (void)claim_counts();  // a fork() child's place starts untaken
    const auto known = [this] {
        const uint64_t l = life_.load(std::memory_order_acquire);
        return Life{static_cast<uint32_t>(l), static_cast<uint32_t>(l >> 32)};
    };
    if (life_tried_.load(std::memory_order_acquire)) return known();
    const int fd = lock_fd();
    // Under the lock that a new description of a fork() child is made under,
    // which takes the place again (reopen_own).
    std::lock_guard guard(reopen_);
    if (life_tried_.load(std::memory_order_relaxed)) return known();
    // The description may have been made anew meanwhile (a fork() child's,
    // or the opener's once its program closed the first): the next call
    // seeks with that one.
    const bool on_first = opener_ == sys::process_token() && !first_lost_.load(std::memory_order_acquire);
    if (fd < 0 || (on_first ? fd != fd_ : own_fd_.load(std::memory_order_acquire) != fd)) return {};
    lives_table_ = lives;
    // Processes start their search at different places, so that they seldom
    // meet on one.
    const uint64_t seed = (static_cast<uint64_t>(sys::current_pid()) * 0x9E3779B97F4A7C15ull) ^
                          (sys::process_token() * 0xC2B2AE3D27D4EB4Full) ^ reinterpret_cast<uintptr_t>(this);
    const uint32_t places = kPoolLives - 1;
    const auto start = static_cast<uint32_t>((seed >> 32) % places);
    for (uint32_t k = 0; k < places; ++k) {
        const uint32_t place = 1 + (start + k) % places;
        struct flock fl = byte_lock(pool_life_byte(place), F_WRLCK);
        int r = -1;
        do {
            r = ::fcntl(fd, F_OFD_SETLK, &fl);
        } while (r != 0 && errno == EINTR);
        if (r != 0) {
            if (errno == EAGAIN || errno == EACCES) continue;  // another process's place
            break;  // the kernel's locks ran out: no place
        }
        // Never 0, which no word carries.
        uint32_t incarnation = lives[place].fetch_add(1, std::memory_order_acq_rel) + 1;
        if (incarnation == 0) incarnation = lives[place].fetch_add(1, std::memory_order_acq_rel) + 1;
        life_on_first_.store(on_first, std::memory_order_relaxed);
        life_.store((uint64_t{incarnation} << 32) | place, std::memory_order_release);
        break;
    }
    life_tried_.store(true, std::memory_order_release);
    return known();
}

bool HolderLocks::life_held(uint32_t place) const noexcept {
    if (fd_ < 0) return true;
    return held_by_other(pool_life_byte(place));
}

bool HolderLocks::ring_records() const noexcept {
    if (fd_ < 0) return true;
    (void)claim_counts();  // a fork child's mark starts unset
    return ring_mark_.load(std::memory_order_acquire) || held_by_other(kRingRecordsByte);
}

}  // namespace tavik
