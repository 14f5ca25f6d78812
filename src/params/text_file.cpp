#include "params/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/format.hpp"
#include "params/utf8.hpp"
#include "sys/fd.hpp"
#include "sys/syscall.hpp"

namespace tavik {
namespace {

TavikError from_sys(const sys::SysError& e) {
    return e.code() != 0 ? TavikError::io_errno(e.code()) : TavikError::io(e.to_string());
}

TavikError too_large(const std::filesystem::path& path, uint64_t size) {
    return TavikError::io(fmt::format("file too large ({} MiB, max {} MiB): {}",
                                      fixed_float(static_cast<double>(size) / 1048576.0, 1),
                                      kMaxConfigFileBytes >> 20, path.string()));
}

}  // namespace

TResult<std::string> read_utf8_file(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    auto fd = sys::Fd::open(path, O_RDONLY | O_NONBLOCK);
    if (!fd.ok()) return err(from_sys(fd.error()));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return err(TavikError::io_errno(errno));
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return err(TavikError::io("not a regular file"));
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size > kMaxConfigFileBytes) return err(too_large(path, size));

    std::string text;
    text.reserve(static_cast<size_t>(size));
    char buf[65536];
    while (true) {
        auto n = sys::call([&] { return ::read(fd->get(), buf, sizeof buf); });
        if (!n.ok()) return err(from_sys(n.error()));
        if (*n == 0) break;
        // A file that grew after the size check ends the read at the limit.
        if (text.size() + static_cast<size_t>(*n) > kMaxConfigFileBytes)
            return err(too_large(path, text.size() + static_cast<size_t>(*n)));
        text.append(buf, static_cast<size_t>(*n));
    }
    if (!is_valid_utf8(text)) return err(TavikError::io("stream did not contain valid UTF-8"));
    return text;
}

bool is_valid_utf8(std::string_view s) noexcept {
    for (size_t i = 0; i < s.size();) {
        const auto c = decode_utf8(s, i);
        if (!c) return false;
        i += c->length;
    }
    return true;
}

bool is_blank(std::string_view s) noexcept {
    // Unicode White_Space, decoded from UTF-8 (the text is already validated).
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            ++i;
            continue;
        }
        uint32_t cp = 0;
        size_t len = 0;
        if (c >= 0xC2 && c <= 0xDF && i + 1 < s.size()) {
            cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF && i + 2 < s.size()) {
            cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                 (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
            len = 3;
        } else {
            return false;
        }
        const bool space = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
                           cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
        if (!space) return false;
        i += len;
    }
    return true;
}

std::string io_text(const TavikError& e) {
    if (const auto* io = e.get_if<TavikError::Io>()) return io->text;
    return e.to_string();
}

}  // namespace tavik
