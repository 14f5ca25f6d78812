// ExecutionClass: where a node runs.
//   Rt         - a real-time chain thread
//   Compute    - the compute pool
//   Event      - its own watcher thread, ticked by sends on its topic
//   AsyncIo    - the asynchronous-I/O runtime
//   BestEffort - the scheduler's own thread (the default: no class chosen)
// The numeric kind is also the class code of the shared-memory registry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavik {

class ExecutionClass {
public:
    enum class Kind : uint8_t { Rt = 0, Compute = 1, Event = 2, AsyncIo = 3, BestEffort = 4 };

    ExecutionClass() = default;
    static ExecutionClass rt() { return ExecutionClass(Kind::Rt); }
    static ExecutionClass compute() { return ExecutionClass(Kind::Compute); }
    static ExecutionClass event(std::string_view topic) { return ExecutionClass(Kind::Event, std::string(topic)); }
    static ExecutionClass async_io() { return ExecutionClass(Kind::AsyncIo); }
    static ExecutionClass best_effort() { return ExecutionClass(Kind::BestEffort); }

    Kind kind() const noexcept { return kind_; }
    bool is(Kind k) const noexcept { return kind_ == k; }
    // The event topic; empty for the other kinds.
    const std::string& topic() const noexcept { return topic_; }

    // "Rt", "Compute", "Event(\"<topic>\")", "AsyncIo", "BestEffort".
    std::string debug_text() const;

    bool operator==(const ExecutionClass&) const = default;

private:
    explicit ExecutionClass(Kind kind, std::string topic = {}) : kind_(kind), topic_(std::move(topic)) {}

    Kind kind_ = Kind::BestEffort;
    std::string topic_;
};

}  // namespace tavik
