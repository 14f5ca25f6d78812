// The pool registry: the one way to reach a tensor pool by name.
//
// A name (a topic's, or "__tavik_global__" for every image, point cloud and
// depth image) maps to a pool id by 32-bit FNV-1a; the registry opens that
// pool file, or creates it with the standard geometry, and hands out the one
// TensorPool of the name in the process for as long as anybody holds it (the
// handles of topics that spill or read spilled messages, pool-backed topics,
// tensors, images). When the last holder in every process lets go, the pool
// file goes too: a pool outlives its users only while slots are allocated and
// the topic of its name still exists, and that topic's last holder removes it
// then (remove_abandoned_pool). It also rate-limits the report that a topic's
// pool can be neither opened nor created.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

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

// The pools of the registry that are still alive in this process.
std::vector<std::shared_ptr<TensorPool>> live_registry_pools();

// Removes the pool file of `name` when no process holds it (what the last
// holder of the topic `name` does once the topic file is gone). Waits out a
// momentary exclusive lock of another holder's own last-holder test.
void remove_abandoned_pool(std::string_view name) noexcept;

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
