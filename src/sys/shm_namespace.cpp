#include "sys/shm_namespace.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "sys/process_wide.hpp"
#include "sys/shm_layout.hpp"
#include "sys/shm_util.hpp"
#include "sys/terminal.hpp"

namespace tavik::sys {
namespace {

bool is_ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The file name cut before its last "."; the whole name when it has no ".",
// when its last "." is its first character, or when it is "..".
std::string file_stem(const std::string& name) {
    if (name == "..") return name;
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

bool is_deps_or_build(const std::filesystem::path& p) {
    auto name = p.filename().string();
    return name == "deps" || name == "build";
}

std::optional<std::filesystem::path> current_exe() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

// `text` quoted as quote() does, every byte above 0x7F as \xNN (the text is
// not UTF-8, so none of them can be shown as a character).
std::string quote_bytes(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) {
            out += fmt::format("\\x{:02X}", c);
            continue;
        }
        const std::string one = quote(std::string_view(&ch, 1));
        out.append(one, 1, one.size() - 2);  // without its quotes
    }
    return out + '"';
}

}  // namespace

uint64_t fnv1a64(std::string_view bytes) noexcept {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

std::string sanitize_namespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(is_ascii_alnum(c) ? static_cast<char>(c) : '_');
            ++i;
            continue;
        }
        // One "_" per character: skip the continuation bytes of a lead byte.
        out.push_back('_');
        size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        size_t k = 1;
        while (k < len && i + k < text.size() &&
               (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80)
            ++k;
        i += k;
    }
    return out;
}

bool is_test_executable(const std::filesystem::path& exe) {
    auto dir = exe.parent_path();
    if (dir.empty()) return false;
    if (dir.filename() == "deps") return true;
    std::string stem = file_stem(exe.filename().string());
    if (!is_valid_utf8(stem)) return false;
    auto dash = stem.rfind('-');
    if (dash == std::string::npos || dash == 0) return false;
    std::string_view hex = std::string_view(stem).substr(dash + 1);
    if (hex.size() != 16) return false;
    for (char c : hex)
        if (!is_lower_hex(c)) return false;
    return true;
}

std::string test_namespace_for(const std::filesystem::path& exe_dir) {
    std::optional<std::filesystem::path> candidate;
    if (is_deps_or_build(exe_dir)) candidate = exe_dir.parent_path();
    // Walk upward from the parent; the outermost "deps"/"build" wins.
    auto p = exe_dir.parent_path();
    auto prev = exe_dir;
    while (!p.empty() && p != prev) {
        if (is_deps_or_build(p)) candidate = p.parent_path();
        prev = p;
        p = p.parent_path();
    }
    const std::string bytes = candidate ? candidate->string() : exe_dir.string();
    return fmt::format("test_{:016x}", fnv1a64(bytes));
}

namespace {
// Rule 1: the namespace a TAVIK_NAMESPACE value gives, if any.
std::optional<std::string> namespace_from_env(std::optional<std::string_view> env_value) {
    if (!env_value || env_value->empty() || !is_valid_utf8(*env_value)) return std::nullopt;
    std::string ns = sanitize_namespace(*env_value);
    if (ns.find_first_not_of('_') == std::string::npos) return std::nullopt;
    return ns;
}
}  // namespace

std::string generate_namespace(std::optional<std::string_view> env_value,
                               const std::optional<std::filesystem::path>& exe) {
    if (auto ns = namespace_from_env(env_value)) return *ns;
    if (exe && !exe->parent_path().empty() && is_test_executable(*exe))
        return test_namespace_for(exe->parent_path());
    return "default";
}

std::string choose_namespace(const std::optional<std::filesystem::path>& exe) {
    const char* env = std::getenv("TAVIK_NAMESPACE");
    std::optional<std::string_view> value;
    if (env) value = env;
    std::string chosen = generate_namespace(value, exe);
    // A value that names no namespace is a mistake worth one line: the
    // program would otherwise share another namespace without a word.
    if (value && !namespace_from_env(value)) {
        const bool utf8 = is_valid_utf8(*value);
        eprint_line(fmt::format("[tavik] TAVIK_NAMESPACE={} {} and is ignored: using the shared-memory namespace "
                                "'{}' ({})",
                                utf8 ? quote(*value) : quote_bytes(*value),
                                utf8 ? "holds no ASCII letter or digit" : "is not valid UTF-8", chosen,
                                (std::filesystem::path(kShmRoot) / (std::string(kNamespaceDirPrefix) + chosen)).string()));
    }
    // Children started by a test share its namespace.
    if (chosen.starts_with("test_") && env == nullptr) ::setenv("TAVIK_NAMESPACE", chosen.c_str(), 0);
    return chosen;
}

const std::string& shm_namespace() {
    struct Chosen {
        std::string ns = choose_namespace(current_exe());
    };
    static constinit ProcessWide<Chosen> made;
    return made.get().ns;
}

}  // namespace tavik::sys
