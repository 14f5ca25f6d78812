// Operator control: the scheduler's control topic "tavik.ctl.<name>", opened
// at loop start, and the commands drained from it once per cycle - pause and
// resume a node, stop the run. Anyone who can open the topic may publish;
// commands for names the scheduler does not have change nothing.
#include <fmt/format.h>

#include <type_traits>
#include <variant>

#include "scheduling/run/scheduler.hpp"
#include "sys/terminal.hpp"
#include "topic/topic.hpp"

namespace tavik {

namespace {

// A publisher that never stops cannot hold the loop: what is left waits for
// the next cycle.
constexpr int kMaxCommandsPerCycle = 1024;

}  // namespace

void Scheduler::open_control_topic() {
    const std::string topic_name = fmt::format("tavik.ctl.{}", settings.name);
    monitors.control_topic.reset();
    auto opened = ControlTopic::new_with_kind(topic_name, kControlTopicKind);
    if (!opened.ok()) {
        sys::print_line(fmt::format("[SCHEDULER] WARNING: control topic '{}' could not be created ({}) — pause, "
                                    "resume and stop commands sent to it are UNAVAILABLE for this scheduler",
                                    topic_name, opened.error().to_string()));
        return;
    }
    monitors.control_topic = std::make_shared<ControlTopic>(std::move(opened).value());
}

void Scheduler::process_control_commands() {
    if (!monitors.control_topic) return;
    for (int handled = 0; handled < kMaxCommandsPerCycle; ++handled) {
        std::optional<ControlCommand> command = monitors.control_topic->recv();
        if (!command) return;
        std::visit(
            [&](const auto& c) {
                using C = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<C, ControlCommand::Pause>) {
                    if (monitors.control_map) monitors.control_map->set_paused(c.node, true);
                } else if constexpr (std::is_same_v<C, ControlCommand::Resume>) {
                    if (monitors.control_map) monitors.control_map->set_paused(c.node, false);
                } else if constexpr (std::is_same_v<C, ControlCommand::Stop>) {
                    // Pairs with the acquire loads of the loop and every executor.
                    run_state.stop();
                }
                // SetNodeRate and Reserved are read and dropped.
            },
            command->value);
    }
}

}  // namespace tavik
