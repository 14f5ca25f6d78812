// The operations of typed kinds 50 to 74 (one third of the typed kinds; the
// kinds are split over three files to keep builds fast).
#include "python/topic/topic_typed.hpp"

namespace tavik::py {
namespace {
constexpr KindRange<50, 74> kRange;
}  // namespace

const KindOps* typed_ops_50_to_74(std::uint8_t kind) { return kRange[kind]; }

}  // namespace tavik::py
