#include "scheduling/recording/recording_config.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "core/unix_time.hpp"
#include "sys/platform.hpp"
#include "sys/shm_util.hpp"

namespace tavik {
namespace {

std::string replace_at_signs(std::string s) {
    for (char& c : s)
        if (c == '@') c = '_';
    return s;
}

// The longest name a directory entry may have (NAME_MAX of Linux file systems).
constexpr size_t kMaxFileName = 255;
// What a save adds to a file's name for its temporary file.
constexpr size_t kTempSuffix = sizeof(".tmp") - 1;
// Bytes of a name kept before the hash when the whole name does not fit.
constexpr size_t kKeptNameBytes = 64;

// FNV-1a: stable across processes and builds, so the same name maps to the
// same file or directory name whenever it is formed.
uint64_t name_hash(std::string_view text) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : text) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    return h;
}

// `name` (a sanitized component) when it is `room` bytes or fewer and holds
// no NUL; else its first bytes (cut at a character boundary, NUL made '_')
// followed by "~" and the hash of `whole`, the text it was made from.
std::string fitted(std::string name, std::string_view whole, size_t room) {
    if (name.size() <= room && name.find('\0') == std::string::npos) return name;
    const std::string tail = fmt::format("~{:016x}", name_hash(whole));
    size_t keep = std::min({name.size(), kKeptNameBytes, room > tail.size() ? room - tail.size() : 0});
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name.resize(keep);
    for (char& c : name)
        if (c == '\0') c = '_';
    return name + tail;
}

std::string default_session() {
    if (const char* env = std::getenv("TAVIK_RECORD_SESSION"); env != nullptr && *env != '\0' &&
                                                                sys::is_valid_utf8(env))
        return env;
    const uint64_t ms = unix_time_ns() / 1'000'000;
    return fmt::format("recording_{}.{}_p{}", ms / 1000, ms % 1000, ::getpid());
}

}  // namespace

RecordingConfigYaml RecordingConfigYaml::full() {
    RecordingConfigYaml y;
    y.enabled = true;
    y.compress = true;
    y.record_inputs = true;
    y.record_outputs = true;
    y.record_timing = true;
    y.interval = 1;
    y.max_size_mb = 0;
    return y;
}

std::filesystem::path default_recordings_dir() { return sys::data_dir() / "recordings"; }

RecordingConfig RecordingConfig::from(RecordingConfigYaml yaml) {
    constexpr uint64_t kMiB = 1'048'576;
    RecordingConfig c;
    c.base_dir = yaml.output_dir ? std::move(*yaml.output_dir) : default_recordings_dir();
    c.session = yaml.session ? std::move(*yaml.session) : default_session();
    c.interval = std::max<uint64_t>(yaml.interval, 1);
    c.max_bytes = yaml.max_size_mb >= (uint64_t{1} << 44) ? std::numeric_limits<uint64_t>::max()
                                                          : yaml.max_size_mb * kMiB;
    c.max_snapshots = 0;
    c.record_inputs = yaml.record_inputs;
    c.record_outputs = yaml.record_outputs;
    c.record_timing = yaml.record_timing;
    c.compress = yaml.compress;
    return c;
}

std::filesystem::path RecordingConfig::session_dir() const { return base_dir / session_dir_name(session); }

std::filesystem::path RecordingConfig::scheduler_path(std::string_view recording_id) const {
    // Recording ids are made here (hexadecimal digits): they always fit.
    return session_dir() / fmt::format("scheduler@{}.tavik", sanitize_path_component(recording_id));
}

std::filesystem::path RecordingConfig::node_path(std::string_view node_name, std::string_view recording_id) const {
    return session_dir() / node_file_name(node_name, recording_id);
}

std::string node_file_name(std::string_view node_name, std::string_view recording_id) {
    const std::string id = replace_at_signs(sanitize_path_component(recording_id));
    const size_t used = sizeof("@.tavik") - 1 + id.size() + kTempSuffix;
    const size_t room = used < kMaxFileName ? kMaxFileName - used : 0;
    const std::string node = fitted(replace_at_signs(sanitize_path_component(node_name)), node_name, room);
    return fmt::format("{}@{}.tavik", node, id);
}

std::string node_recording_id(std::string_view run, uint64_t n) { return fmt::format("{}-{:x}", run, n); }

std::optional<std::string_view> run_of_node_file(std::string_view file) {
    constexpr std::string_view kSuffix = ".tavik";
    if (!file.ends_with(kSuffix)) return std::nullopt;
    file.remove_suffix(kSuffix.size());
    const size_t at = file.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view id = file.substr(at + 1);
    const size_t dash = id.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto hex = [](std::string_view digits) {
        return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        });
    };
    const std::string_view run = id.substr(0, dash);
    if (!hex(run) || !hex(id.substr(dash + 1))) return std::nullopt;
    return run;
}

std::string session_dir_name(std::string_view session) {
    return fitted(sanitize_path_component(session), session, kMaxFileName);
}

std::string sanitize_path_component(std::string_view text) {
    // Components are separated by "/"; empty ones (from "//" or a trailing
    // "/"), "." and ".." are not names.
    size_t end = text.size();
    while (true) {
        const size_t slash = end == 0 ? std::string_view::npos : text.rfind('/', end - 1);
        const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
        const std::string_view comp = text.substr(start, end - start);
        if (!comp.empty() && comp != "." && comp != "..") return std::string(comp);
        if (slash == std::string_view::npos) return "unnamed";
        end = slash;
    }
}

}  // namespace tavik
