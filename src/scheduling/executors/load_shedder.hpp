// LoadShedder: the compute coordinator's overload control. A dispatching
// cycle longer than the tick period turns shedding on (background nodes,
// order 200 and above, are no longer dispatched) and re-arms a countdown of
// three; shedding ends after three dispatching cycles in a row that finish
// within the period. Idle cycles are not reported to it.
//
//   state             cycle          next state         announce
//   normal            over period    shedding, k = 3    Overload
//   normal            within         normal             -
//   shedding, k >= 2  within         shedding, k - 1    -
//   shedding, k <= 1  within         normal, k = 0      Normalized
//   shedding, any k   over period    shedding, k = 3    -
#pragma once

#include <chrono>
#include <cstdint>

namespace tavik {

inline constexpr uint32_t kBackgroundOrder = 200;

class LoadShedder {
public:
    enum class Announce : uint8_t { None, Overload, Normalized };

    Announce after_cycle(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds period) noexcept;

    bool shedding() const noexcept { return shedding_; }
    uint32_t countdown() const noexcept { return countdown_; }

private:
    bool shedding_ = false;
    uint32_t countdown_ = 0;
};

}  // namespace tavik
