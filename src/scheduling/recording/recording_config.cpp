#include "scheduling/recording/recording_config.hpp"

#include <unistd.h>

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

std::filesystem::path RecordingConfig::session_dir() const { return base_dir / sanitize_path_component(session); }

std::filesystem::path RecordingConfig::scheduler_path(std::string_view recording_id) const {
    return session_dir() / fmt::format("scheduler@{}.tavik", sanitize_path_component(recording_id));
}

std::filesystem::path RecordingConfig::node_path(std::string_view node_name, std::string_view recording_id) const {
    return session_dir() / fmt::format("{}@{}.tavik", replace_at_signs(sanitize_path_component(node_name)),
                                       replace_at_signs(sanitize_path_component(recording_id)));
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
