// The operations of typed kinds 25 to 49 (one third of the typed kinds; the
// kinds are split over three files to keep builds fast).
#include "python/topic/topic_typed.hpp"

namespace tavik::py {
namespace {
constexpr KindRange<25, 49> kRange;
}  // namespace

const KindOps* typed_ops_25_to_49(std::uint8_t kind) { return kRange[kind]; }

}  // namespace tavik::py
