/*
 * Resolves per-user directories from environment variables, falling back to the password-database
 * entry of the real user ID. data_dir reads the environment and hands the choice to data_dir_from,
 * which holds the rule alone.
 */
#include "sys/platform.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "sys/shm_util.hpp"

namespace tavik::sys {
namespace {

std::optional<std::string> env(const char* name) {
    // A variable that is set but empty comes back as an empty string, not nullopt, so callers
    // check for emptiness themselves.
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

std::optional<std::string> passwd_home() {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // ERANGE means the buffer is too small. It is doubled from, say, 16384 and retried, up to a
    // last try at 1 MiB. Any other failure, or no entry, leaves found null.
    while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    return std::string(found->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
    if (auto h = env("HOME"); h && !h->empty()) return std::filesystem::path(*h);
    if (auto h = passwd_home(); h && !h->empty()) return std::filesystem::path(*h);
    return std::nullopt;
}

std::filesystem::path data_dir_from(const std::optional<std::string>& xdg_data_home,
                                    const std::optional<std::string>& home,
                                    const std::optional<std::string>& pw_home) {
    // An empty XDG_DATA_HOME counts as unset, as the XDG base-directory rules say.
    if (xdg_data_home && !xdg_data_home->empty() && is_valid_utf8(*xdg_data_home))
        return std::filesystem::path(*xdg_data_home) / "tavik";
    std::filesystem::path base = "/tmp";
    if (home && !home->empty())
        base = *home;
    else if (pw_home && !pw_home->empty())
        base = *pw_home;
    return base / ".local/share/tavik";
}

std::filesystem::path data_dir() {
    auto home = env("HOME");
    std::optional<std::string> pw;
    // The password database is read only when HOME gives nothing, since data_dir_from ignores
    // pw_home otherwise.
    if (!home || home->empty()) pw = passwd_home();
    return data_dir_from(env("XDG_DATA_HOME"), home, pw);
}

}  // namespace tavik::sys
