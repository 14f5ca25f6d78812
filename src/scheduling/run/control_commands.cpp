// Operator control: the scheduler's control topic "tavik.ctl.<name>", opened
// at loop start, and the commands drained from it once per cycle - pause and
// resume a node, stop the run. Anyone who can open the topic may publish;
// commands for names the scheduler does not have change nothing.
#include <fmt/format.h>

#include <type_traits>
#include <variant>

#include "scheduling/run/scheduler.hpp"
#include "scheduling/run/run_files.hpp"
#include "sys/terminal.hpp"

namespace tavik {

namespace {

// A publisher that never stops cannot hold the loop: what is left waits for
// the next cycle.
constexpr int kMaxCommandsPerCycle = 1024;

}  // namespace

void Scheduler::open_control_topic() {
    if (!monitors.run_files) return;
    if (auto opened = monitors.run_files->open_control_topic(settings.name); !opened.ok()) {
        sys::print_line(fmt::format("[SCHEDULER] WARNING: control topic '{}' could not be created ({}) — pause, "
                                    "resume and stop commands sent to it are UNAVAILABLE for this scheduler",
                                    fmt::format("tavik.ctl.{}", settings.name), opened.error().to_string()));
    }
}

void Scheduler::process_control_commands() {
    if (!monitors.run_files) return;
    for (int handled = 0; handled < kMaxCommandsPerCycle; ++handled) {
        std::optional<ControlCommand> command = monitors.run_files->next_command();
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
