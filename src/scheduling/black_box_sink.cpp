#include "scheduling/black_box_sink.hpp"

namespace tavik {

// The black box itself is not part of this build yet: a run has none.
std::shared_ptr<BlackBoxSink> BlackBoxSink::create(uint64_t, const std::filesystem::path&, std::string_view,
                                                   uint64_t, std::string_view) {
    return nullptr;
}

}  // namespace tavik
