#include "params/change_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "sys/open_file.hpp"
#include "sys/private_fs.hpp"
#include "sys/terminal.hpp"

namespace tavik {

namespace fs = std::filesystem;

namespace {

// One line on standard error, for the first log of the process that is not
// written: the changes themselves still apply.
void refuse_once(const fs::path& log, std::string_view why) {
    static std::atomic<bool> said{false};
    if (said.exchange(true, std::memory_order_relaxed)) return;
    sys::eprint_line(fmt::format("[tavik] Parameter changes are not logged: {} {}", log.string(), why));
}

}  // namespace

std::optional<fs::path> change_log_path(const fs::path& params_file) {
    if (params_file.empty() || params_file == params_file.root_path()) return std::nullopt;
    const fs::path dir = params_file.parent_path();
    fs::path base = dir;
    if (!dir.empty() && dir != dir.root_path()) base = dir.parent_path();
    return base / "logs" / "param_changes.log";
}

std::string escape_log_key(std::string_view key) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(key.size());
    for (size_t i = 0; i < key.size(); ++i) {
        const auto c = static_cast<unsigned char>(key[i]);
        unsigned code = 0x100;  // none
        if (c < 0x20 || c == 0x7F) {
            code = c;
        } else if (c == 0xC2 && i + 1 < key.size()) {
            // U+0080..U+009F (C1 controls, NEL among them) as UTF-8.
            const auto next = static_cast<unsigned char>(key[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                code = next;
                ++i;
            }
        }
        if (code == 0x100) {
            if (c == '\\') out += "\\\\";
            else out.push_back(static_cast<char>(c));
        } else if (code == '\n') {
            out += "\\n";
        } else if (code == '\r') {
            out += "\\r";
        } else if (code == '\t') {
            out += "\\t";
        } else {
            out += "\\u00";
            out.push_back(kHex[code >> 4]);
            out.push_back(kHex[code & 0xF]);
        }
    }
    return out;
}

std::string format_change_line(std::time_t when, std::string_view key, const JsonValue* old_value,
                               const JsonValue& new_value) {
    std::tm local{};
    ::localtime_r(&when, &local);
    char stamp[32];
    if (std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local) == 0) stamp[0] = '\0';
    return fmt::format("[{}] {}: {} -> {}\n", stamp, escape_log_key(key),
                       old_value ? to_compact_json(*old_value) : std::string("(none)"),
                       to_compact_json(new_value));
}

void append_change_line(const fs::path& params_file, std::string_view key, const JsonValue* old_value,
                        const JsonValue& new_value) {
    const auto log = change_log_path(params_file);
    if (!log) return;
    std::error_code ec;
    if (!log->parent_path().empty()) fs::create_directories(log->parent_path(), ec);
    const std::string line = format_change_line(std::time(nullptr), key, old_value, new_value);
    // Only a regular file of its own is appended to: a symbolic link planted
    // at its name is not followed (the line would land in whatever file the
    // link names), and a FIFO does not hold the change (no blocking open).
    mode_t refused = 0;
    auto fd = sys::open_regular_file(*log, O_WRONLY | O_APPEND | O_CREAT, {"Parameter change log"}, 0644, &refused);
    if (!fd.ok()) {
        if (fd.error().code() == ELOOP) refuse_once(*log, "is a symbolic link, which is never followed");
        if (refused != 0) refuse_once(*log, "is not a regular file");  // a FIFO, socket, device or directory
        return;
    }
    (void)sys::write_all(fd->get(), line);
}

}  // namespace tavik
