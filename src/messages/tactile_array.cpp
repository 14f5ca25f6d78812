/*
 * Hand-written compact encoding for TactileArray, needed because its variable-length force buffer
 * rules out the generated record operations. Decode reads the fields in exactly the order encode
 * writes them, so the two must change together.
 */
#include "messages/tactile_array.hpp"

#include <fmt/format.h>

#include "core/format.hpp"

namespace tavik::msg {

void TactileArray::encode(compact::Writer& w) const {
    w.u32(rows);
    w.u32(cols);
    // The count comes before the raw floats so decode knows how many to read. For example, 6
    // forces add the count and then 24 bytes.
    w.count(forces.size());
    w.array_raw(std::span<const float>(forces));
    for (float f : total_force) w.f32(f);
    for (float f : center_of_pressure) w.f32(f);
    w.boolean(in_contact);
    for (float f : physical_size) w.f32(f);
    w.u64(timestamp_ns);
}

TactileArray TactileArray::decode(compact::Reader& r) {
    TactileArray t{};
    t.rows = r.u32();
    t.cols = r.u32();
    // Checked against the input left before anything is reserved.
    r.array_into(t.forces, r.count(sizeof(float)));
    for (float& f : t.total_force) f = r.f32();
    for (float& f : t.center_of_pressure) f = r.f32();
    // A byte other than 0 or 1 puts the reader into error.
    t.in_contact = r.boolean();
    for (float& f : t.physical_size) f = r.f32();
    t.timestamp_ns = r.u64();
    // On any failure this returns an all-zero record while the error stays in the reader, so
    // callers must check r.ok().
    if (!r.ok()) return {};
    return t;
}

std::string TactileArray::log_summary() const {
    return fmt::format("TactileArray({}x{}, contact={}, force=[{},{},{}])", rows, cols, in_contact,
                       fixed_float(total_force[0], 2), fixed_float(total_force[1], 2), fixed_float(total_force[2], 2));
}

}  // namespace tavik::msg
