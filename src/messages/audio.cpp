/*
 * Derives an audio frame's sensor text, its length in milliseconds and a one-line summary.
 */
#include "messages/audio.hpp"

#include <fmt/format.h>

#include "core/format.hpp"
#include "messages/text_field.hpp"

namespace tavik::msg {

TAVIK_DEFINE_RECORD_OPS(AudioFrame)

std::string_view AudioFrame::frame_id_str() const noexcept { return read_text_strict(frame_id).value_or(""); }

double AudioFrame::duration_ms() const noexcept {
    if (sample_rate == 0 || channels == 0) return 0.0;
    // Samples count every channel: 3200 samples over 2 channels at 16000 Hz give 1600/16000 s, 100
    // ms.
    return ((static_cast<double>(num_samples) / channels) / sample_rate) * 1000.0;
}

std::string AudioFrame::log_summary() const {
    return fmt::format("audio: {}ch {}Hz {}samp {}ms", channels, sample_rate, num_samples,
                       fixed_float(duration_ms(), 1));
}

}  // namespace tavik::msg
