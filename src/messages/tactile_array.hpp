// TactileArray: one reading of a grid of taxels. It owns its force buffer, so
// its topics carry its compact encoding, never its memory image: rows, cols,
// forces (u64 count and f32 values), total_force, center_of_pressure,
// in_contact (one byte, 0 or 1), physical_size, timestamp_ns; 53 bytes plus
// 4 per force.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/compact.hpp"
#include "messages/catalogue.hpp"

namespace tavik::msg {

struct TactileArray {
    uint32_t rows{};
    uint32_t cols{};
    std::vector<float> forces;  // row after row; not checked against rows x cols
    float total_force[3]{};
    float center_of_pressure[2]{};
    bool in_contact{};
    float physical_size[2]{};
    uint64_t timestamp_ns{};

    static constexpr MessageId kId = MessageId::TactileArray;
    static constexpr std::string_view kTypePath = catalogue_entry(kId).type_path;
    static constexpr bool kSerialized = true;
    static constexpr uint32_t kRecordSize = catalogue_entry(kId).size;
    static constexpr uint32_t kRecordAlign = catalogue_entry(kId).align;

    void encode(compact::Writer& w) const;
    // On failure the reader holds the error (early end, a force count larger
    // than the input left, an in_contact byte other than 0 or 1).
    static TactileArray decode(compact::Reader& r);

    // "TactileArray(2x3, contact=true, force=[0.50,0.00,12.35])".
    std::string log_summary() const;

    bool operator==(const TactileArray&) const = default;
};

}  // namespace tavik::msg
