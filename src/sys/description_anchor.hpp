// DescriptionAnchor: keeps an open file description, and the locks of the
// kernel on it, for as long as the runtime holds it, whatever becomes of the
// number it was reached by.
//
// A program may close every descriptor it has (a daemon's
// `os.closerange(3, ...)`) and open files of its own under the freed numbers.
// A lock on an open file description (flock, an open-file-description byte
// lock) lasts as long as the description, and the description as long as a
// number or a mapping refers to it: the anchor is a mapping of the file's
// first page made from the description, which can be neither read nor
// written (PROT_NONE), so the holds the runtime shows on the description stay
// shown until it lets go of them itself. No fork() child inherits it
// (MADV_DONTFORK, given before any fork can copy the mapping): a child's copy
// would keep its parent's locks after the parent ended; a child that holds
// the file anchors a description of its own. A mapping can be made only from
// a description open for reading.
#pragma once

#include <cstdint>
#include <utility>

namespace tavik::sys {

class DescriptionAnchor {
public:
    DescriptionAnchor() noexcept = default;
    // Anchors the description `fd` names; empty when it cannot be (a
    // description not open for reading, a file that cannot be mapped, no
    // address space left).
    explicit DescriptionAnchor(int fd) noexcept;
    // The same in a fork() child's fork step, where the child is alone.
    [[nodiscard]] static DescriptionAnchor in_fork_step(int fd) noexcept;
    DescriptionAnchor(DescriptionAnchor&& o) noexcept
        : at_(std::exchange(o.at_, nullptr)), owner_(std::exchange(o.owner_, 0)) {}
    DescriptionAnchor& operator=(DescriptionAnchor&& o) noexcept;
    DescriptionAnchor(const DescriptionAnchor&) = delete;
    DescriptionAnchor& operator=(const DescriptionAnchor&) = delete;
    ~DescriptionAnchor() { reset(); }

    // Whether it anchors a description in this process.
    explicit operator bool() const noexcept;
    // Lets go of the description (in the process that anchored it; any other
    // has no copy of the mapping and forgets it) and becomes empty.
    void reset() noexcept;

private:
    static void* anchor(int fd) noexcept;

    void* at_ = nullptr;
    uint64_t owner_ = 0;  // the process that anchored it (sys::process_token)
};

}  // namespace tavik::sys
