/*
 * Builds the JSON registry document listing a scheduler's process, working directory and nodes
 * with their topics, and finds the path it goes to. Text fields pass through sys::json_quote, and
 * utf8_lossy turns invalid UTF-8 into U+FFFD so text can be made valid before quoting. The file
 * sits in the home directory, or else in a per-user directory under /tmp that must be owned by the
 * effective user and closed to others.
 */
#include "scheduling/discovery/json_registry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "sys/json_text.hpp"
#include "sys/platform.hpp"
#include "sys/private_fs.hpp"

namespace tavik {

namespace {

constexpr std::string_view kFileName = ".tavik_registry.json";

// E.g. [{"topic": "a", "type": "b"}]; an empty list gives [].
std::string topic_list(const std::vector<TopicMetadata>& topics) {
    std::string out = "[";
    for (size_t i = 0; i < topics.size(); ++i) {
        if (i != 0) out += ", ";
        out += fmt::format("{{\"topic\": {}, \"type\": {}}}", sys::json_quote(topics[i].topic_name),
                           sys::json_quote(topics[i].type_name));
    }
    return out + "]";
}

// The fallback directory, when it exists (or was made) as a directory of
// this user that nobody else may enter.
bool private_directory(const std::filesystem::path& dir, bool create) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        // Only a missing directory is created, and only when asked; any other lstat failure gives
        // up.
        if (errno != ENOENT || !create || ::mkdir(dir.c_str(), 0700) != 0) return false;
        if (::lstat(dir.c_str(), &st) != 0) return false;
    }
    // lstat does not follow links, so a symbolic link here fails the directory check.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    // Group and other permission bits are cleared in place when set; failing to clear them rejects
    // the directory.
    if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0) return false;
    return true;
}

}  // namespace

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        size_t need = 0;
        // The second-byte range narrows for E0, ED, F0 and F4 to exclude overlong forms,
        // surrogates and code points above U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        if (b >= 0xC2 && b <= 0xDF) need = 1;
        else if (b == 0xE0) need = 2, lo = 0xA0;
        else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) need = 2;
        else if (b == 0xED) need = 2, hi = 0x9F;
        else if (b == 0xF0) need = 3, lo = 0x90;
        else if (b >= 0xF1 && b <= 0xF3) need = 3;
        else if (b == 0xF4) need = 3, hi = 0x8F;
        size_t good = 0;  // continuation bytes that fit
        while (need != 0 && good < need && i + 1 + good < text.size()) {
            const auto c = static_cast<unsigned char>(text[i + 1 + good]);
            const unsigned char l = good == 0 ? lo : 0x80, h = good == 0 ? hi : 0xBF;
            if (c < l || c > h) break;
            ++good;
        }
        // A complete sequence is copied and skipped whole; a bad lead byte or a cut-short sequence
        // becomes one U+FFFD and skips the lead plus the continuation bytes that fit. E.g. E2 82
        // 41 gives U+FFFD, then A.
        if (need != 0 && good == need) {
            out.append(text.substr(i, need + 1));
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += 1 + (need != 0 && good == need ? need : good);
    }
    return out;
}

std::string json_registry_document(uint32_t pid, std::string_view scheduler_name, std::string_view working_dir,
                                   std::optional<uint64_t> last_snapshot, const std::vector<RegistryNode>& nodes) {
    std::string out = fmt::format("{{\n  \"pid\": {},\n  \"scheduler_name\": {},\n  \"working_dir\": {},\n", pid,
                                  sys::json_quote(scheduler_name), sys::json_quote(working_dir));
    // Without a snapshot, the document and each node omit the runtime fields (state, health,
    // counts).
    if (last_snapshot) out += fmt::format("  \"last_snapshot\": {},\n", *last_snapshot);
    out += "  \"nodes\": [\n";
    for (size_t i = 0; i < nodes.size(); ++i) {
        const RegistryNode& n = nodes[i];
        if (i != 0) out += ",\n";
        if (last_snapshot) {
            out += fmt::format(
                "    {{\"name\": {}, \"priority\": {}, \"state\": {}, \"health\": {}, \"error_count\": {}, "
                "\"tick_count\": {}, \"publishers\": {}, \"subscribers\": {}}}",
                sys::json_quote(n.name), n.priority, sys::json_quote(n.state), sys::json_quote(n.health),
                n.error_count, n.tick_count, topic_list(n.publishers), topic_list(n.subscribers));
        } else {
            out += fmt::format("    {{\"name\": {}, \"priority\": {}, \"publishers\": {}, \"subscribers\": {}}}",
                               sys::json_quote(n.name), n.priority, topic_list(n.publishers),
                               topic_list(n.subscribers));
        }
    }
    return out + "\n  ]\n}";
}

std::optional<std::filesystem::path> json_registry_path(bool create_fallback) {
    if (auto home = sys::home_dir()) return *home / kFileName;
    // E.g. effective uid 1000 gives /tmp/tavik-1000.
    const std::filesystem::path dir = fmt::format("/tmp/tavik-{}", ::geteuid());
    if (!private_directory(dir, create_fallback)) return std::nullopt;
    return dir / kFileName;
}

}  // namespace tavik
