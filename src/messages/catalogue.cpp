// Compile-time checks that tie the catalogue table to the record types: the
// table's orders are permutations, and every built record has the size,
// alignment and name its row declares.
#include "messages/catalogue.hpp"

#include "messages/all.hpp"

namespace tavik::msg {
namespace {

// Counts each row's kind tag in 80 slots, so a tag of 80 or more fails rather than indexing out of
// range; tags 0 to 74 must each occur once, and the generic tag once.
constexpr bool topic_kinds_are_a_permutation() {
    std::array<int, 80> seen{};
    for (const auto& e : kCatalogue) {
        if (e.topic_kind >= seen.size()) return false;
        ++seen[e.topic_kind];
    }
    for (size_t k = 0; k < kTypedTopicKindCount; ++k)
        if (seen[k] != 1) return false;
    return seen[kGenericTopicKind] == 1;
}

// Rows without a Python class are counted apart; every other index must be below 75 and occur
// exactly once, and exactly one row may lack a class.
constexpr bool python_indices_are_a_permutation() {
    std::array<int, kPythonClassCount> seen{};
    size_t without = 0;
    for (const auto& e : kCatalogue) {
        if (e.python_index == kNoPythonClass) {
            ++without;
            continue;
        }
        if (e.python_index >= seen.size()) return false;
        ++seen[e.python_index];
    }
    for (int s : seen)
        if (s != 1) return false;
    return without == 1;
}

// With 76 rows, 75 typed kinds plus the generic one and 75 Python classes plus the one without
// cover every row.
static_assert(kMessageTypeCount == 76);
static_assert(topic_kinds_are_a_permutation());
static_assert(python_indices_are_a_permutation());
static_assert(catalogue_entry(MessageId::GenericMessage).topic_kind == kGenericTopicKind);

#define TAVIK_X(Name, Module, Kind, Size, Align, TopicKind, PythonIndex, Built)                       \
    TAVIK_IF_BUILT(Built, static_assert(sizeof(Name) == Size && alignof(Name) == Align,               \
                                        #Name " size or alignment differs from the catalogue");       \
                   static_assert(Name::kId == MessageId::Name);                                       \
                   static_assert(std::is_same_v<MessageTypeOf<MessageId::Name>, Name>);)
TAVIK_MESSAGE_CATALOGUE(TAVIK_X)
#undef TAVIK_X

}  // namespace
}  // namespace tavik::msg
