// The operations of typed kinds 0 to 24 (one third of the typed kinds; the
// kinds are split over three files to keep builds fast).
#include "python/topic/topic_typed.hpp"

namespace tavik::py {
namespace {
constexpr KindRange<0, 24> kRange;
}  // namespace

const KindOps* typed_ops_0_to_24(std::uint8_t kind) { return kRange[kind]; }

}  // namespace tavik::py
