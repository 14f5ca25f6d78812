// TransformFrameConfig: the size of a transform-frame tree (frame limit,
// history per frame, chain-cache capacity, overflow), with four presets and a
// memory estimate.
#include <fmt/format.h>

#include "python/tf/transform.hpp"

namespace tavik::py {
namespace {

using tf::TransformFrameConfig;

// Omitted arguments keep 256 and 32. Both values go to with_limits as converted, so any further
// limit on them is applied there, not here.
PyObject* construct(PyObject*, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    static const char* const names[] = {"max_frames", "history_len"};
    static const ArgSpec sig("TransformFrameConfig.__new__()", names, 0);
    PyObject* a[2];
    if (!match_args(sig, args, static_cast<Py_ssize_t>(nargsf), kwnames, a)) return nullptr;
    std::uint64_t max_frames = 256, history_len = 32;
    if (a[0] && !arg(a[0], u64(), &max_frames, "max_frames")) return nullptr;
    if (a[1] && !arg(a[1], u64(), &history_len, "history_len")) return nullptr;
    return box(kTransformFrameConfig, TransformFrameConfig::with_limits(max_frames, history_len));
}

// The same pattern as the TransformFrame factories, but it returns the boxed configuration itself
// instead of a tree.
template <FunctionName Fn, TransformFrameConfig (*Preset)()>
PyObject* preset(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig(Fn.text);
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    return box(kTransformFrameConfig, Preset());
}

// Each getter reads the unwrapped config. memory_estimate returns the store's text unchanged.
PyObject* get_max_frames(const TransformFrameConfig& c) { return PyLong_FromUnsignedLongLong(c.max_frames); }
PyObject* get_history_len(const TransformFrameConfig& c) { return PyLong_FromUnsignedLongLong(c.history_len); }
PyObject* memory_estimate(const TransformFrameConfig& c) { return str_result(c.memory_estimate()); }

// Uses the same memory_estimate() text that the memory_estimate method returns.
PyObject* repr(const TransformFrameConfig& c) {
    return str_result(fmt::format("TransformFrameConfig(max_frames={}, history_len={}, memory={})", c.max_frames,
                                  c.history_len, c.memory_estimate()));
}

// The setter slots are null, so max_frames and history_len are read-only from Python.
const PyGetSetDef kGetSet[] = {
    {"max_frames", value_getter<TransformFrameConfig, get_max_frames>, nullptr, nullptr, nullptr},
    {"history_len", value_getter<TransformFrameConfig, get_history_len>, nullptr, nullptr, nullptr},
};

// The memory figures in these doc strings are fixed text. The memory_estimate method computes its
// figure from the actual config.
const PyMethodDef kMethods[] = {
    static_method("small", preset<"TransformFrameConfig.small()", TransformFrameConfig::small>,
                  "small()\n--\n\nSmall robot preset (256 frames, ~550KB memory)"),
    static_method("medium", preset<"TransformFrameConfig.medium()", TransformFrameConfig::medium>,
                  "medium()\n--\n\nMedium robot preset (1024 frames, ~2.2MB memory)"),
    static_method("large", preset<"TransformFrameConfig.large()", TransformFrameConfig::large>,
                  "large()\n--\n\nLarge simulation preset (4096 frames, ~9MB memory)"),
    static_method("massive", preset<"TransformFrameConfig.massive()", TransformFrameConfig::massive>,
                  "massive()\n--\n\nMassive simulation preset (16384 frames, ~35MB memory)"),
    method("memory_estimate", value_reader<"TransformFrameConfig.memory_estimate()", TransformFrameConfig, memory_estimate>,
           "memory_estimate($self)\n--\n\nGet human-readable memory estimate"),
};

const PyType_Slot kSlots[] = {{Py_tp_repr, reinterpret_cast<void*>(value_slot<TransformFrameConfig, repr>)}};

}  // namespace

// Getters come from kGetSet. The method table and the repr slot follow the same layout as
// TransformFrame.
const ValueClass kTransformFrameConfig = value_class<TransformFrameConfig>(
    "TransformFrameConfig",
    "TransformFrameConfig(max_frames=256, history_len=32)\n--\n\nThe limits of a TransformFrame tree: how many "
    "frames it holds and how many\ntime-stamped transforms it keeps per frame.", construct,
    kMethods, kGetSet, kSlots);

}  // namespace tavik::py
