/*
 * Builds distortion-free pinhole CameraInfo records and formats log summaries for camera, stereo
 * and region records.
 */
#include "messages/vision.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "core/format.hpp"
#include "messages/stamp.hpp"

namespace tavik::msg {

TAVIK_DEFINE_RECORD_OPS(CameraInfo)
TAVIK_DEFINE_RECORD_OPS(StereoInfo)
TAVIK_DEFINE_RECORD_OPS(RegionOfInterest)

CameraInfo CameraInfo::create(uint32_t width, uint32_t height, double fx, double fy, double cx, double cy) {
    // Value-initialised, so distortion coefficients, frame_id and distortion_model stay zero, and
    // the model text then reads empty.
    CameraInfo c{};
    c.width = width;
    c.height = height;
    // K is row-major: index 0 is fx and index 4 is fy, the two entries log_summary prints.
    const double k[9] = {fx, 0, cx, 0, fy, cy, 0, 0, 1};
    const double r[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // P is K with a zero fourth column (no translation), so fx sits at index 0 and fy at index 5.
    const double p[12] = {fx, 0, cx, 0, 0, fy, cy, 0, 0, 0, 1, 0};
    std::copy(std::begin(k), std::end(k), c.camera_matrix);
    std::copy(std::begin(r), std::end(r), c.rectification_matrix);
    std::copy(std::begin(p), std::end(p), c.projection_matrix);
    c.timestamp_ns = stamp_now();
    return c;
}

std::string CameraInfo::log_summary() const {
    return fmt::format("CameraInfo({}x{}, f={}/{})", width, height, fixed_float(camera_matrix[0], 1),
                       fixed_float(camera_matrix[4], 1));
}

std::string StereoInfo::log_summary() const {
    // Only the left camera's size is printed.
    return fmt::format("StereoInfo({}x{}, baseline={}m)", left_camera.width, left_camera.height,
                       fixed_float(baseline, 3));
}

std::string RegionOfInterest::log_summary() const {
    return fmt::format("ROI(x={}, y={}, {}x{})", x_offset, y_offset, width, height);
}

}  // namespace tavik::msg
