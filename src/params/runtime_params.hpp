// RuntimeParams: an in-process store of named runtime parameters.
//
// A new store starts from the 13 built-in defaults, takes the parameter file
// ".tavik/config/params.yaml" (relative to the working directory) over them,
// then the TAVIK_PARAM_* environment variables over that. Afterwards it is
// read, changed through `set` (read-only flag, validation rules, change
// callbacks, then a change-log line), emptied back to the defaults, saved as
// YAML and loaded from other YAML files. An environment variable is a one-off:
// a save writes the file's value of a name the program has not changed since
// a variable set it, never the variable's.
//
// Values, metadata and callbacks each sit behind their own reader-writer
// lock; no two are ever held together, so any thread may call any operation.
// `set` is not atomic as a whole: another thread's set may land between its
// read of the previous value and its store.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "params/guarded.hpp"
#include "params/json_value.hpp"
#include "params/validation.hpp"
#include "params/yaml_read.hpp"

namespace tavik {

// The parameter file a store reads at construction and saves to.
inline constexpr const char* kParamsFile = ".tavik/config/params.yaml";

// The longest a save waits for another program's save of the same file.
inline constexpr std::chrono::milliseconds kParamsSaveWait{10'000};

// Rules of one parameter.
struct ParamMetadata {
    std::vector<ValidationRule> rules;  // applied in order
    bool read_only = false;             // `set` refuses the parameter
};

// Called by `set` before a change is stored, with the name, the previous
// value (null pointer when the name is new) and the proposed value. Returns
// a rejection text to refuse the change.
using ChangeCallback =
    std::function<std::optional<std::string>(const std::string& key, const JsonValue* old_value,
                                              const JsonValue& new_value)>;

// The 13 built-in defaults, in name order (integers as integers, the others
// as doubles).
ParamMap default_params();

class RuntimeParams {
public:
    // Defaults, then the parameter file, then TAVIK_PARAM_* variables.
    // Refuses (InvalidInput) a parameter file that exists but cannot be read
    // or parsed, rather than start on the defaults.
    static TResult<std::unique_ptr<RuntimeParams>> create();

    RuntimeParams(const RuntimeParams&) = delete;
    RuntimeParams& operator=(const RuntimeParams&) = delete;

    // Read-only flag and rules, callbacks in order, store, change-log line.
    // A value nesting deeper than kMaxParamNesting is refused first: the
    // parameter file could not hold it.
    TResult<void> set(const std::string& key, const JsonValue& value);
    bool has(const std::string& key) const;
    // A copy of the value of `key`, none when it has none (or the lock is
    // poisoned); no other value is copied.
    std::optional<JsonValue> get(const std::string& key) const;
    // How many parameters there are (0 when the lock is poisoned).
    size_t size() const;
    // Deletes the name without any check, callback or log line.
    std::optional<JsonValue> remove(const std::string& key);
    // Empties the store, then sets each default in name order through `set`.
    TResult<void> reset();
    ParamMap get_all() const;
    std::vector<std::string> list_keys() const;
    std::optional<ParamMetadata> get_metadata(const std::string& key) const;

    // Writes this store's changes onto what the parameter file (created with
    // its directories) holds at that moment: each name this store changed
    // (`set`, `remove`, `reset`, a load) since it last read or wrote the file
    // gets its value, or leaves the file when the store removed it; every
    // other name keeps the file's value, and one another program removed
    // stays out until this store sets it again. Only while the file is as the
    // store last read or wrote it (no other program saved since) does a name
    // the file does not hold get the store's value (a built-in default no
    // save wrote yet). So a save by several programs loses nothing another
    // one saved: where two changed the same name, the later save wins (the
    // change log shows both). Once saved, the store holds what the file holds
    // (another program's changes and removals included), but for the changes
    // it made meanwhile and the values TAVIK_PARAM_* variables set. A name
    // whose value came from such a variable and that the program has not
    // touched since is not a change: the file keeps its value (or gets the
    // default, or stays without it when neither had it). A save holds the
    // file (sys::lock_for_update) from its read to its replacement, so saves
    // of several programs or threads take turns; it waits at most
    // kParamsSaveWait for another (Io error "... is being saved by another
    // program ..."). The file is replaced atomically: a reader never sees
    // part of it, and an interrupted save leaves the old file (and the
    // temporary file of a saver killed meanwhile goes with the next save).
    // A file that cannot be read or parsed is not saved over (its error, the
    // parse error "parameter file <path> is malformed: ... Nothing was
    // saved"). Values that take more than kMaxConfigFileBytes as YAML are not
    // saved (Io error): the file could not be read back.
    TResult<void> save_to_disk();
    // Applies a YAML file's entries in name order through `set`. A missing
    // file changes nothing; one that cannot be read (Io error) or parsed
    // (a YAML error "parameter file <path> is malformed: ...") is named in
    // the error; the first refused entry stops the load.
    TResult<void> load_from_disk(const std::string& path);

    // Appends one change to the change log (best effort).
    void log_change(const std::string& key, const JsonValue* old_value, const JsonValue& new_value) const;

    // Attaches rules to a name (replacing earlier ones).
    void set_metadata(const std::string& key, ParamMetadata metadata);
    // Appends a callback; callbacks run in the order they were added.
    void add_change_callback(std::shared_ptr<const ChangeCallback> callback);

    const std::optional<std::filesystem::path>& file_path() const noexcept { return file_path_; }
    // The parameter file of saves and of the change log (none: no file, no
    // log). What the store read of the earlier one says nothing of it.
    void set_file_path(std::optional<std::filesystem::path> path);

private:
    // The values, and what the file (over the defaults) held for each name a
    // variable set and the program has not touched since (none: no value);
    // the names changed since the store last read or wrote the file, each
    // with the number of its latest change; and that file and its text then
    // (none: the store has not read the file it saves to). One lock for all,
    // so that a save never pairs a value with a stale base.
    struct FileSeen {
        std::filesystem::path path;  // absolute
        std::string text;            // "" for no file or a blank one
    };
    struct Values {
        ParamMap map;
        std::map<std::string, std::optional<JsonValue>> env_base;
        std::map<std::string, uint64_t> changed;
        uint64_t changes = 0;
        std::optional<FileSeen> file_seen;

        void mark_changed(const std::string& key) { changed.insert_or_assign(key, ++changes); }
        // After a save that wrote `saved`: the values become what the file
        // holds, but for the names still `changed` (changed since the save
        // read them) and those a variable set, whose base becomes the file's.
        void take_saved(ParamMap saved);
    };

    explicit RuntimeParams(Values values);

    std::optional<std::filesystem::path> file_path_;
    Guarded<Values> values_;
    Guarded<std::map<std::string, ParamMetadata>> metadata_;
    Guarded<std::vector<std::shared_ptr<const ChangeCallback>>> callbacks_;
};

}  // namespace tavik
