#include "scheduling/scheduler_registry.hpp"

namespace tavik {

// The registry file is not part of this build yet: runs go without one.
TResult<std::shared_ptr<SchedulerRegistry>> SchedulerRegistry::open(std::string_view) {
    return err(TavikError(ResourceError::Unsupported{"scheduler registry", "not available in this build"}));
}

}  // namespace tavik
