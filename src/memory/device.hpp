// Device: where a tensor's storage lives, the CPU or a numbered CUDA device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavik {

struct Device {
    enum class Kind : uint8_t { Cpu = 0, Cuda = 1 };

    Kind kind = Kind::Cpu;
    uint32_t index = 0;  // CUDA device number; 0 for the CPU

    static constexpr Device cpu() noexcept { return {Kind::Cpu, 0}; }
    static constexpr Device cuda(uint32_t index) noexcept { return {Kind::Cuda, index}; }

    bool is_cpu() const noexcept { return kind == Kind::Cpu; }
    bool is_cuda() const noexcept { return kind == Kind::Cuda; }
    friend bool operator==(const Device&, const Device&) = default;

    // "cpu" or "cuda:N".
    std::string to_string() const;

    // "cpu"; "cuda" and "gpu" (device 0); "cuda:N" and "gpu:N" with N a
    // decimal u32 (an optional leading "+"; pieces after a second ":" are
    // ignored). Any case. Anything else gives nothing.
    static std::optional<Device> parse(std::string_view name);
};

}  // namespace tavik
