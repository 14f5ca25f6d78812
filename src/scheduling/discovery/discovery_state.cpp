/*
 * Carries the scheduler's discovery bookkeeping between calls from its loop. The registry and its
 * slot map change together through use_registry; the weak pointer to the last closed registry lets
 * open_registry pass SchedulerRegistry::open the path a left-behind thread may still hold.
 * Presence files go through a PresenceWriter thread while one is started and are written inline
 * otherwise.
 */
#include "scheduling/discovery/discovery_state.hpp"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "sys/terminal.hpp"

namespace tavik {

// Fixed bands: 0 is Healthy, 1-3 Warning, 4-10 Error, 11 and more Critical.
std::string presence_health_word(uint64_t errors) {
    if (errors == 0) return "Healthy";
    if (errors <= 3) return "Warning";
    if (errors <= 10) return "Error";
    return "Critical";
}

std::optional<double> achieved_rate(const RateSample& previous, uint64_t ticks, MonoInstant at) {
    const double dt = std::chrono::duration<double>(mono_since(previous.at, at)).count();
    // The negated comparison also rejects a NaN interval. E.g. 500 more ticks over 0.5 s give 1000
    // Hz; over 0.04 s, nothing.
    if (!(dt > 0.05)) return std::nullopt;
    const uint64_t moved = ticks > previous.ticks ? ticks - previous.ticks : 0;
    return static_cast<double>(moved) / dt;
}

void DiscoveryState::open_registry(std::string_view scheduler_name, bool name_reused) {
    // The current registry and its slots are dropped first, so a failed open leaves none open
    // rather than a stale one.
    use_registry(nullptr);
    std::filesystem::path held_here;
    if (std::shared_ptr<SchedulerRegistry> last = last_registry_.lock()) held_here = last->path();
    auto opened = SchedulerRegistry::open(scheduler_name, held_here, name_reused);
    if (!opened.ok()) {
        // std::exchange returns the old flag and sets it, so the message is printed once per
        // DiscoveryState.
        if (!std::exchange(told_open_failure_, true)) {
            sys::eprint_line(fmt::format("[tavik] The scheduler registry of '{}' could not be opened ({}): the "
                                         "presence files of the nodes on executor threads show no counters.",
                                         sys::escape_control_chars(scheduler_name), opened.error().to_string()));
        }
        return;
    }
    use_registry(std::move(opened).value());
    const RegistryFileName file = registry_file_name(scheduler_name);
    // A non-empty reason means no file name could be made from the scheduler name; the message
    // shows the path actually used.
    if (!file.reason.empty() && !std::exchange(told_file_name_, true)) {
        sys::eprint_line(fmt::format("[tavik] The scheduler name '{}' cannot name its registry file ({}): its node "
                                     "counters are published to '{}'.",
                                     sys::escape_control_chars(scheduler_name), file.reason,
                                     sys::shown_path(registry_->path())));
    }
}

void DiscoveryState::use_registry(std::shared_ptr<SchedulerRegistry> registry) {
    slots_.clear();
    registry_ = std::move(registry);
}

void DiscoveryState::register_node(std::string_view name, uint8_t priority, uint8_t class_code, double rate_hz) {
    if (!registry_) return;
    if (auto slot = registry_->register_node(name, priority, class_code, rate_hz)) {
        slots_.insert_or_assign(std::string(name), *slot);
    }
}

void DiscoveryState::close_registry() {
    // Held only weakly: the file stays while a left-behind thread still holds the registry, and
    // the next open_registry learns its path.
    last_registry_ = registry_;
    use_registry(nullptr);
}

bool DiscoveryState::presence_refresh_due(uint64_t tick, Nanos tick_period, bool single_step, MonoInstant at) {
    bool due = tick == 1;
    if (!due && single_step) {
        due = mono_since(last_presence_refresh_, at) >= std::chrono::seconds(1);
    } else if (!due) {
        const double period = std::chrono::duration<double>(tick_period).count();
        // Cycles per second, rounded up; e.g. a 3 ms period gives ceil(333.3) = 334, so every
        // 334th tick refreshes, about once a second.
        const double rate = period > 0.0 ? std::ceil(1.0 / period) : 1.0;
        // A non-positive period, or one so short that the rate reaches 1e12, falls back to every
        // tick and keeps the cast in range.
        const uint64_t every = rate >= 1.0 && rate < 1e12 ? static_cast<uint64_t>(rate) : 1;
        due = tick % every == 0;
    }
    if (due) last_presence_refresh_ = at;
    return due;
}

void DiscoveryState::start_presence_writer() { presence_writer_ = std::make_unique<PresenceWriter>(); }

void DiscoveryState::stop_presence_writer() { presence_writer_.reset(); }

void DiscoveryState::write_presence(std::vector<NodePresence> records) {
    if (presence_writer_) {
        presence_writer_->submit(std::move(records));
    } else {
        PresenceWriter::write_all(records);
    }
}

std::optional<RateSample> DiscoveryState::previous_sample(std::string_view node) const {
    auto it = rate_samples_.find(node);
    if (it == rate_samples_.end()) return std::nullopt;
    return it->second;
}

void DiscoveryState::remember_samples(std::vector<std::pair<std::string, RateSample>> samples) {
    for (auto& [node, sample] : samples) rate_samples_.insert_or_assign(std::move(node), sample);
}

bool DiscoveryState::warn_reset_once(std::string_view node) { return reset_warned_.emplace(node).second; }

void DiscoveryState::write_json_registry(const std::filesystem::path& path, std::string document) {
    if (auto written = replace_discovery_file(path, document); written.ok()) {
        // Remembered only after a successful write, so after a failure remove_json_registry still
        // targets the earlier file.
        json_registry_file_ = WrittenFile{path, written.value(), std::move(document)};
    }
}

void DiscoveryState::remove_json_registry() {
    if (!json_registry_file_) return;
    (void)remove_if_still_written(*json_registry_file_);
    json_registry_file_.reset();
}

bool DiscoveryState::snapshot_due(MonoInstant at) {
    if (mono_since(last_snapshot_, at) < std::chrono::seconds(5)) return false;
    last_snapshot_ = at;
    return true;
}

}  // namespace tavik
