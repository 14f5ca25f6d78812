// The pool-backed kinds of the Python `Topic` class: Image, PointCloud,
// DepthImage and Tensor. Only descriptors cross the ring; the bytes stay in a
// tensor pool. An image, point cloud or depth image is sent by reference to
// its own slot in the global pool; a tensor is copied once into the topic's
// own pool (where every receiver looks for it). A received value holds a
// slot reference of its own and becomes a new object of the topic's class.
//
// No pool-backed kind has a blocking send (there is no backpressure for
// descriptors), and Tensor topics have no try-send either.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstring>
#include <string>
#include <vector>

#include "python/arrays/pool_value.hpp"
#include "python/arrays/pool_value_classes.hpp"
#include "python/arrays/tensor.hpp"
#include "python/kit/kit.hpp"
#include "python/topic/topic_kind.hpp"
#include "python/topic/topic_ops.hpp"
#include "sys/resource_advice.hpp"
#include "topic/pool_topic.hpp"
#include "topic/tensor_topic.hpp"

namespace tavik::py {
namespace {

// NotImplementedError for a send mode the pool-backed kinds do not have.
int unsupported_send_mode(const char* method, const char* kind) {
    const std::string text = fmt::format(
        "{}() is not available for {} topics: pool-backed messages (Image, PointCloud, DepthImage, Tensor) are "
        "transported as descriptors and tavik_core provides no backpressure-aware send for them. Use send(), "
        "which is drop-oldest, and watch stats()['missed_count'] on the subscriber.",
        method, kind);
    raise_text(PyExc_NotImplementedError, text);
    return -1;
}

template <class V>
struct PoolKind;

template <>
struct PoolKind<Image> {
    static constexpr const char* kName = "Image";
    static PyTypeObject* type() { return image_type(); }
    static PyObject* wrap(Image&& v) { return wrap_image(std::move(v)); }
    static std::string summary(const Image& v) { return fmt::format("Image({}x{})", v.height(), v.width()); }
};

template <>
struct PoolKind<PointCloud> {
    static constexpr const char* kName = "PointCloud";
    static PyTypeObject* type() { return pointcloud_type(); }
    static PyObject* wrap(PointCloud&& v) { return wrap_pointcloud(std::move(v)); }
    static std::string summary(const PointCloud& v) { return fmt::format("PointCloud({} pts)", v.point_count()); }
};

template <>
struct PoolKind<DepthImage> {
    static constexpr const char* kName = "DepthImage";
    static PyTypeObject* type() { return depth_image_type(); }
    static PyObject* wrap(DepthImage&& v) { return wrap_depth_image(std::move(v)); }
    static std::string summary(const DepthImage& v) {
        return fmt::format("DepthImage({}x{})", v.height(), v.width());
    }
};

// The topic of a cell of kind V.
template <class V>
Topic<V>& topic_of(TopicCell& c) {
    return static_cast<TypedCell<V>&>(c).topic;
}

template <class V>
TResult<CellRef> open_cell(std::string_view shm_name, std::uint32_t capacity) {
    auto t = Topic<V>::with_capacity(shm_name, capacity);
    if (!t.ok()) return err(std::move(t).error());
    return CellRef(std::make_shared<TypedCell<V>>(std::move(t).value()));
}

// The receive of every pool-backed kind: `take` (with the topic mutex held
// and the interpreter lock released) gives the next value holding a
// reference of its own, which becomes a new object by `wrap`.
template <class Take, class Summary, class Wrap>
PyObject* receive(const TopicRef& t, Receipt* receipt, std::uint64_t start_ns, Take take, Summary summary,
                  Wrap wrap) {
    CellRef cell = t.cell;
    auto answer = run_released(*cell, [&](TopicCell& c) {
        auto v = take(c);
        const UseOutcome use = take_use_outcome(c);
        return std::pair{std::move(v), use};
    });
    if (!answer) return raise_poisoned_step("topic lock");
    if (!answer->first && !report_use_outcome(t.name, answer->second)) return nullptr;
    if (!answer->first) Py_RETURN_NONE;
    if (receipt) {
        receipt->summary = summary(*answer->first);
        receipt->ipc_ns = ipc_since(start_ns);
    }
    return wrap(std::move(*answer->first));
}

template <class V>
struct ValueOps {
    using K = PoolKind<V>;

    static int send(const TopicRef& t, PyObject* message, PyObject* node, SendMode mode, std::chrono::nanoseconds,
                    std::uint64_t start_ns) {
        if (mode == SendMode::Blocking) return unsupported_send_mode("send_blocking", K::kName);
        PyTypeObject* type = K::type();
        if (!type) return -1;
        if (!PyObject_TypeCheck(message, type)) {
            not_an_instance(message, K::kName);
            return -1;
        }
        // Held until the call returns, also while the interpreter lock is released.
        SharedBorrow borrow(message);
        if (!borrow) return -1;
        const KeptBorrow kept(message, KeptBorrow::Kind::Shared);
        // The message goes out with a reference of its own (the object keeps
        // its value); a value whose slot is gone cannot be sent.
        auto copy = retained_copy(pool_value<V>(message));
        if (!copy) {
            const std::string text = fmt::format("Cannot send the {}: its pool slot can no longer be referenced ({})",
                                                 K::kName, copy.error().to_string());
            raise_text(PyExc_RuntimeError, text);
            return -1;
        }
        std::string summary;
        if (node) summary = K::summary(*copy);
        CellRef cell = t.cell;
        auto answer = run_released(*cell, [&](TopicCell& c) {
            bool placed = true;
            if (mode == SendMode::Lossy) {
                topic_of<V>(c).send(*copy);
            } else {
                // Placed: the ring took the value over. Not placed: the value
                // comes back and its reference is given back here.
                std::optional<V> back = topic_of<V>(c).try_send(std::move(*copy));
                placed = !back;
            }
            const UseOutcome use = take_use_outcome(c);
            return std::pair{placed, use};
        });
        if (!answer) {
            raise_poisoned_step("topic lock");
            return -1;
        }
        if (!report_use_outcome(t.name, answer->second)) return -1;
        if (node && answer->first && !log_ipc_event(node, t.name, std::move(summary), ipc_since(start_ns), "log_pub"))
            return -1;
        return answer->first ? 1 : 0;
    }

