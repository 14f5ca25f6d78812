#include "params/runtime_params.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "params/change_log.hpp"
#include "params/env_params.hpp"
#include "params/text_file.hpp"
#include "params/yaml_write.hpp"
#include "sys/atomic_write.hpp"
#include "sys/terminal.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;

Err<TavikError> input_error(std::string text) { return err(TavikError(ValidationError::Other{std::move(text)})); }

Err<TavikError> yaml_error(std::string text) {
    return err(TavikError(SerializationError::Yaml{LibraryError{text, text}}));
}

// The text of a parameter file the YAML reader refused (`why`), read at
// construction or by a load, ending with what became of the read. The
// error's kind is the reader's: invalid input at construction, a YAML error
// at a load.
std::string malformed(std::string_view path, const std::string& why, std::string_view outcome) {
    return fmt::format("parameter file {} is malformed: {}. {}", path, why, outcome);
}

// A lock left poisoned by a failed writer.
Err<TavikError> poisoned() { return err(TavikError::lock_poisoned()); }

// Whether a failure to open the parameter file means there is none: it is
// missing (a dangling link too), or a directory on its way cannot be entered.
// Only the choice of error looks at the path again; nothing is opened.
bool no_params_file(const fs::path& path, const TavikError& e) {
    const auto* io = e.get_if<TavikError::Io>();
    if (io == nullptr) return false;
    switch (io->os_code) {
        case ENOENT:
        case ENOTDIR:
        case ELOOP:
        case ENAMETOOLONG: return true;
        case EACCES: {
            struct stat st {};
            return ::stat(path.c_str(), &st) != 0;
        }
        default: return false;
    }
}

// What a store reads of its parameter file: the text ("" for no file or a
// blank one: either holds nothing) and the names it holds.
struct FileRead {
    std::string text;
    ParamMap params;
};

// What the parameter file of construction holds (nothing when there is none).
TResult<FileRead> read_params_file() {
    const fs::path path(kParamsFile);
    auto text = read_utf8_file(path);
    if (!text.ok() && no_params_file(path, text.error())) return FileRead{};
    if (!text.ok())
        return input_error(fmt::format("parameter file {} exists but could not be read: {}. Refusing to start on "
                                       "built-in defaults \u2014 fix the file or remove it.",
                                       kParamsFile, io_text(text.error())));
    if (is_blank(*text)) return FileRead{};
    auto parsed = parse_yaml_params(*text);
    if (!parsed.ok())
        return input_error(malformed(kParamsFile, parsed.error(),
                                     "Refusing to start on built-in defaults \u2014 fix the file or remove it."));
    return FileRead{std::move(text).value(), std::move(parsed).value()};
}

// `path` made absolute against the working directory (as it is, when that
// cannot be had): the file a relative path names changes with it.
fs::path absolute_path(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    return ec ? path : absolute;
}

// A save's failure to read, lock or write the file, as an Io error: the OS
// error where there is one, else the text.
Err<TavikError> save_error(const sys::SysError& e) {
    return err(e.code() != 0 ? TavikError::io_errno(e.code()) : TavikError::io(e.to_string()));
}

// What a save writes: `on_disk`, what the file holds now, with each name
// `changed` since the store last read or wrote the file as the store would
// save it (`mine`: its value, or out when it has none). With `fill` (the file
// is as the store last read or wrote it, or the store never read it), a name
// of the store the file does not hold gets the store's value too: a built-in
// default no save wrote yet. A file another program saved since holds every
// name that program had, so a name it lacks was taken out, and stays out.
ParamMap merged_save(ParamMap on_disk, const ParamMap& mine, const std::map<std::string, uint64_t>& changed,
                     bool fill) {
    for (const auto& [name, number] : changed) {
        if (auto it = mine.find(name); it != mine.end())
            on_disk.insert_or_assign(name, it->second);
        else
            on_disk.erase(name);
    }
    if (fill) {
        for (const auto& [name, value] : mine) {
            if (!changed.contains(name)) on_disk.emplace(name, value);
        }
    }
    return on_disk;
}

}  // namespace

ParamMap default_params() {
    return ParamMap{
        {"acceleration_limit", JsonValue(0.5)},
        {"camera_fps", JsonValue(30)},
        {"collision_threshold", JsonValue(0.5)},
        {"emergency_stop_distance", JsonValue(0.3)},
        {"lidar_rate", JsonValue(10)},
        {"max_angular_speed", JsonValue(1.0)},
        {"max_memory_mb", JsonValue(512)},
        {"max_speed", JsonValue(1.0)},
        {"pid_kd", JsonValue(0.05)},
        {"pid_ki", JsonValue(0.1)},
        {"pid_kp", JsonValue(1.0)},
        {"sensor_timeout_ms", JsonValue(1000)},
        {"tick_rate", JsonValue(30)},
    };
}

