/*
 * Builds, writes, reads back and removes a node's presence record. create fills a record for the
 * calling process, and to_json lays it out by hand as a fixed-order pretty-printed object.
 * from_json accepts a document only after a duplicate-key watch and a type check of every known
 * member, and read loads one from a size-bounded regular file. write holds a shared lock on
 * process-wide state that stop_writing takes exclusively, so no write starts once stopping is set.
 * Removal either unlinks the file outright or only when pid, process start time and pid namespace
 * match this process, then drops folders left empty.
 */
#include "scheduling/discovery/node_presence.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/format.hpp"
#include "core/unix_time.hpp"
#include "scheduling/discovery/discovery_file.hpp"
#include "scheduling/discovery/node_name.hpp"
#include "sys/current_pid.hpp"
#include "sys/file_lock.hpp"
#include "sys/fork_safe.hpp"
#include "sys/json_text.hpp"
#include "sys/liveness.hpp"
#include "sys/open_file.hpp"
#include "sys/process_wide.hpp"
#include "sys/shm_dirs.hpp"
#include "sys/shm_layout.hpp"
#include "sys/terminal.hpp"

namespace tavik {

namespace {

using Json = nlohmann::json;

// Presence files are small; anything larger is not one.
constexpr size_t kMaxPresenceBytes = 1 << 20;

// Collects the stem of every topic name that ends in one of the suffixes, from publishers and
// subscribers alike. The std::set sorts the stems and drops repeats, so "nav.goal" and
// "nav.result" together give a single "nav".
std::vector<std::string> derive(const std::vector<TopicMetadata>& pubs, const std::vector<TopicMetadata>& subs,
                                std::initializer_list<std::string_view> suffixes) {
    std::set<std::string> found;
    for (const auto* list : {&pubs, &subs}) {
        for (const TopicMetadata& t : *list) {
            const std::string_view n = t.topic_name;
            for (std::string_view s : suffixes) {
                // The strict > makes a name that is only the suffix, such as ".request", yield no
                // empty stem.
                if (n.size() > s.size() && n.substr(n.size() - s.size()) == s) {
                    found.emplace(n.substr(0, n.size() - s.size()));
                }
            }
        }
    }
    return {found.begin(), found.end()};
}

// --- the document, laid out as a pretty-printed JSON object

std::string json_float(const std::optional<double>& v) {
    // NaN and infinities have no JSON form, so they are written as null, the same as an absent
    // value.
    if (!v || !std::isfinite(*v)) return "null";
    return debug_float(*v);
}

// Used for the optional integer members: the value in fmt's default form, or null when absent.
template <class T>
std::string json_optional(const std::optional<T>& v) {
    return v ? fmt::format("{}", *v) : std::string("null");
}

std::string json_text(const std::optional<std::string>& v) { return v ? sys::json_quote(*v) : std::string("null"); }

// Indents each topic object so that the list sits as a member value inside to_json's two-space
// layout; an empty list stays on one line as [].
std::string topic_list(const std::vector<TopicMetadata>& list) {
    if (list.empty()) return "[]";
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        out += i == 0 ? "\n" : ",\n";
        out += fmt::format("    {{\n      \"topic_name\": {},\n      \"type_name\": {}\n    }}",
                           sys::json_quote(list[i].topic_name), sys::json_quote(list[i].type_name));
    }
    return out + "\n  ]";
}

std::string text_list(const std::vector<std::string>& list) {
    if (list.empty()) return "[]";
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) out += (i == 0 ? "\n    " : ",\n    ") + sys::json_quote(list[i]);
    return out + "\n  ]";
}

// --- reading a document back (the duplicate-owner check)

