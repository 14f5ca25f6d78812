/*
 * Decodes the compact encoding from a byte range of an open descriptor, using pread through a 64
 * KiB buffer, with pos_ always the file offset of the next byte. Each value reader first calls
 * need to check the range, then take or skip, which extend the CRC-32C while a check is running.
 * fail_at keeps only the first failure, sets pos_ to end_ and empties the buffer, so every later
 * need fails without a message and the readers return empty or zero values. count limits each
 * length by the bytes left before string and byte_string allocate anything.
 */
#include "scheduling/recording/record_file_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "core/crc32c.hpp"

namespace tavik {
namespace {

constexpr size_t kBufferBytes = 64 * 1024;

}  // namespace

RecordFileReader::RecordFileReader(int fd, uint64_t begin, uint64_t end)
    : fd_(fd), pos_(begin), end_(std::max(begin, end)), buf_(kBufferBytes) {}

void RecordFileReader::fail(std::string text) { fail_at(pos_, std::move(text)); }

void RecordFileReader::fail_at(uint64_t at, std::string text) {
    if (!error_) {
        error_ = compact::DecodeError{std::move(text)};
        failed_at_ = at;
    }
    // With pos_ at end_, remaining() is 0, so every later need fails without replacing the first
    // error.
    pos_ = end_;
    buf_at_ = buf_len_ = 0;
}

void RecordFileReader::name_part(std::string_view part) {
    // part_named_ is never reset, so only the innermost decoder that names a part gets its name
    // into the text.
    if (!error_ || part_named_) return;
    part_named_ = true;
    error_->text = fmt::format("{}: {}", part, error_->text);
}

void RecordFileReader::shorten_to(uint64_t end, std::string text) {
    // Clamped between the position and the old end: with pos_ 200 and end_ 500, asking for 120
    // gives 200, 300 gives 300, and 900 gives 500.
    end_ = std::max(pos_, std::min(end_, end));
    end_text_ = std::move(text);
}

void RecordFileReader::pass_over(uint64_t n) {
    // need runs first, so a range that is too short fails here instead of letting skip move pos_
    // past end_.
    if (need(n, "bytes")) skip(n);
}

std::optional<uint64_t> RecordFileReader::peek_u64(uint64_t ahead) const {
    uint64_t v = 0;
    // remaining() < ahead is tested first so that remaining() - ahead cannot wrap around; a short
    // pread gives none and records no failure.
    if (error_ || remaining() < ahead || remaining() - ahead < sizeof v) return std::nullopt;
    const ssize_t got = TEMP_FAILURE_RETRY(::pread(fd_, &v, sizeof v, static_cast<off_t>(pos_ + ahead)));
    if (got != static_cast<ssize_t>(sizeof v)) return std::nullopt;
    return v;
}

bool RecordFileReader::need(uint64_t n, const char* what) {
    if (error_) return false;
    if (remaining() < n) {
        if (end_text_.empty()) {
            fail(fmt::format("the file ends at byte {}, before the end of the {} at byte {} ({} bytes)", end_, what,
                             pos_, n));
        } else {
            fail(fmt::format("the {} at byte {} ({} bytes) does not end before {}", what, pos_, n, end_text_));
        }
        return false;
    }
    return true;
}

uint64_t RecordFileReader::read_at(uint8_t* dst, uint64_t n) {
    for (;;) {
        // pread leaves the descriptor's offset alone; callers move pos_ by the count this returns
        // and loop on partial reads.
        const ssize_t got = ::pread(fd_, dst, static_cast<size_t>(n), static_cast<off_t>(pos_));
        if (got > 0) return static_cast<uint64_t>(got);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            read_error_ = sys::SysError::last_os();
            fail(read_error_->to_string());
        } else {
            // A 0-byte read before end_ means the file got shorter after the range was chosen.
            fail(fmt::format("the file was cut short at byte {} while it was read", pos_));
        }
        return 0;
    }
}

bool RecordFileReader::refill() {
    buf_at_ = buf_len_ = 0;
    // Reading no more than remaining() means the buffer never holds bytes past end_.
    const uint64_t got = read_at(buf_.data(), std::min<uint64_t>(buf_.size(), remaining()));
    buf_len_ = static_cast<size_t>(got);
    return got != 0;
}

