// AudioFrame: up to 4800 samples of sound, interleaved by channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "messages/record.hpp"

namespace tavik::msg {

struct AudioFrame {
    static constexpr size_t kMaxSamples = 4800;

    float samples[kMaxSamples]{};  // interleaved; the first num_samples are meaningful
    uint32_t num_samples{};        // every channel counted; not checked, bound it by 4800
    uint32_t sample_rate{};        // Hz, per channel
    uint8_t channels{};            // 1 mono, 2 stereo
    uint8_t encoding{};            // carried, not interpreted
    uint8_t _pad[2]{};             // reserved
    uint8_t pad0_[4]{};
    uint64_t timestamp_ns{};
    uint8_t frame_id[32]{};  // text field: the sensor

    // frame_id by the strict reading; empty when not valid UTF-8.
    std::string_view frame_id_str() const noexcept;

    // Length of the frame in milliseconds; 0 without channels or rate.
    double duration_ms() const noexcept;

    // "audio: 2ch 16000Hz 3200samp 100.0ms".
    std::string log_summary() const;

    TAVIK_RECORD(AudioFrame)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(samples),  TAVIK_FIELD(num_samples),  TAVIK_FIELD(sample_rate),
                          TAVIK_FIELD(channels), TAVIK_FIELD(encoding),     TAVIK_FIELD(_pad),
                          TAVIK_PAD(pad0_),      TAVIK_FIELD(timestamp_ns), TAVIK_FIELD(frame_id)};
    }
};

static_assert(offsetof(AudioFrame, num_samples) == 19200 && offsetof(AudioFrame, sample_rate) == 19204 &&
              offsetof(AudioFrame, channels) == 19208 && offsetof(AudioFrame, encoding) == 19209 &&
              offsetof(AudioFrame, _pad) == 19210 && offsetof(AudioFrame, timestamp_ns) == 19216 &&
              offsetof(AudioFrame, frame_id) == 19224);

}  // namespace tavik::msg