bool is_unsigned(const Json& j, uint64_t max) { return j.is_number_unsigned() && j.get<uint64_t>() <= max; }
// The parser stores non-negative integers as unsigned, so both the unsigned and the signed form
// are range-checked against int32.
bool is_signed32(const Json& j) {
    if (j.is_number_unsigned()) return j.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    if (!j.is_number_integer()) return false;
    const int64_t v = j.get<int64_t>();
    return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// A single element that is not an object with string topic_name and type_name rejects the whole
// list; other members of an element are ignored.
std::optional<std::vector<TopicMetadata>> topics_of(const Json& j) {
    if (!j.is_array()) return std::nullopt;
    std::vector<TopicMetadata> out;
    for (const Json& e : j) {
        if (!e.is_object()) return std::nullopt;
        auto n = e.find("topic_name");
        auto t = e.find("type_name");
        if (n == e.end() || t == e.end() || !n->is_string() || !t->is_string()) return std::nullopt;
        out.push_back({n->get<std::string>(), t->get<std::string>()});
    }
    return out;
}

bool texts_ok(const Json& j) {
    return j.is_array() && std::all_of(j.begin(), j.end(), [](const Json& e) { return e.is_string(); });
}

// The member types a record accepts; a member that is present must match.
bool members_ok(const Json& j) {
    constexpr uint64_t u32 = std::numeric_limits<uint32_t>::max();
    constexpr uint64_t u64 = std::numeric_limits<uint64_t>::max();
    // A key not named below leaves ok true, so unknown members pass without a check.
    for (const auto& [key, v] : j.items()) {
        bool ok = true;
        if (key == "name") ok = v.is_string();
        else if (key == "pid" || key == "priority" || key == "error_count" || key == "pid_namespace")
            ok = is_unsigned(v, u32);
        else if (key == "start_time" || key == "pid_start_time" || key == "tick_count") ok = is_unsigned(v, u64);
        else if (key == "scheduler" || key == "health_status") ok = v.is_null() || v.is_string();
        else if (key == "publishers" || key == "subscribers") ok = topics_of(v).has_value();
        else if (key == "rate_hz" || key == "achieved_rate_hz") ok = v.is_null() || v.is_number();
        else if (key == "services" || key == "actions" || key == "rt_degradations") ok = texts_ok(v);
        else if (key == "rt_priority") ok = v.is_null() || is_signed32(v);
        else if (key == "pinned_core" || key == "budget_us" || key == "deadline_us") ok = v.is_null() || is_unsigned(v, u64);
        else if (key == "memory_locked" || key == "preempt_rt") ok = v.is_boolean();
        if (!ok) return false;
    }
    // Only these six must be present; from_json gives every other member a default when it is
    // absent.
    for (const char* required : {"name", "pid", "publishers", "subscribers", "start_time", "priority"}) {
        if (!j.contains(required)) return false;
    }
    return true;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
    // A link or a special file at a presence path is not a presence file.
    constexpr sys::OpenRules kRules{"Presence file"};
    auto file = sys::open_regular_file(path, O_RDONLY, kRules);
    // The size is checked before reading, and read_to_end is also capped at kMaxPresenceBytes for
    // a file that grows in between.
    if (!file.ok() || file->size() > kMaxPresenceBytes) return std::nullopt;
    auto text = sys::read_to_end(*file, kMaxPresenceBytes, path, kRules);
    if (!text.ok()) return std::nullopt;
    return std::move(text).value();
}

// Whether the pid a record names is a pid of this process's namespace (or
// the record does not say).
bool written_in_this_pid_namespace(const NodePresence& p) {
    const uint32_t own = sys::own_pid_namespace();
    // A zero on either side means the namespace is unknown, and unknown is treated as the same
    // namespace.
    return p.pid_namespace == 0 || own == 0 || p.pid_namespace == own;
}

// Only warns: write replaces the file whatever this finds.
void warn_if_owned_elsewhere(const NodePresence& mine, const std::filesystem::path& path) {
    const std::optional<NodePresence> theirs = NodePresence::read(path);
    // An unreadable record, or one with pid 0, names no owner to warn about.
    if (!theirs || theirs->pid < 1) return;
    // A writer of another pid namespace cannot be judged from here: it may live.
    if (written_in_this_pid_namespace(*theirs)) {
        // This process rewriting its own file is no conflict.
        if (theirs->pid == mine.pid) return;
        const auto pid = static_cast<pid_t>(theirs->pid);
        // A writer that is dead, or that counts as dead under CountsDead when permission is
        // denied, left a stale file rather than owning it, so no warning is given.
        if (pid <= 0 || !sys::is_process_alive(pid, sys::PermissionDenied::CountsDead)) return;
        const uint64_t started = sys::pid_start_time(pid);
        if (theirs->pid_start_time != 0 && started != 0 && theirs->pid_start_time != started) return;  // a reused pid
    }
    sys::eprint_line(fmt::format("[tavik] WARNING: node '{}' already registered by PID {} (this is PID {}). Overwriting "
                                 "presence file — duplicate node names cause unreliable discovery.",
                                 mine.name, theirs->pid, mine.pid));
}

}  // namespace

