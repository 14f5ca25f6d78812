#include "scheduling/recording/record_file_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/crc32c.hpp"

namespace tavik {
namespace {

constexpr size_t kBufferBytes = 64 * 1024;

}  // namespace

RecordFileReader::RecordFileReader(int fd, uint64_t begin, uint64_t end)
    : fd_(fd), pos_(begin), end_(std::max(begin, end)), buf_(kBufferBytes) {}

void RecordFileReader::fail(std::string text) {
    if (!error_) error_ = compact::DecodeError{std::move(text)};
    pos_ = end_;
    buf_at_ = buf_len_ = 0;
}

bool RecordFileReader::need(uint64_t n) {
    if (error_) return false;
    if (remaining() < n) {
        fail(compact::early_end_text());
        return false;
    }
    return true;
}

uint64_t RecordFileReader::read_at(uint8_t* dst, uint64_t n) {
    for (;;) {
        const ssize_t got = ::pread(fd_, dst, static_cast<size_t>(n), static_cast<off_t>(pos_));
        if (got > 0) return static_cast<uint64_t>(got);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            read_error_ = sys::SysError::last_os();
            fail(read_error_->to_string());
        } else {
            fail(compact::early_end_text());  // the file was cut short while it was read
        }
        return 0;
    }
}

bool RecordFileReader::refill() {
    buf_at_ = buf_len_ = 0;
    const uint64_t got = read_at(buf_.data(), std::min<uint64_t>(buf_.size(), remaining()));
    buf_len_ = static_cast<size_t>(got);
    return got != 0;
}

bool RecordFileReader::take(void* dst, uint64_t n) {
    auto* out = static_cast<uint8_t*>(dst);
    if (!need(n)) return false;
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
            if (buf_at_ == buf_len_ && !refill()) return;
            const size_t k = static_cast<size_t>(std::min<uint64_t>(n, buf_len_ - buf_at_));
            check_ = crc32c_extend(check_, buf_.data() + buf_at_, k);
            buf_at_ += k;
            pos_ += k;
            n -= k;
        }
        return;
    }
    const size_t buffered = static_cast<size_t>(std::min<uint64_t>(n, buf_len_ - buf_at_));
    buf_at_ += buffered;
    pos_ += n;
    if (n > buffered) buf_at_ = buf_len_ = 0;
}

bool RecordFileReader::boolean() {
    const uint8_t b = u8();
    if (b > 1) {
        fail(compact::bad_bool_text(b));
        return false;
    }
    return b == 1;
}

bool RecordFileReader::tag() {
    const uint8_t t = u8();
    if (t > 1) {
        fail(compact::bad_tag_text(t));
        return false;
    }
    return t == 1;
}

uint64_t RecordFileReader::count(size_t min_element_size) {
    const uint64_t n = u64();
    if (!ok()) return 0;
    if (min_element_size != 0 && n > remaining() / min_element_size) {
        fail(compact::early_end_text());
        return 0;
    }
    return n;
}

std::string RecordFileReader::string() {
    const uint64_t n = count(1);
    if (!ok()) return {};
    std::string out(static_cast<size_t>(n), '\0');
    if (!take(out.data(), n)) return {};
    const compact::Utf8Check check = compact::check_utf8(out);
    if (!check.valid) {
        fail(compact::bad_utf8_text(check.valid_up_to, check.error_len));
        return {};
    }
    return out;
}

std::vector<uint8_t> RecordFileReader::byte_string() {
    const uint64_t n = count(1);
    if (!ok()) return {};
    if (skip_bytes_) {
        skip(n);
        return {};
    }
    std::vector<uint8_t> out(static_cast<size_t>(n));
    if (!take(out.data(), n)) return {};
    return out;
}

}  // namespace tavik
