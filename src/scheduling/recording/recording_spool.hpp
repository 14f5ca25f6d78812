// RecordingSpool: what a recording gathers while it runs (a node's encoded
// snapshots, a session's execution steps), kept off the heap. Items are
// appended to a buffer that goes to an unnamed file in the session directory
// each time it holds 64 KiB, so memory stays bounded however long the
// recording lasts; the file has no name and disappears with its descriptor,
// also when the process is killed. Saving copies the spool, after the
// record's head, into the recording file.
//
// The file is made at the first write-out (a recording that stays below
// 64 KiB never touches the disk before it is saved), in the session
// directory created private and checked as every recording directory is. A
// failure to make or write it is kept: the spool takes no more items, and
// the recording reports it when it is saved. The file is written and read
// only while its number still names the description the spool opened, at
// positions of its own (sys::KeptFd): a program that closed the number and
// opened a file of its own under it (another open of the spool's file too)
// never gets the spool's bytes nor its offset moved, and the recording, whose
// spooled part is then out of reach, fails saying so.
//
// A fork() child's copy of a spool names its parent's file, which the parent
// goes on writing after what it wrote before the fork: before the child
// writes or reads the spool, it copies what was written before the fork
// (through the number it inherited, while that still names the parent's
// description) into an unnamed file of its own, so that each process's
// recording holds what it recorded. A child whose program closed that
// number first has lost it, and its recording fails saying so.
//
// Used by one thread at a time (the one that owns the recorder); no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "sys/buffered_file.hpp"
#include "sys/fd.hpp"
#include "sys/kept_fd.hpp"
#include "sys/sys_error.hpp"

namespace tavik {

class RecordingSpool {
public:
    static constexpr size_t kWriteOut = 64 * 1024;

    explicit RecordingSpool(std::filesystem::path dir) : dir_(std::move(dir)) {}
    RecordingSpool(RecordingSpool&&) noexcept = default;
    RecordingSpool& operator=(RecordingSpool&&) noexcept = default;

    // Where the next item is appended; commit() makes it one item.
    std::vector<uint8_t>& buffer() noexcept { return buffer_; }
    const std::vector<uint8_t>& buffer() const noexcept { return buffer_; }
    // Counts what was appended since the last commit as one item and writes
    // the buffer out once it holds kWriteOut bytes. False (the item dropped)
    // once the spool has failed.
    bool commit();
    // Drops what was appended since the last commit.
    void discard() noexcept { buffer_.resize(committed_in_buffer_); }

    uint64_t items() const noexcept { return items_; }
    // Bytes of the committed items (written out and buffered): the offset at
    // which the next item starts.
    uint64_t size() const noexcept { return written_ + committed_in_buffer_; }
    bool failed() const noexcept { return failure_.has_value(); }
    const std::optional<sys::SysError>& failure() const noexcept { return failure_; }

    using ChunkSink = std::function<sys::SysResult<void>(std::span<const uint8_t>)>;

    // Writes the committed bytes from offset `from` on to `out`; with
    // `check`, extends it (CRC-32C) by them.
    [[nodiscard]] sys::SysResult<void> copy_to(BufferedFile& out, uint64_t from, uint32_t* check = nullptr) const;
    // The committed bytes from offset `from` on.
    [[nodiscard]] sys::SysResult<std::vector<uint8_t>> read_back(uint64_t from) const;
    // The committed bytes from `from` on, in order, in one or more chunks.
    [[nodiscard]] sys::SysResult<void> each_chunk(uint64_t from, const ChunkSink& sink) const;

private:
    sys::SysResult<void> write_out();
    // In a fork() child, the spool made its own (see above).
    sys::SysResult<void> adopt_inherited() const;

    std::filesystem::path dir_;
    mutable sys::KeptFd file_;  // checked where it is read too
    // The process that made the file (sys::process_token) and its number
    // there.
    mutable uint64_t owner_ = 0;
    mutable int number_ = -1;
    std::vector<uint8_t> buffer_;
    size_t committed_in_buffer_ = 0;
    uint64_t written_ = 0;
    uint64_t items_ = 0;
    std::optional<sys::SysError> failure_;
};

}  // namespace tavik
