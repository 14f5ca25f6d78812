/*
 * Formats and parses Device names. parse lowercases the input and maps the bare names first. For a
 * "cuda:" or "gpu:" prefix it reads, with parse_index, the text between the first colon and any
 * second one.
 */
#include "memory/device.hpp"

#include <fmt/format.h>

#include "memory/lower_ascii.hpp"

namespace tavik {
namespace {

// A decimal u32 with an optional leading "+"; nothing on an empty, sign-only,
// non-digit or overflowing text.
std::optional<uint32_t> parse_index(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Checking after each digit keeps v at most UINT32_MAX before the next multiply, so the
        // uint64 never overflows. For example, "4294967296" fails on its last digit.
        if (v > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

}  // namespace

std::string Device::to_string() const { return is_cpu() ? std::string("cpu") : fmt::format("cuda:{}", index); }

std::optional<Device> Device::parse(std::string_view name) {
    const std::string s = lower_ascii(name);
    if (s == "cpu") return cpu();
    if (s == "cuda" || s == "gpu") return cuda(0);
    const bool cuda_form = s.size() > 4 && s.starts_with("cuda:");
    if (!cuda_form && !s.starts_with("gpu:")) return std::nullopt;
    std::string_view rest(s);
    rest.remove_prefix(rest.find(':') + 1);
    // Example: "GPU:2:x" becomes "gpu:2:x", rest is "2", and the result is cuda(2). "gpu:" leaves
    // an empty rest, which is refused.
    rest = rest.substr(0, rest.find(':'));
    auto index = parse_index(rest);
    if (!index) return std::nullopt;
    return cuda(*index);
}

}  // namespace tavik