std::optional<NodePresence> NodePresence::read(const std::filesystem::path& path) {
    const std::optional<std::string> text = read_small_file(path);
    if (!text) return std::nullopt;
    return from_json(*text);
}

std::vector<std::string> derive_services(const std::vector<TopicMetadata>& pubs, const std::vector<TopicMetadata>& subs) {
    return derive(pubs, subs, {".request", ".response"});
}

std::vector<std::string> derive_actions(const std::vector<TopicMetadata>& pubs, const std::vector<TopicMetadata>& subs) {
    return derive(pubs, subs, {".goal", ".result", ".feedback", ".status", ".cancel"});
}

TResult<NodePresence> NodePresence::create(std::string name, std::optional<std::string> scheduler,
                                           std::vector<TopicMetadata> publishers,
                                           std::vector<TopicMetadata> subscribers, uint32_t priority,
                                           std::optional<double> rate_hz) {
    // validate_node_name returns a reason only on failure; that reason is dropped in favour of a
    // fixed description of the allowed form.
    if (validate_node_name(name)) {
        return err(TavikError(ValidationError::InvalidFormat{
            "node_name", "1-255 chars, alphanumeric + underscore/hyphen/dot (a-z A-Z 0-9 _ - .)", std::move(name)}));
    }
    NodePresence p;
    // Derived before publishers and subscribers are moved into the record below; after those moves
    // the arguments could no longer be read.
    p.actions = derive_actions(publishers, subscribers);
    p.services = derive_services(publishers, subscribers);
    p.name = std::move(name);
    p.pid = static_cast<uint32_t>(sys::current_pid());
    p.scheduler = std::move(scheduler);
    p.publishers = std::move(publishers);
    p.subscribers = std::move(subscribers);
    p.start_time = unix_time_secs();
    p.priority = priority;
    p.rate_hz = rate_hz;
    // The process start time and pid namespace let a later reader tell this process from a reused
    // pid or from a pid of another namespace.
    p.pid_start_time = sys::own_start_time();
    p.pid_namespace = sys::own_pid_namespace();
    return p;
}

// Members follow field order; strings go through json_quote, absent optionals become null, and the
// booleans print as true or false through fmt.
std::string NodePresence::to_json() const {
    return fmt::format(
        "{{\n"
        "  \"name\": {},\n"
        "  \"pid\": {},\n"
        "  \"scheduler\": {},\n"
        "  \"publishers\": {},\n"
        "  \"subscribers\": {},\n"
        "  \"start_time\": {},\n"
        "  \"priority\": {},\n"
        "  \"rate_hz\": {},\n"
        "  \"pid_start_time\": {},\n"
        "  \"pid_namespace\": {},\n"
        "  \"health_status\": {},\n"
        "  \"tick_count\": {},\n"
        "  \"error_count\": {},\n"
        "  \"services\": {},\n"
        "  \"actions\": {},\n"
        "  \"rt_priority\": {},\n"
        "  \"pinned_core\": {},\n"
        "  \"memory_locked\": {},\n"
        "  \"preempt_rt\": {},\n"
        "  \"budget_us\": {},\n"
        "  \"deadline_us\": {},\n"
        "  \"rt_degradations\": {},\n"
        "  \"achieved_rate_hz\": {}\n"
        "}}",
        sys::json_quote(name), pid, json_text(scheduler), topic_list(publishers), topic_list(subscribers), start_time,
        priority, json_float(rate_hz), pid_start_time, pid_namespace, json_text(health_status), tick_count, error_count,
        text_list(services), text_list(actions), json_optional(rt_priority), json_optional(pinned_core), memory_locked,
        preempt_rt, json_optional(budget_us), json_optional(deadline_us), text_list(rt_degradations),
        json_float(achieved_rate_hz));
}

