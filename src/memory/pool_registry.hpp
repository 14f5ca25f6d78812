// The pool registry: the one way to reach a tensor pool by name.
//
// A name (a topic's, or "__tavik_global__" for every image, point cloud and
// depth image) maps to a pool id by 32-bit FNV-1a; the registry opens that
// pool file, or creates it with the standard geometry, once per process and
// keeps it mapped until the process ends, so every user of a name in the
// process shares one TensorPool. It also rate-limits the report that a
// topic's pool can be neither opened nor created.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/error.hpp"
#include "memory/pool_layout.hpp"
#include "memory/tensor_pool.hpp"

namespace tavik {

// The pool of every image, point cloud and depth image.
inline constexpr std::string_view kGlobalPoolName = "__tavik_global__";

// Geometry of every pool the registry creates: 1 GiB, 1024 slots, 64 bytes.
inline constexpr TensorPoolConfig kStandardPoolConfig{1ull << 30, 1024, 64};

// 32-bit FNV-1a of the name's bytes; 0 and 1 both give 1.
uint32_t pool_id_for_name(std::string_view name) noexcept;

// The pool of `name`: the cached one, or the existing file opened with its own
// geometry, or a new file with the standard geometry. A failure is not
// remembered; the next call tries the file system again.
[[nodiscard]] TResult<std::shared_ptr<TensorPool>> get_or_create_pool(std::string_view name);

// Records that a message of topic `name` was dropped because its pool is
// unusable; emits a warning to the diagnostics facade at most once per second
// per name, counting the suppressed ones.
void report_unusable_pool(std::string_view name, const TavikError& error);

namespace detail {
// The rate limiter of report_unusable_pool at a given wall-clock time:
// returns the suppressed count to report, or nothing while rate-limited.
std::optional<uint64_t> admit_pool_report(std::string_view name, uint64_t now_ms);
}  // namespace detail

}  // namespace tavik