RuntimeParams::RuntimeParams(Values values) : file_path_(fs::path(kParamsFile)), values_(std::move(values)) {}

TResult<std::unique_ptr<RuntimeParams>> RuntimeParams::create() {
    Values values{default_params(), {}, {}, 0, {}};
    FileRead file = TAVIK_TRY(read_params_file());
    values.file_seen = FileSeen{absolute_path(kParamsFile), std::move(file.text)};
    for (auto& [name, value] : file.params) values.map.insert_or_assign(name, std::move(value));
    const ParamMap from_file = values.map;
    for (const auto& name : apply_env_params(values.map)) {
        const auto it = from_file.find(name);
        values.env_base.emplace(name, it == from_file.end() ? std::nullopt : std::optional<JsonValue>(it->second));
    }
    return std::unique_ptr<RuntimeParams>(new RuntimeParams(std::move(values)));
}

TResult<void> RuntimeParams::set(const std::string& key, const JsonValue& value) {
    if (nesting_depth(value) > kMaxParamNesting)
        return input_error(fmt::format("Parameter '{}' nests deeper than {} levels", sys::escape_control_chars(key),
                                       kMaxParamNesting));
    if (auto meta = get_metadata(key)) {
        if (meta->read_only)
            return input_error(fmt::format("Parameter '{}' is read-only", sys::escape_control_chars(key)));
        TAVIK_TRY_VOID(validate_value(key, value, meta->rules));
    }

    std::optional<JsonValue> previous;
    {
        auto values = values_.read();
        if (values.poisoned()) return poisoned();
        if (auto it = values->map.find(key); it != values->map.end()) previous = it->second;
    }

    // A snapshot of the list, so a callback may itself add callbacks.
    std::vector<std::shared_ptr<const ChangeCallback>> callbacks;
    {
        auto list = callbacks_.read();
        if (!list.poisoned()) callbacks = *list;
    }
    const JsonValue* old_value = previous ? &*previous : nullptr;
    for (const auto& cb : callbacks) {
        if (!cb || !*cb) continue;
        if (auto rejection = (*cb)(key, old_value, value))
            return input_error(fmt::format("Parameter change rejected by callback: {}", *rejection));
    }

    {
        auto values = values_.write();
        if (values.poisoned()) return poisoned();
        values->map.insert_or_assign(key, value);
        values->env_base.erase(key);  // the program's value now: saved
        values->mark_changed(key);
    }
    log_change(key, old_value, value);
    return {};
}

bool RuntimeParams::has(const std::string& key) const {
    auto values = values_.read();
    return !values.poisoned() && values->map.contains(key);
}

std::optional<JsonValue> RuntimeParams::get(const std::string& key) const {
    auto values = values_.read();
    if (values.poisoned()) return std::nullopt;
    if (auto it = values->map.find(key); it != values->map.end()) return it->second;
    return std::nullopt;
}

size_t RuntimeParams::size() const {
    auto values = values_.read();
    return values.poisoned() ? 0 : values->map.size();
}

std::optional<JsonValue> RuntimeParams::remove(const std::string& key) {
    auto values = values_.write();
    if (values.poisoned()) return std::nullopt;
    values->env_base.erase(key);
    auto node = values->map.extract(key);
    if (node.empty()) return std::nullopt;
    values->mark_changed(key);  // a save takes it out of the file
    return std::move(node.mapped());
}

void RuntimeParams::Values::take_saved(ParamMap saved) {
    for (auto& [name, base] : env_base) {
        const auto in_file = saved.find(name);
        base = in_file == saved.end() ? std::nullopt : std::optional<JsonValue>(in_file->second);
        if (const auto it = map.find(name); it != map.end()) saved.insert_or_assign(name, it->second);
    }
    for (const auto& [name, number] : changed) {
        if (const auto it = map.find(name); it != map.end())
            saved.insert_or_assign(name, it->second);
        else
            saved.erase(name);
    }
    map = std::move(saved);
}

TResult<void> RuntimeParams::reset() {
    {
        auto values = values_.write();
        if (values.poisoned()) return poisoned();
        // Every name it had is changed: a save takes those that are no
        // defaults out of the file (the defaults are set below).
        for (const auto& [name, value] : values->map) values->mark_changed(name);
        values->map.clear();
        values->env_base.clear();
    }
    for (const auto& [name, value] : default_params()) TAVIK_TRY_VOID(set(name, value));
    return {};
}

ParamMap RuntimeParams::get_all() const {
    auto values = values_.read();
    if (values.poisoned()) return {};
    return values->map;
}

std::vector<std::string> RuntimeParams::list_keys() const {
    std::vector<std::string> keys;
    auto values = values_.read();
    if (values.poisoned()) return keys;
    keys.reserve(values->map.size());
    for (const auto& [name, value] : values->map) keys.push_back(name);
    return keys;
}