std::optional<NodePresence> NodePresence::from_json(std::string_view text) {
    // A member given twice anywhere makes the document unreadable.
    std::vector<std::set<std::string>> keys;
    bool duplicate = false;
    // Keeps a stack with one key set per open object, so the same key in sibling or nested objects
    // is allowed and only a repeat within one object sets duplicate.
    const Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start: keys.emplace_back(); break;
            case Json::parse_event_t::object_end:
                if (!keys.empty()) keys.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
                break;
            default: break;
        }
        // Returning true keeps every parsed value; the callback only watches.
        return true;
    };
    // With allow_exceptions false, malformed text yields a discarded value instead of throwing.
    const Json j = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
    // members_ok has already checked the type and range of every member read below, so none of the
    // get calls that follow meets a mismatched type.
    if (j.is_discarded() || duplicate || !j.is_object() || !members_ok(j)) return std::nullopt;

    NodePresence p;
    const auto opt_text = [&](const char* k) -> std::optional<std::string> {
        auto it = j.find(k);
        return it == j.end() || it->is_null() ? std::nullopt : std::optional<std::string>(it->get<std::string>());
    };
    const auto opt_float = [&](const char* k) -> std::optional<double> {
        auto it = j.find(k);
        return it == j.end() || it->is_null() ? std::nullopt : std::optional<double>(it->get<double>());
    };
    const auto opt_u64 = [&](const char* k) -> std::optional<uint64_t> {
        auto it = j.find(k);
        return it == j.end() || it->is_null() ? std::nullopt : std::optional<uint64_t>(it->get<uint64_t>());
    };
    const auto texts = [&](const char* k) {
        return j.contains(k) ? j.at(k).get<std::vector<std::string>>() : std::vector<std::string>{};
    };
    p.name = j.at("name").get<std::string>();
    p.pid = j.at("pid").get<uint32_t>();
    p.scheduler = opt_text("scheduler");
    // topics_of already succeeded on this member inside members_ok, so the optional holds a value.
    p.publishers = *topics_of(j.at("publishers"));
    p.subscribers = *topics_of(j.at("subscribers"));
    p.start_time = j.at("start_time").get<uint64_t>();
    p.priority = j.at("priority").get<uint32_t>();
    p.rate_hz = opt_float("rate_hz");
    p.pid_start_time = opt_u64("pid_start_time").value_or(0);
    // members_ok limited pid_namespace and error_count to the uint32 range, so these casts keep
    // the value.
    p.pid_namespace = static_cast<uint32_t>(opt_u64("pid_namespace").value_or(0));
    p.health_status = opt_text("health_status");
    p.tick_count = opt_u64("tick_count").value_or(0);
    p.error_count = static_cast<uint32_t>(opt_u64("error_count").value_or(0));
    p.services = texts("services");
    p.actions = texts("actions");
    // Read separately because rt_priority is signed; is_signed32 bounded it to int32 in
    // members_ok.
    if (auto it = j.find("rt_priority"); it != j.end() && !it->is_null()) p.rt_priority = it->get<int32_t>();
    p.pinned_core = opt_u64("pinned_core");
    // value() falls back to false when the member is absent; a present one was checked to be
    // boolean.
    p.memory_locked = j.value("memory_locked", false);
    p.preempt_rt = j.value("preempt_rt", false);
    p.budget_us = opt_u64("budget_us");
    p.deadline_us = opt_u64("deadline_us");
    p.rt_degradations = texts("rt_degradations");
    p.achieved_rate_hz = opt_float("achieved_rate_hz");
    return p;
}

