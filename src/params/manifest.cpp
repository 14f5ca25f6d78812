/*
 * Finds tavik.toml by walking up from the working directory, reads it as UTF-8, refuses text
 * nested too deeply before the TOML parser sees it, and turns parse failures into configuration
 * errors that give the line and column. robot_name_from and load_config_entries each parse the
 * file afresh through read_manifest. load_config_entries picks the driver table and keeps only
 * sub-tables that have a string source key. It converts the remaining non-reserved keys into
 * TomlValues through convert. kSourceKeys serves two purposes: entry_source reads it as a priority
 * order, and is_reserved reads it as keys to exclude.
 */
#include "params/manifest.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <sstream>

#include <toml++/toml.h>

#include "params/text_file.hpp"
#include "params/toml_nesting.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;

// Wraps text as ConfigError::Other, the error kind that find_manifest and read_manifest return on
// failure.
Err<TavikError> config_error(std::string text) { return err(TavikError(ConfigError::Other{std::move(text)})); }

// Table keys are walked in a fixed order. The recursion follows the document's
// nesting, which read_manifest bounded to kMaxManifestNesting levels before
// the TOML reader saw it.
TomlValue convert(const toml::node& node) {
    // Each scalar becomes the TomlValue of the same kind, and arrays and tables are rebuilt
    // element by element through recursion.
    switch (node.type()) {
        case toml::node_type::string: return TomlValue(std::string(node.as_string()->get()));
        case toml::node_type::integer: return TomlValue(static_cast<int64_t>(node.as_integer()->get()));
        case toml::node_type::floating_point: return TomlValue(node.as_floating_point()->get());
        case toml::node_type::boolean: return TomlValue(node.as_boolean()->get());
        case toml::node_type::array: {
            TomlValue::Array out;
            for (const auto& e : *node.as_array()) out.push_back(convert(e));
            return TomlValue(std::move(out));
        }
        case toml::node_type::table: {
            TomlValue::Table out;
            // The key is copied into a std::string because the result outlives the parsed table it
            // views.
            for (const auto& [k, v] : *node.as_table()) out.emplace(std::string(k.str()), convert(v));
            return TomlValue(std::move(out));
        }
        default: {
            // date, time and date-time
            std::ostringstream text;
            // The node's stream output is kept as text, so a TomlDateTime carries no parsed
            // fields.
            node.visit([&](const auto& n) { text << n; });
            return TomlValue(TomlDateTime{text.str()});
        }
    }
}

TResult<toml::table> read_manifest(const fs::path& path) {
    auto text = read_utf8_file(path);
    // The error names the path and the reader's failure text.
    if (!text.ok()) return config_error(fmt::format("failed to read {}: {}", path.string(), io_text(text.error())));
    // The depth check runs on the raw text so that both the parser's recursion and convert's
    // recursion stay bounded.
    if (const auto deep = toml_too_deep_at(*text, kMaxManifestNesting))
        return config_error(fmt::format("failed to parse {}: tables, keys and values nest deeper than {} levels at "
                                        "line {}, column {}",
                                        path.string(), kMaxManifestNesting, deep->line, deep->column));
    // toml::parse reports malformed input by throwing parse_error, which is caught here and turned
    // into a TResult.
    try {
        return toml::parse(*text, path.string());
    } catch (const toml::parse_error& e) {
        // The start of the offending source region gives the line and column shown.
        const auto& where = e.source().begin;
        return config_error(fmt::format("failed to parse {}: {} at line {}, column {}", path.string(),
                                        e.description(), where.line, where.column));
    }
}

// Order matters, because entry_source returns the first key present as a string, so an entry with
// both use and exec gets the use value.
const std::array<std::string_view, 7> kSourceKeys = {"use", "mirel", "node", "package", "exec", "pip",
                                                      kRegistryPackageKey};

bool is_reserved(std::string_view key) {
    for (auto k : kSourceKeys)
        if (key == k) return true;
    // The four non-source reserved keys are excluded from parameters but never choose a source.
    return key == "sim" || key == "args" || key == "source" || key == "simulated";
}

std::optional<std::string> entry_source(const toml::table& entry) {
    for (auto key : kSourceKeys) {
        const auto* node = entry.get(key);
        // A source key holding a non-string, such as use = 3, is passed over and the next key is
        // tried, with no error.
        if (node == nullptr || !node->is_string()) continue;
        const std::string& s = node->as_string()->get();
        // Only exec values are prefixed, so exec = "run.sh" gives "exec:run.sh", while use = "x"
        // and node = "x" both give plain "x".
        return key == "exec" ? "exec:" + s : s;
    }
    return std::nullopt;
}

}  // namespace

TResult<fs::path> find_manifest() {
    std::error_code ec;
    fs::path dir = fs::current_path(ec);
    // current_path can fail, for example when the working directory was removed, and the OS code
    // becomes the message.
    if (ec) return config_error(fmt::format("failed to get current directory: {}", io_text(TavikError::io_errno(ec.value()))));
    for (int i = 0; i < kManifestSearchDepth; ++i) {
        fs::path candidate = dir / kManifestName;
        struct stat st {};
        // stat succeeds for any kind of entry, so a directory named tavik.toml also matches.
        if (::stat(candidate.c_str(), &st) == 0) return candidate;
        // Only the root has no relative path, and its parent_path is itself, so the loop stops
        // instead of statting it again.
        if (!dir.has_relative_path()) break;  // the root
        dir = dir.parent_path();
    }
    return config_error(
        "tavik.toml not found in current directory or parents. Run this command from a tavik project directory, or "
        "use tavik.hardware.load_from() with an explicit path.");
}

TResult<std::optional<std::string>> robot_name() {
    auto path = TAVIK_TRY(find_manifest());
    return robot_name_from(path);
}

TResult<std::optional<std::string>> robot_name_from(const fs::path& path) {
    toml::table doc = TAVIK_TRY(read_manifest(path));
    const auto* robot = doc.get_as<toml::table>("robot");
    // A missing or non-table robot key gives an empty name, not an error.
    if (robot == nullptr) return std::optional<std::string>();
    const auto* name = robot->get_as<std::string>("name");
    if (name == nullptr) return std::optional<std::string>();
    return std::optional<std::string>(name->get());
}

TResult<std::vector<DriverEntry>> load_config_entries(const fs::path& path) {
    toml::table doc = TAVIK_TRY(read_manifest(path));
    // The choice rests on whether the key exists, so a hardware key that is not a table returns no
    // entries instead of falling back to drivers.
    const toml::node* chosen = doc.contains("hardware") ? doc.get("hardware") : doc.get("drivers");
    std::vector<DriverEntry> entries;
    // A manifest without a driver table is a success with no entries.
    if (chosen == nullptr || !chosen->is_table()) return entries;
    // toml::table keeps its keys ordered (byte order).
    for (const auto& [name, node] : *chosen->as_table()) {
        const auto* entry = node.as_table();
        // Values that are not tables, such as hardware.x = 1, are skipped without error.
        if (entry == nullptr) continue;
        auto source = entry_source(*entry);
        if (!source) continue;
        NodeParams params;
        for (const auto& [key, value] : *entry) {
            // Nested tables and arrays are converted whole, along with scalars.
            if (!is_reserved(key.str())) params.insert(std::string(key.str()), convert(value));
        }
        entries.push_back(DriverEntry{std::string(name.str()), std::move(*source), std::move(params)});
    }
    return entries;
}

}  // namespace tavik