    static PyObject* recv(const TopicRef& t, Receipt* receipt, std::uint64_t start_ns) {
        return receive(
            t, receipt, start_ns, [](TopicCell& c) { return topic_of<V>(c).recv(); }, &K::summary, &K::wrap);
    }

    static constexpr KindOps kOps{&open_cell<V>, &send, &recv, nullptr};
};

// ---- tensors ---------------------------------------------------------------------------------

std::string shape_list(const Tensor& t) { return fmt::format("[{}]", fmt::join(t.shape_span(), ", ")); }

struct TensorOps {
    static int send(const TopicRef& t, PyObject* message, PyObject* node, SendMode mode, std::chrono::nanoseconds,
                    std::uint64_t start_ns) {
        if (mode == SendMode::Try) return unsupported_send_mode("try_send", "Tensor");
        if (mode == SendMode::Blocking) return unsupported_send_mode("send_blocking", "Tensor");
        if (!is_tensor(message)) {
            not_an_instance(message, "Tensor");
            return -1;
        }
        // Held until the call returns: the source cannot be released meanwhile.
        // A tensor claiming more than its bytes hold is refused before a copy
        // of the claimed size is allocated.
        LiveTensor h(message, kTensorReleased, "send it");
        if (!h) return -1;
        const KeptBorrow kept(message, KeptBorrow::Kind::Shared);
        const Tensor& src = h->tensor();
        auto bytes = h->bytes();
        if (!bytes) {
            const std::string text = fmt::format("tensor read failed: {}", bytes.error().to_string());
            raise_text(PyExc_RuntimeError, text);
            return -1;
        }
        std::string summary;
        if (node) summary = fmt::format("Tensor(shape={}, dtype={})", shape_list(src), dtype_name(src.element_type()));

        // Copied once, into a new tensor of the topic's own pool, with the
        // interpreter lock released.
        CellRef cell = t.cell;
        auto answer = run_released(*cell, [&](TopicCell& c) -> std::pair<std::string, UseOutcome> {
            Topic<Tensor>& topic = topic_of<Tensor>(c);
            auto pool = topic.pool_to_send(src.shape_span(), src.element_type());
            if (!pool)
                return {sys::with_resource_advice(fmt::format("pool alloc failed: {}", pool.error().to_string()),
                                                  pool.error().os_code()),
                        {}};
            // Without room for the pool, or in it, even once the values kept
            // alive gave way, the message is dropped and counted, as a send
            // drops (refused before it tried the ring: no word of its place).
            if (!*pool) return {std::string(), take_use_outcome(c)};
            auto to_send = topic.alloc_to_send(std::move(**pool), src.shape_span(), src.element_type(),
                                               src.device());
            if (to_send && !*to_send) return {std::string(), take_use_outcome(c)};
            auto handle = to_send ? TResult<TensorHandle>(std::move(**to_send)) : err(std::move(to_send).error());
            if (!handle)
                return {sys::with_resource_advice(fmt::format("pool alloc failed: {}", handle.error().to_string()),
                                                  handle.error().os_code()),
                        {}};
            auto dst = handle->pool()->data_slice_mut(handle->tensor());
            if (!dst) return {fmt::format("tensor write failed: {}", dst.error().to_string()), {}};
            // In the order of the copy's own row-major strides, whatever the
            // source's strides (a transposed descriptor, say).
            copy_row_major(src, *bytes, *dst);
            topic.send_handle(*handle);
            return {std::string(), take_use_outcome(c)};
        });
        if (!answer) {
            raise_poisoned_step("topic lock");
            return -1;
        }
        if (!answer->first.empty()) {
            raise_text(PyExc_RuntimeError, answer->first);
            return -1;
        }
        if (!report_use_outcome(t.name, answer->second)) return -1;
        if (node && !log_ipc_event(node, t.name, std::move(summary), ipc_since(start_ns), "log_pub")) return -1;
        return 1;
    }

    static std::string summary(const TensorHandle& h) {
        return fmt::format("Tensor(shape={})", shape_list(h.tensor()));
    }

    static PyObject* recv(const TopicRef& t, Receipt* receipt, std::uint64_t start_ns) {
        return receive(
            t, receipt, start_ns, [](TopicCell& c) { return topic_of<Tensor>(c).recv_handle(); }, &summary,
            &wrap_tensor);
    }

    static constexpr KindOps kOps{&open_cell<Tensor>, &send, &recv, nullptr};
};

}  // namespace

const KindOps* pool_ops(std::uint8_t kind) {
    switch (kind) {
        case kKindImage: return &ValueOps<Image>::kOps;
        case kKindPointCloud: return &ValueOps<PointCloud>::kOps;
        case kKindDepthImage: return &ValueOps<DepthImage>::kOps;
        case kKindTensor: return &TensorOps::kOps;
        default: return nullptr;
    }
}

}  // namespace tavik::py
