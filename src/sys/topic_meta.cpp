/*
 * Writes and removes a topic's informational meta file under the shared-memory base directory.
 * Writing makes sure the topics directory exists, stamps the current pid and wall-clock seconds
 * into the JSON text, writes it through open_private and narrows its mode. Removing unlinks it and
 * logs any failure other than a missing file.
 */
#include "sys/topic_meta.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>

#include "sys/diag.hpp"
#include "sys/json_text.hpp"
#include "sys/private_fs.hpp"
#include "sys/shm_dirs.hpp"
#include "sys/shm_layout.hpp"
#include "sys/shm_namespace.hpp"

namespace tavik::sys {

std::filesystem::path topic_meta_path(std::string_view name) {
    return shm_base_dir() / kTopicsDir / (sanitize_namespace(name) + ".meta");
}

std::string topic_meta_json(std::string_view name, uint64_t size, uint32_t creator_pid, uint64_t created_at) {
    // Doubled braces are literal braces in fmt. Only the name is quoted; the numbers go in bare.
    return fmt::format(R"({{"name":{},"size":{},"creator_pid":{},"created_at":{}}})", json_quote(name), size,
                       creator_pid, created_at);
}

SysResult<void> write_topic_meta(std::string_view name, uint64_t size) {
    TAVIK_TRY_VOID(create_shm_dir_all(shm_base_dir() / kTopicsDir));
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    const std::string json =
        topic_meta_json(name, size, static_cast<uint32_t>(::getpid()), secs > 0 ? static_cast<uint64_t>(secs) : 0);
    const auto path = topic_meta_path(name);
    Fd fd = TAVIK_TRY(open_private(path));
    TAVIK_TRY_VOID(write_all(fd.get(), json));
    (void)::fchmod(fd.get(), 0600);
    return {};
}

void remove_topic_meta(std::string_view name) noexcept {
    // The try keeps allocation failures from building the path or formatting the log line inside
    // this noexcept function.
    try {
        const auto path = topic_meta_path(name);
        // errno is read only after unlink has failed, and a file that is already gone counts as
        // removed.
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
        const auto e = OsError::last();
        diag::log(diag::Level::Debug, "tavik_sys::shm", "Failed to remove topic meta {}: {}", path.string(),
                  e.to_string());
    } catch (...) {
        // Best effort: the meta file is informational.
    }
}

}  // namespace tavik::sys
