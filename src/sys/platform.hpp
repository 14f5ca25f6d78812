// Per-user paths.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tavik::sys {

// The per-user data directory (recordings): $XDG_DATA_HOME/tavik when that
// variable is set, valid UTF-8 and not empty; otherwise <home>/.local/share/tavik
// with <home> = $HOME when not empty, else the real user's password-database
// home when not empty, else "/tmp". Creates nothing.
std::filesystem::path data_dir();

// The user's home directory: $HOME when set and not empty, else the real
// user's password-database home when not empty, else none.
std::optional<std::filesystem::path> home_dir();

// The same rule with the inputs given (none: unset), for tests.
std::filesystem::path data_dir_from(const std::optional<std::string>& xdg_data_home,
                                    const std::optional<std::string>& home,
                                    const std::optional<std::string>& passwd_home);

}  // namespace tavik::sys