bool RecordFileReader::take(void* dst, uint64_t n, const char* what) {
    auto* out = static_cast<uint8_t*>(dst);
    if (!need(n, what)) return false;
    while (n > 0) {
        if (buf_at_ == buf_len_) {
            // What fills the buffer or more is read straight where it goes.
            if (n >= buf_.size()) {
                const uint64_t got = read_at(out, n);
                if (got == 0) return false;
                if (checking_) check_ = crc32c_extend(check_, out, static_cast<size_t>(got));
                out += got;
                n -= got;
                pos_ += got;
                continue;
            }
            if (!refill()) return false;
        }
        const size_t k = static_cast<size_t>(std::min<uint64_t>(n, buf_len_ - buf_at_));
        std::memcpy(out, buf_.data() + buf_at_, k);
        if (checking_) check_ = crc32c_extend(check_, buf_.data() + buf_at_, k);
        buf_at_ += k;
        pos_ += k;
        out += k;
        n -= k;
    }
    return true;
}

void RecordFileReader::skip(uint64_t n) {
    if (checking_) {
        // Passed over, but checked: read through the buffer.
        while (n > 0) {
            // If refill fails, fail has already set pos_ to end_, so stopping early leaves the
            // reader consistent.
            if (buf_at_ == buf_len_ && !refill()) return;
            const size_t k = static_cast<size_t>(std::min<uint64_t>(n, buf_len_ - buf_at_));
            check_ = crc32c_extend(check_, buf_.data() + buf_at_, k);
            buf_at_ += k;
            pos_ += k;
            n -= k;
        }
        return;
    }
    // Without a check nothing needs reading: the buffered part is used up, and if n goes beyond it
    // the buffer is dropped so the next read refills at the new pos_. Callers make sure n fits in
    // the range.
    const size_t buffered = static_cast<size_t>(std::min<uint64_t>(n, buf_len_ - buf_at_));
    buf_at_ += buffered;
    pos_ += n;
    if (n > buffered) buf_at_ = buf_len_ = 0;
}

bool RecordFileReader::zero_or_one(const char* what) {
    // The offset is saved before raw moves pos_, so the failure names the byte that was read.
    const uint64_t at = pos_;
    const uint8_t b = raw<uint8_t>(what);
    // If raw failed, b is 0, so this records no second failure.
    if (b > 1) {
        fail_at(at, fmt::format("the {} at byte {} reads {}, where only 0 or 1 is read", what, at, b));
        return false;
    }
    return b == 1;
}

uint64_t RecordFileReader::count(size_t min_element_size, const char* what) {
    const uint64_t at = pos_;
    const uint64_t n = u64(what);
    if (!ok()) return 0;
    // Dividing instead of multiplying avoids overflow: a count of 4294967296 with 52 bytes left
    // and a minimum size of 1 fails here. A minimum size of 0 puts no bound on the count.
    if (min_element_size != 0 && n > remaining() / min_element_size) {
        fail_at(at, fmt::format("the {} at byte {} reads {}, more than the {} bytes after it{} can hold", what, at, n,
                                remaining(), end_text_.empty() ? std::string() : " before " + end_text_));
        return 0;
    }
    return n;
}

std::string RecordFileReader::string() {
    const uint64_t at = pos_;
    const uint64_t n = count(1, "text length");
    if (!ok()) return {};
    std::string out(static_cast<size_t>(n), '\0');
    if (!take(out.data(), n, "text")) return {};
    // A text that is not valid UTF-8 is reported at the offset of its length, where the value
    // starts.
    if (!compact::check_utf8(out).valid) {
        fail_at(at, fmt::format("the {}-byte text after its length at byte {} is not valid UTF-8", n, at));
        return {};
    }
    return out;
}

std::vector<uint8_t> RecordFileReader::byte_string() {
    const uint64_t n = count(1, "byte string length");
    if (!ok()) return {};
    // The bytes are passed over but still extend a running check, and an empty vector is returned.
    if (skip_bytes_) {
        skip(n);
        return {};
    }
    std::vector<uint8_t> out(static_cast<size_t>(n));
    if (!take(out.data(), n, "byte string")) return {};
    return out;
}

}  // namespace tavik
