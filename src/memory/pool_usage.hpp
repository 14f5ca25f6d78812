// PoolUsage: what holds a tensor pool's slots and bytes, so that the warning
// and the refusals of a pool that runs short say what fills it and give the
// hint that fits.
//
// Every allocated slot is in one part:
//   live      a live process references it, not only for a topic's receivers
//             (a value, an array made from one, a received frame)
//   backlogs  every reference is kept for a topic's receivers, by the
//             keep-alive window of a sender that lives
//   left      every reference is kept, and no live process holds it: the
//             window of a sender that ended, given back when the pool needs
//             the room
//   unread    a message spilled into the pool of a topic's ring, which no
//             process holds until a receiver takes it, from a sender that
//             lives: given back once its receivers have taken it
//   stranded  the same from a sender that ended: given back when the pool
//             needs the room
//   ended     only processes that ended referenced it: given back within a
//             second by a process that allocates
//   busy      claimed by an allocation or a release under way
// Bytes are those of the regions the slots own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavik {

// What a pool serves, which decides what its users can do when it runs short:
//   Numbered  a pool the program reaches by its id (TensorPool(pool_id,
//             size_mb, max_slots), and pool 1 of every Tensor): its size and
//             slots are the program's choice when it is first made
//   Values    the pool every image, point cloud and depth image shares: its
//             size is fixed
//   Topic     a topic's pool (the values sent or received on it, its spilled
//             messages): its size is fixed
enum class PoolRole : uint8_t { Numbered, Values, Topic };

struct PoolUsage {
    struct Part {
        uint64_t slots = 0;
        uint64_t bytes = 0;
    };
    Part live;
    Part backlogs;
    Part left;
    Part unread;
    Part stranded;
    Part ended;
    Part busy;

    // The parts that hold anything, in the order listed above: "3 live
    // values (1.2MB), 128 values (8.0KB) in topic backlogs, which live
    // senders keep for their receivers"; "nothing" when none does.
    std::string held_by() const;
    // The hint for the part that holds the most slots (by bytes when
    // `by_bytes`) in a pool serving `role`: what the program can do about it,
    // the argument it can give or what to let go of.
    std::string_view hint(bool by_bytes, PoolRole role) const;
};

}  // namespace tavik
