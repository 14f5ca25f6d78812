// Message types for topic tests, with the sizes of real catalogue types.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/compact.hpp"

namespace tavik::test {

// 16 bytes, alignment 8: co-located, like CmdVel.
struct CmdVel16 {
    double linear = 0;
    double angular = 0;
    static constexpr std::string_view kTypePath = "tavik::messages::control::CmdVel";
};
static_assert(sizeof(CmdVel16) == 16);

// 368 bytes, alignment 8: split layout, like CameraInfo.
struct CameraInfo368 {
    uint64_t words[46] = {};
    static constexpr std::string_view kTypePath = "tavik::messages::vision::CameraInfo";
};
static_assert(sizeof(CameraInfo368) == 368);

// A different type of the same size as CameraInfo368.
struct Imu368 {
    uint64_t words[46] = {};
    static constexpr std::string_view kTypePath = "tavik::messages::sensor::Imu";
};

// Same name as CmdVel16, different size.
struct CmdVel24 {
    double v[3] = {};
    static constexpr std::string_view kTypePath = "other::CmdVel";
};

// Any topic accepts it by name (the size check still applies).
struct GenericMessage16 {
    double v[2] = {};
    static constexpr std::string_view kTypePath = "tavik::messages::GENERICMESSAGE";
};

// A serialized type: a text in the compact encoding.
struct Note {
    std::string text;
    static constexpr std::string_view kTypePath = "tavik::test::Note";
    static constexpr bool kSerialized = true;
    static constexpr uint32_t kRecordSize = 24;
    static constexpr uint32_t kRecordAlign = 8;
    void encode(compact::Writer& w) const { w.string(text); }
    static Note decode(compact::Reader& r) { return Note{r.string()}; }
};

}  // namespace tavik::test
