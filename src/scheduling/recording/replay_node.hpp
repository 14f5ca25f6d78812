// ReplayNode: the node that takes a replayed node's place in the scheduler.
// Its recorded outputs are injected by the tick path before the tick; the
// node itself only counts its ticks. It has nothing to initialise.
#pragma once

#include <cstdint>
#include <string>

#include "core/node.hpp"

namespace tavik {

class ReplayNode final : public Node {
public:
    explicit ReplayNode(std::string name) : name_(std::move(name)) {}

    std::string_view name() const override { return name_; }
    void tick() override { ++ticks_; }

    uint64_t ticks() const noexcept { return ticks_; }

private:
    std::string name_;
    uint64_t ticks_ = 0;
};

}  // namespace tavik
