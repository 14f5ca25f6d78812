/*
 * Builds the short debug names of execution classes, quoting an event class's topic.
 */
#include "scheduling/executors/execution_class.hpp"

#include "core/format.hpp"

namespace tavik {

std::string ExecutionClass::debug_text() const {
    switch (kind_) {
        case Kind::Rt: return "Rt";
        case Kind::Compute: return "Compute";
        case Kind::Event: return "Event(" + debug_string(topic_) + ")";
        case Kind::AsyncIo: return "AsyncIo";
        case Kind::BestEffort: return "BestEffort";
    }
    // Reached only for a kind value outside the enumerators.
    return {};
}

}  // namespace tavik
