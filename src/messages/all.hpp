// Every built record type, and the map from a catalogue id to its C++ type.
//
// MessageTypeOf<MessageId::X> is the record type X once its catalogue row is
// marked built, void before; code that walks the catalogue (topic kinds,
// Python classes) skips the void entries. A new record is added by including
// its header here and setting its row's Built column to 1.
#pragma once

#include <type_traits>
#include <utility>

#include "messages/audio.hpp"
#include "messages/catalogue.hpp"
#include "messages/compressed_image.hpp"
#include "messages/control.hpp"
#include "messages/cost_map.hpp"
#include "messages/detection.hpp"
#include "messages/diagnostics.hpp"
#include "messages/force.hpp"
#include "messages/generic.hpp"
#include "messages/geometry.hpp"
#include "messages/input.hpp"
#include "messages/landmark.hpp"
#include "messages/navigation.hpp"
#include "messages/occupancy_grid.hpp"
#include "messages/perception.hpp"
#include "messages/segmentation.hpp"
#include "messages/sensor.hpp"
#include "messages/tactile_array.hpp"
#include "messages/time.hpp"
#include "messages/tracking.hpp"
#include "messages/vision.hpp"

namespace tavik::msg {

template <MessageId Id>
struct MessageTypeFor {
    using type = void;
};

#define TAVIK_X(Name, Module, Kind, Size, Align, TopicKind, PythonIndex, Built) \
    TAVIK_IF_BUILT(Built, template <> struct MessageTypeFor<MessageId::Name> { using type = Name; };)
TAVIK_MESSAGE_CATALOGUE(TAVIK_X)
#undef TAVIK_X

template <MessageId Id>
using MessageTypeOf = typename MessageTypeFor<Id>::type;

// Calls f(std::type_identity<T>{}) for every built message type T, in
// catalogue order.
template <class F>
void for_each_message_type(F&& f) {
    [&]<size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                using T = MessageTypeOf<static_cast<MessageId>(I)>;
                if constexpr (!std::is_void_v<T>) f(std::type_identity<T>{});
            }(),
            ...);
    }(std::make_index_sequence<kMessageTypeCount>{});
}

}  // namespace tavik::msg
