// An environment variable's value when it is set and valid UTF-8.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "sys/shm_util.hpp"

namespace tavik {

inline std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !sys::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

}  // namespace tavik