// Only a valid name gives a path, so "a/b" gives nothing and no path leaves the nodes directory.
std::optional<std::filesystem::path> NodePresence::presence_path(std::string_view name) {
    if (validate_node_name(name)) return std::nullopt;
    return sys::shm_base_dir() / sys::kNodesDir / (std::string(name) + ".json");
}

namespace {

// The writes under way (shared), and whether this process stopped writing
// (a fork() child has not).
struct Writing final : sys::ForkHook {
    Writing() { join_forks(); }
    // Resetting stopped in the fork() child is what lets the child write presence files again
    // after its parent stopped.
    void in_child() noexcept override { stopped.store(false, std::memory_order_relaxed); }

    sys::ForkSafeSharedMutex mutex;
    std::atomic<bool> stopped{false};
};

// Never destroyed: a forced exit may stop writing while static objects go.
Writing& writing() {
    static constinit sys::ProcessWide<Writing> w;
    return w.get();
}

}  // namespace

void NodePresence::stop_writing() noexcept {
    try {
        Writing& w = writing();
        // Waits at most a second for the writes under way to finish; when the wait times out,
        // stopped is still set, and a write already running may land afterwards.
        const bool locked = sys::lock_within(w.mutex, std::chrono::seconds(1));
        w.stopped.store(true, std::memory_order_release);  // pairs with the acquire load of write
        if (locked) w.mutex.unlock();
    } catch (...) {
        // Out of memory making the state: a late write stays for `tavik clean --shm`.
    }
}

sys::SysResult<void> NodePresence::write() const {
    Writing& w = writing();
    // The shared lock lets several threads write at once, while stop_writing's exclusive lock
    // waits until all of them have left.
    std::shared_lock under_way(w.mutex);
    // Checked under the lock, so each write either finishes before stop_writing's lock is granted
    // or sees stopped and writes nothing.
    if (w.stopped.load(std::memory_order_acquire)) return {};
    const std::optional<std::filesystem::path> path = presence_path(name);
    if (!path) return err(sys::SysError(fmt::format("node name {} may not name a presence file", sys::quote(name)), EINVAL));
    warn_if_owned_elsewhere(*this, *path);
    const std::string json = to_json();
    // Attempts run from 0 to kMaxReopenAttempts, so there are kMaxReopenAttempts + 1 tries in all,
    // and only ENOENT leads to another one.
    for (int attempt = 0;; ++attempt) {
        TAVIK_TRY_VOID(sys::create_shm_dir_all(path->parent_path()));
        auto replaced = replace_discovery_file(*path, json);
        if (replaced.ok()) return {};
        // The folder went with another node's last file meanwhile: made again.
        if (replaced.error().code() != ENOENT || attempt == sys::kMaxReopenAttempts)
            return err(std::move(replaced).error());
    }
}

namespace {

// Unlinks a presence file, and its folder (and the namespace folder above it)
// once no file is left there: a program that ran nodes leaves no empty
// "nodes" folder behind.
sys::SysResult<void> unlink_presence(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) {
        // A file that is already gone counts as removed.
        if (errno == ENOENT) return {};
        return err(sys::SysError::last_os());
    }
    // Runs only after a successful unlink, so folders are tidied only when this call removed a
    // file.
    sys::remove_empty_dirs(path.parent_path());
    return {};
}

}  // namespace

sys::SysResult<void> NodePresence::remove_if_written_here(std::string_view name) {
    const std::optional<std::filesystem::path> path = presence_path(name);
    if (!path) return {};
    const std::optional<NodePresence> found = read(*path);
    const auto me = static_cast<uint32_t>(sys::current_pid());
    // Any mismatch in pid, start time or namespace, or a file that cannot be read, leaves the file
    // in place and still reports success.
    if (!found || found->pid != me || found->pid_start_time != sys::own_start_time() ||
        !written_in_this_pid_namespace(*found))
        return {};
    return unlink_presence(*path);
}

// Unlinks without reading the file, whichever process wrote it.
sys::SysResult<void> NodePresence::remove(std::string_view name) {
    const std::optional<std::filesystem::path> path = presence_path(name);
    if (!path) return {};
    return unlink_presence(*path);
}

}  // namespace tavik
