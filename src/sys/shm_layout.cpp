/*
 * Derives the namespace's names and paths: the base directory, topic paths, a topic's pool id and
 * the pool file name made from it (and parsed back), quoting for messages, and the checks a region
 * name must pass. The base directory is the only shared state.
 */
#include "sys/shm_layout.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "sys/process_wide.hpp"
#include "sys/shm_namespace.hpp"

namespace tavik::sys {

// kShmRoot joined with kNamespaceDirPrefix plus shm_namespace(). It is held in a static
// ProcessWide, so callers get a reference rather than a copy.
const std::filesystem::path& shm_base_dir() {
    struct BaseDir {
        std::filesystem::path dir = std::filesystem::path(kShmRoot) / (std::string(kNamespaceDirPrefix) + shm_namespace());
    };
    static constinit ProcessWide<BaseDir> made;
    return made.get().dir;
}

// The name is appended as given and is not validated here.
std::filesystem::path topic_shm_path(std::string_view name) {
    return shm_base_dir() / kTopicsDir / std::filesystem::path(name);
}

// Each byte is XORed into h, then h is multiplied, wrapping modulo 2^32. Results 0 and 1 both
// become 1, so no id is 0. An empty name returns the starting value.
uint32_t topic_pool_id(std::string_view name) noexcept {
    uint32_t h = 0x811C9DC5u;
    for (unsigned char b : name) h = (h ^ b) * 0x01000193u;
    return h <= 1 ? 1 : h;
}

namespace {
constexpr std::string_view kPoolFilePrefix = "tensor_pool_";
}  // namespace

std::string pool_file_name(uint32_t pool_id) { return fmt::format("{}{}", kPoolFilePrefix, pool_id); }

// Accepts only what pool_file_name writes, so "tensor_pool_07" and "tensor_pool_" are refused. Ten
// digits at most cannot overflow the uint64_t, and the UINT32_MAX test refuses
// "tensor_pool_4294967296".
std::optional<uint32_t> pool_id_of_file(std::string_view file_name) noexcept {
    if (!file_name.starts_with(kPoolFilePrefix)) return std::nullopt;
    const std::string_view digits = file_name.substr(kPoolFilePrefix.size());
    // As pool_file_name writes it: decimal digits, no leading zero.
    if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    uint64_t id = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        id = id * 10 + static_cast<uint64_t>(c - '0');
    }
    if (id > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(id);
}

std::string quote(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F)
            out += fmt::format("\\u{{{:x}}}", c);
        else
            out.push_back(ch);
    }
    out += '"';
    return out;
}

SysResult<void> validate_region_name(std::string_view name) {
    auto invalid = [](std::string text) { return err(SysError(std::move(text), EINVAL)); };
    if (name.empty()) return invalid("SHM region name must not be empty");
    if (name.size() > kMaxRegionNameBytes)
        return invalid(fmt::format("SHM region name is too long ({} bytes, max {})", name.size(),
                                   kMaxRegionNameBytes));
    if (name.find('\0') != std::string_view::npos)
        return invalid("SHM region name must not contain a NUL byte");
    if (name[0] == '/' || name[0] == '\\')
        return invalid(fmt::format("SHM region name must be relative, got absolute path {}", quote(name)));
    if (name.size() >= 2 && name[1] == ':')
        return invalid(fmt::format("SHM region name must not be drive-qualified, got {}", quote(name)));
    // Components are split on both / and \, so "a\..\b" fails at "..". Empty components, as in
    // "a//b" or a trailing "/", pass.
    size_t start = 0;
    while (true) {
        size_t end = name.find_first_of("/\\", start);
        std::string_view comp = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (comp == "." || comp == "..")
            return invalid(fmt::format("SHM region name must not contain a {} path component, got {}",
                                       quote(comp), quote(name)));
        if (comp.size() > kMaxRegionComponentBytes)
            return invalid(fmt::format("SHM region name component exceeds {} bytes in {}",
                                       kMaxRegionComponentBytes, quote(name)));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return {};
}

}  // namespace tavik::sys
