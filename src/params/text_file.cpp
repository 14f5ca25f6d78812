/*
 * Reads a configuration file whole as UTF-8 text and words its failures. read_utf8_file opens one
 * descriptor, judges its kind and size, reads at most kMaxConfigFileBytes through it, then checks
 * the bytes with first_invalid_utf8. from_sys, too_large and size_over_limit turn system errors
 * and sizes into Io error texts, while is_blank and io_text serve callers of these reads.
 */
#include "params/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/format.hpp"
#include "params/utf8.hpp"
#include "sys/open_file.hpp"
#include "sys/syscall.hpp"

namespace tavik {
namespace {

TavikError from_sys(const sys::SysError& e) {
    // An error carrying an errno becomes the OS error; one with code 0 keeps the system layer's
    // own text instead.
    return e.code() != 0 ? TavikError::io_errno(e.code()) : TavikError::io(e.to_string());
}

TavikError too_large(const std::filesystem::path& path, std::optional<uint64_t> size) {
    return TavikError::io(fmt::format("file too large ({}): {}", size_over_limit(size), path.string()));
}

// One decimal place: 16777222 bytes and the 16 MiB limit both print as "16.0", which is why
// size_over_limit compares these texts.
std::string mebibytes(uint64_t bytes) { return fixed_float(static_cast<double>(bytes) / 1048576.0, 1); }

}  // namespace

TResult<std::string> read_utf8_file(const std::filesystem::path& path) {
    // Opened once, without waiting on a FIFO, and judged on that descriptor.
    // A link is followed: the file is the user's own, kept where they like.
    constexpr sys::OpenRules kRules{"File", sys::FinalLink::Follow};
    mode_t refused = 0;
    auto file = sys::open_regular_file(path, O_RDONLY, kRules, 0, &refused);
    if (!file.ok()) {
        // A directory reads as the OS says ("Is a directory (os error 21)").
        if (refused != 0 && !S_ISDIR(refused))
            return err(TavikError::io(fmt::format("not a regular file ({})", sys::file_kind_text(refused))));
        return err(from_sys(file.error()));
    }
    // The size on the descriptor is checked first, so nothing is allocated for a file already
    // above the limit.
    if (file->size() > kMaxConfigFileBytes) return err(too_large(path, file->size()));
    auto read = sys::read_to_end(*file, kMaxConfigFileBytes, path, kRules);
    if (!read.ok()) {
        // A file that grew after the size check ends the read at the limit.
        if (read.error().code() == EFBIG) return err(too_large(path, std::nullopt));
        return err(from_sys(read.error()));
    }
    if (const auto bad = first_invalid_utf8(*read))
        return err(TavikError::io(
            fmt::format("stream did not contain valid UTF-8 at line {}, column {}", bad->line, bad->column)));
    return std::move(read).value();
}

std::string size_over_limit(std::optional<uint64_t> size) {
    constexpr uint64_t kLimitMiB = kMaxConfigFileBytes >> 20;
    if (!size) return fmt::format("more than {} MiB", kLimitMiB);
    // Equal one-decimal texts would print the size as if it were the limit, so that case falls
    // back to exact byte counts.
    if (mebibytes(*size) != mebibytes(kMaxConfigFileBytes))
        return fmt::format("{} MiB, max {} MiB", mebibytes(*size), kLimitMiB);
    return fmt::format("{} bytes, max {} MiB = {} bytes", *size, kLimitMiB, kMaxConfigFileBytes);
}

std::optional<TextPosition> first_invalid_utf8(std::string_view s) noexcept {
    TextPosition at{1, 1};
    for (size_t i = s.starts_with("\xEF\xBB\xBF") ? 3 : 0; i < s.size();) {
        // The column counts code points, not bytes: a two-byte character moves i by two and the
        // column by one.
        const auto c = decode_utf8(s, i);
        // The count stops before the undecodable byte, so the position is that byte's own.
        if (!c) return at;
        if (c->value == '\n') {
            ++at.line;
            at.column = 1;
        } else {
            ++at.column;
        }
        i += c->length;
    }
    return std::nullopt;
}

bool is_valid_utf8(std::string_view s) noexcept { return !first_invalid_utf8(s); }

bool is_blank(std::string_view s) noexcept {
    // Unicode White_Space.
    for (size_t i = 0; i < s.size();) {
        const auto c = decode_utf8(s, i);
        // Malformed UTF-8 is never blank.
        if (!c) return false;
        const uint32_t cp = c->value;
        const bool space = cp == ' ' || (cp >= '\t' && cp <= '\r') || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
                           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
                           cp == 0x205F || cp == 0x3000;
        if (!space) return false;
        i += c->length;
    }
    return true;
}

std::string io_text(const TavikError& e) {
    // An Io error gives its text alone; any other kind gives its full display text.
    if (const auto* io = e.get_if<TavikError::Io>()) return io->text;
    return e.to_string();
}

}  // namespace tavik
