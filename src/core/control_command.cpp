/*
 * Writes and reads a ControlCommand in the compact format. encode puts the variant index first and
 * then the fields of the held alternative. decode reads the index and rebuilds that alternative
 * through the named factories.
 */
#include "core/control_command.hpp"

namespace tavik {

namespace {
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

void ControlCommand::encode(compact::Writer& w) const {
    w.variant(static_cast<uint32_t>(value.index()));
    std::visit(Overload{
                   [&](const Pause& p) { w.string(p.node); },
                   [&](const Resume& p) { w.string(p.node); },
                   [&](const SetNodeRate& s) {
                       w.string(s.name);
                       w.f64(s.rate_hz);
                   },
                   [](const Stop&) {},
                   [](const Reserved&) {},
               },
               value);
}

ControlCommand ControlCommand::decode(compact::Reader& r) {
    // Index 4, and any other value variant returns, falls to default and gives Reserved.
    switch (r.variant(kVariantCount)) {
        case 0: return pause(r.string());
        case 1: return resume(r.string());
        case 2: {
            // Reading into named locals fixes the order (name, then rate), since the order in
            // which a call's arguments are evaluated is unspecified.
            std::string name = r.string();
            double rate = r.f64();
            return set_node_rate(std::move(name), rate);
        }
        case 3: return stop();
        default: return reserved();
    }
}

}  // namespace tavik
