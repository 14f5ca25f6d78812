// RecordFileReader: the compact encoding read from a range of an open file
// through a 64 KiB buffer, as compact::Reader reads it from memory, with the
// same sticky failure and the same texts. A recording file of any size is
// read this way without being held whole: a count or a length is checked
// against the bytes the range has left before anything is allocated for it,
// so what a record decodes to takes memory in proportion to the file.
//
// A file that ends before its range does (cut short while it is read) is an
// early end; a read the OS fails ends decoding too, its error kept apart
// (read_error). With skip_byte_strings, byte strings are checked and passed
// over without being read, and read as empty.
//
// With a check started (restart_check), every byte decoded from then on,
// byte strings passed over too, extends a CRC-32C (core/crc32c.hpp): what a
// file of container version 5 holds its bytes against.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/compact.hpp"
#include "sys/sys_error.hpp"

namespace tavik {

class RecordFileReader {
public:
    // The bytes [begin, end) of the file open at `fd`, which must stay open
    // while the reader is used.
    RecordFileReader(int fd, uint64_t begin, uint64_t end);

    bool ok() const noexcept { return !error_; }
    const std::optional<compact::DecodeError>& error() const noexcept { return error_; }
    // The OS error of a read that failed; decoding ended there.
    const std::optional<sys::SysError>& read_error() const noexcept { return read_error_; }
    uint64_t remaining() const noexcept { return end_ - pos_; }
    // Records a failure (the first one wins) and stops reading.
    void fail(std::string text);
    void skip_byte_strings(bool on) noexcept { skip_bytes_ = on; }
    // The file offset of the next byte decoded.
    uint64_t offset() const noexcept { return pos_; }
    // Starts (or starts over) the check of the bytes decoded from here on,
    // from `value`: a check to extend, 0 for none.
    void restart_check(uint32_t value = 0) noexcept {
        checking_ = true;
        check_ = value;
    }
    // The check of the bytes decoded since it was started.
    uint32_t check() const noexcept { return check_; }

    bool boolean();
    uint8_t u8() { return raw<uint8_t>(); }
    uint32_t u32() { return raw<uint32_t>(); }
    uint64_t u64() { return raw<uint64_t>(); }
    bool tag();
    // A count of elements whose smallest encoding is `min_element_size`
    // bytes; one the range cannot hold fails as compact::Reader::count does.
    uint64_t count(size_t min_element_size);
    std::string string();
    std::vector<uint8_t> byte_string();

private:
    template <class T>
    T raw() {
        T v{};
        return take(&v, sizeof v) ? v : T{};
    }
    // False (failed) when the range has fewer than `n` bytes left.
    bool need(uint64_t n);
    // The next `n` bytes into `dst`; false on a failure.
    bool take(void* dst, uint64_t n);
    void skip(uint64_t n);
    // The buffer filled from the position on; false on a failure.
    bool refill();
    // pread of `n` bytes at the position into `dst`: the count read, 0 at a
    // failure (recorded).
    uint64_t read_at(uint8_t* dst, uint64_t n);

    int fd_;
    uint64_t pos_;  // the file offset of the next byte decoded
    uint64_t end_;
    std::vector<uint8_t> buf_;
    size_t buf_at_ = 0;   // the next byte of buf_, the one at pos_
    size_t buf_len_ = 0;  // bytes of buf_ filled
    bool skip_bytes_ = false;
    bool checking_ = false;
    uint32_t check_ = 0;
    std::optional<compact::DecodeError> error_;
    std::optional<sys::SysError> read_error_;
};

}  // namespace tavik
