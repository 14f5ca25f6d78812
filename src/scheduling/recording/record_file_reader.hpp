// RecordFileReader: the compact encoding read from a range of an open file
// through a 64 KiB buffer, as compact::Reader reads it from memory, with the
// same sticky failure. A recording file of any size is read this way without
// being held whole: a count or a length is checked against the bytes the
// range has left before anything is allocated for it, so what a record
// decodes to takes memory in proportion to the file.
//
// Its failures say where in the file and what was wrong there, in words of
// their own rather than a decoder's: the byte where the value that could not
// be read begins, and what it read ("the count at byte 171 reads 4294967296,
// more than the 52 bytes after it can hold", "the option tag at byte 80
// reads 7, where only 0 or 1 is read", "the file ends at byte 90, before the
// end of the number at byte 86 (8 bytes)"). The decoder that knows which
// part of its record it was reading names it once a part failed
// (name_part), so that the text reads "<part>: <what was wrong>".
//
// A range may end before the file does (a record's last check follows it):
// a value that does not fit is then said not to fit before what lies there
// (set_end_text). A file that ends before its range does (cut short while it
// is read) is an early end; a read the OS fails ends decoding too, its error kept apart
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
#include <string_view>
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
    // Records a failure (the first one wins) of the value that begins at
    // `at` (the position, when not given) and stops reading.
    void fail(std::string text);
    void fail_at(uint64_t at, std::string text);
    // The file offset where the value whose reading failed begins (0 while
    // nothing failed).
    uint64_t failed_at() const noexcept { return failed_at_; }
    // Names the part of the record that failed: its text becomes "<part>:
    // <text>". Only the first call after a failure counts; nothing while
    // nothing failed.
    void name_part(std::string_view part);
    void skip_byte_strings(bool on) noexcept { skip_bytes_ = on; }
    // The file offset of the next byte decoded.
    uint64_t offset() const noexcept { return pos_; }
    // The offset the range ends at.
    uint64_t end() const noexcept { return end_; }
    // What lies at the range's end, for the text of a value that does not
    // fit before it ("its checksum at byte 120"); the file's end when not
    // given.
    void set_end_text(std::string text) { end_text_ = std::move(text); }
    // Ends the range at `end` (not before the position, nor past its end),
    // what lies there named `text` (set_end_text).
    void shorten_to(uint64_t end, std::string text);
    // Passes over the next `n` bytes, extending the check by them while one
    // is started; a failure when the range holds fewer.
    void pass_over(uint64_t n);
    // Whether the range ends before a check (set_end_text was given).
    bool ends_before_check() const noexcept { return !end_text_.empty(); }
    // The u64 `ahead` bytes past the position, read without moving or
    // checking; none when the range does not hold it.
    std::optional<uint64_t> peek_u64(uint64_t ahead) const;
    // The descriptor it reads.
    int fd() const noexcept { return fd_; }
    // Starts (or starts over) the check of the bytes decoded from here on,
    // from `value`: a check to extend, 0 for none.
    void restart_check(uint32_t value = 0) noexcept {
        checking_ = true;
        check_ = value;
    }
    // The check of the bytes decoded since it was started.
    uint32_t check() const noexcept { return check_; }

    // `what` names the value in a failure's text.
    bool boolean(const char* what = "boolean") { return zero_or_one(what); }
    uint8_t u8() { return raw<uint8_t>("byte"); }
    uint32_t u32(const char* what = "number") { return raw<uint32_t>(what); }
    uint64_t u64(const char* what = "number") { return raw<uint64_t>(what); }
    bool tag(const char* what = "option tag") { return zero_or_one(what); }
    // A count of elements whose smallest encoding is `min_element_size`
    // bytes; one the range cannot hold fails, as compact::Reader::count
    // does, before anything is allocated.
    uint64_t count(size_t min_element_size, const char* what = "count");
    std::string string();
    std::vector<uint8_t> byte_string();

private:
    template <class T>
    T raw(const char* what) {
        T v{};
        return take(&v, sizeof v, what) ? v : T{};
    }
    // A byte that must read 0 or 1, the value `what`: true for 1.
    bool zero_or_one(const char* what);
    // False (failed) when the range has fewer than `n` bytes left for the
    // value `what` at the position.
    bool need(uint64_t n, const char* what);
    // The next `n` bytes, the value `what`, into `dst`; false on a failure.
    bool take(void* dst, uint64_t n, const char* what);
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
    uint64_t failed_at_ = 0;
    bool part_named_ = false;
    std::string end_text_;
    std::optional<compact::DecodeError> error_;
    std::optional<sys::SysError> read_error_;
};

}  // namespace tavik