std::optional<ParamMetadata> RuntimeParams::get_metadata(const std::string& key) const {
    auto metadata = metadata_.read();
    if (metadata.poisoned()) return std::nullopt;
    if (auto it = metadata->find(key); it != metadata->end()) return it->second;
    return std::nullopt;
}

TResult<void> RuntimeParams::save_to_disk() {
    const fs::path target = file_path_ ? *file_path_ : fs::path(kParamsFile);
    if (target.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return err(TavikError::io_errno(ec.value()));
    }
    // Held from the read to the replacement: another program's save of the
    // file waits for this one, and this one for it.
    auto held = sys::lock_for_update(target, kParamsSaveWait, "Parameter file");
    if (!held.ok()) return err(TavikError(TavikError::Io{held.error().to_string(), held.error().code()}));
    const fs::path written_at = absolute_path(target);
    ParamMap on_disk;
    std::string on_disk_text;  // "" for no file or a blank one
    auto current = read_utf8_file(held->target());
    if (!current.ok() && !no_params_file(held->target(), current.error())) return err(current.error());
    if (current.ok() && !is_blank(*current)) {
        auto parsed = parse_yaml_params(*current);
        if (!parsed.ok())
            return yaml_error(malformed(sys::escape_control_chars(target.string()), parsed.error(),
                                        "Nothing was saved \u2014 fix the file or remove it."));
        on_disk = std::move(parsed).value();
        on_disk_text = std::move(current).value();
    }
    std::string text;
    ParamMap saved;
    uint64_t changes_saved = 0;
    {
        auto values = values_.read();
        if (values.poisoned()) return poisoned();
        // A variable is a one-off: the file keeps its own value of a name
        // only a variable changed.
        ParamMap mine;
        const ParamMap* out = &values->map;
        if (!values->env_base.empty()) {
            mine = values->map;
            for (const auto& [name, base] : values->env_base) {
                if (base)
                    mine.insert_or_assign(name, *base);
                else
                    mine.erase(name);
            }
            out = &mine;
        }
        const FileSeen* seen = values->file_seen ? &*values->file_seen : nullptr;
        const bool fill = seen == nullptr || seen->path != written_at || seen->text == on_disk_text;
        saved = merged_save(std::move(on_disk), *out, values->changed, fill);
        changes_saved = values->changes;
        auto rendered = render_yaml_params(saved);
        if (!rendered.ok()) return yaml_error(rendered.error());
        text = std::move(*rendered);
    }
    // A larger file would be refused when it is read back.
    if (text.size() > kMaxConfigFileBytes)
        return err(TavikError::io(fmt::format("parameters too large to save as YAML ({}): {}",
                                              size_over_limit(text.size()), target.string())));
    if (auto written = held->replace(text); !written.ok()) return save_error(written.error());
    // What the file holds now is what the store holds, but for the changes
    // made since the values were read, which stay changes.
    auto values = values_.write();
    if (!values.poisoned()) {
        std::erase_if(values->changed, [&](const auto& entry) { return entry.second <= changes_saved; });
        values->file_seen = FileSeen{written_at, is_blank(text) ? std::string() : std::move(text)};
        values->take_saved(std::move(saved));
    }
    return {};
}

void RuntimeParams::set_file_path(std::optional<std::filesystem::path> path) {
    file_path_ = std::move(path);
    auto values = values_.write();
    if (!values.poisoned()) values->file_seen.reset();
}

TResult<void> RuntimeParams::load_from_disk(const std::string& path) {
    auto text = read_utf8_file(path);
    if (!text.ok() && no_params_file(path, text.error())) return {};
    if (!text.ok()) {
        // The error names the file: a program may load several.
        const TavikError& e = text.error();
        if (const auto* io = e.get_if<TavikError::Io>(); io && io->text.find(path) == std::string::npos)
            return err(TavikError(TavikError::Io{fmt::format("{}: {}", sys::escape_control_chars(path), io->text),
                                                 io->os_code}));
        return err(e);
    }
    if (is_blank(*text)) return {};
    auto parsed = parse_yaml_params(*text);
    if (!parsed.ok())
        return yaml_error(malformed(sys::escape_control_chars(path), parsed.error(),
                                    "Nothing was read from it \u2014 fix the file."));
    for (const auto& [name, value] : *parsed) TAVIK_TRY_VOID(set(name, value));
    return {};
}

void RuntimeParams::log_change(const std::string& key, const JsonValue* old_value, const JsonValue& new_value) const {
    if (file_path_) append_change_line(*file_path_, key, old_value, new_value);
}

void RuntimeParams::set_metadata(const std::string& key, ParamMetadata metadata) {
    auto guard = metadata_.write();
    (*guard)[key] = std::move(metadata);
}

void RuntimeParams::add_change_callback(std::shared_ptr<const ChangeCallback> callback) {
    auto guard = callbacks_.write();
    guard->push_back(std::move(callback));
}

}  // namespace tavik
