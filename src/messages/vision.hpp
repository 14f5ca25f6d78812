// Camera models and image regions: the pinhole model of one camera
// (CameraInfo), a calibrated pair (StereoInfo) and a pixel rectangle
// (RegionOfInterest). CameraInfo's memory image does not follow its field
// order: the members below are in memory order, fields() in encoding order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "messages/record.hpp"

namespace tavik::msg {

struct CameraInfo {
    double distortion_coefficients[8]{};
    double projection_matrix[12]{};  // P, 3 x 4, row-major
    uint8_t frame_id[32]{};          // text field
    uint8_t distortion_model[16]{};  // text field; empty when none
    double camera_matrix[9]{};       // K, 3 x 3, row-major
    double rectification_matrix[9]{};  // R, 3 x 3, row-major
    uint64_t timestamp_ns{};
    uint32_t width{};   // pixels
    uint32_t height{};  // pixels

    // A distortion-free pinhole model with focal lengths fx, fy and principal
    // point cx, cy (pixels), identity rectification, stamped now.
    static CameraInfo create(uint32_t width, uint32_t height, double fx, double fy, double cx, double cy);

    // "CameraInfo(640x480, f=525.0/525.0)".
    std::string log_summary() const;

    TAVIK_RECORD(CameraInfo)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(width),
                          TAVIK_FIELD(height),
                          TAVIK_FIELD(distortion_model),
                          TAVIK_FIELD(distortion_coefficients),
                          TAVIK_FIELD(camera_matrix),
                          TAVIK_FIELD(rectification_matrix),
                          TAVIK_FIELD(projection_matrix),
                          TAVIK_FIELD(frame_id),
                          TAVIK_FIELD(timestamp_ns)};
    }
};

struct StereoInfo {
    CameraInfo left_camera{};
    CameraInfo right_camera{};
    double baseline{};  // m between the optical centres
    double depth_scale{};

    // "StereoInfo(640x480, baseline=0.120m)".
    std::string log_summary() const;

    TAVIK_RECORD(StereoInfo)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(left_camera), TAVIK_FIELD(right_camera), TAVIK_FIELD(baseline),
                          TAVIK_FIELD(depth_scale)};
    }
};

struct RegionOfInterest {
    uint32_t x_offset{};  // pixels
    uint32_t y_offset{};
    uint32_t width{};
    uint32_t height{};
    bool do_rectify{};  // true boolean: decoding refuses bytes other than 0 and 1
    uint8_t pad0_[3]{};

    // "ROI(x=10, y=20, 30x40)".
    std::string log_summary() const;

    TAVIK_RECORD(RegionOfInterest)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(x_offset), TAVIK_FIELD(y_offset),   TAVIK_FIELD(width),
                          TAVIK_FIELD(height),   TAVIK_FIELD(do_rectify), TAVIK_PAD(pad0_)};
    }
};

static_assert(offsetof(CameraInfo, projection_matrix) == 64 && offsetof(CameraInfo, frame_id) == 160 &&
              offsetof(CameraInfo, distortion_model) == 192 && offsetof(CameraInfo, camera_matrix) == 208 &&
              offsetof(CameraInfo, rectification_matrix) == 280 && offsetof(CameraInfo, timestamp_ns) == 352 &&
              offsetof(CameraInfo, width) == 360 && offsetof(CameraInfo, height) == 364);
static_assert(offsetof(StereoInfo, right_camera) == 368 && offsetof(StereoInfo, baseline) == 736 &&
              offsetof(StereoInfo, depth_scale) == 744);
static_assert(offsetof(RegionOfInterest, height) == 12 && offsetof(RegionOfInterest, do_rectify) == 16);
static_assert(sizeof(bool) == 1);

}  // namespace tavik::msg
