// Lookups and waits of the Python TransformFrame: transforms between frames
// (latest, at a time, strict, with a tolerance, by id), availability tests,
// applying a looked-up transform, freshness, and waits that release the
// interpreter lock.
#include <cmath>
#include <functional>
#include <limits>

#include "python/kit/import_gate.hpp"
#include "python/kit/signal_slices.hpp"
#include "python/kit/thread_end.hpp"
#include "python/tf/transform_frame_methods.hpp"

namespace tavik::py::frame_methods {
namespace {

// Converted arguments of a lookup between two frames.
struct Pair {
    // name_arg writes into these strings, so the lookups no longer depend on the argument objects
    // once conversion is done.
    std::string src, dst;
};

// The && short-circuits, so dst is not converted when src fails, and the error names src.
bool pair_args(PyObject* const* a, Pair* p) { return name_arg(a[0], &p->src, "src") && name_arg(a[1], &p->dst, "dst"); }

// Takes the result by rvalue. A failed lookup becomes a Python exception via set_error, and a
// success becomes a new Transform.
PyObject* transform_result(TResult<tf::Transform>&& r) {
    if (!r) return set_error(r.error());
    return wrap_transform(*r);
}

// Matches the arguments of a lookup: src, dst, then integer parameters (u64)
// for the remaining names, which keep the values in `ints` when omitted.
template <std::size_t N>
bool lookup_args(const ArgSpec& sig, const char* const (&names)[N], PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames, Pair* p, std::uint64_t* ints) {
    // The argument array is sized from names, and a[i] maps to ints[i - 2]. For kTolerance, a[2]
    // goes to ints[0] (timestamp_ns) and a[3] to ints[1] (tolerance_ns). With kPair (N = 2) the
    // loop never runs, so ints may be nullptr.
    PyObject* a[N];
    if (!match_args(sig, args, nargs, kwnames, a) || !pair_args(a, p)) return false;
    for (std::size_t i = 2; i < N; ++i)
        if (a[i] && !arg(a[i], u64(), &ints[i - 2], names[i])) return false;
    return true;
}

// `call(tree)` under a shared hold of the object.
template <class Call>
PyObject* with_tree(PyObject* self, Call call) {
    // Takes the shared hold for the duration of the call, so the tree reference passed to call is
    // used only while held.
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    return call(tree(self));
}

// These shared name tables fix both the Python keyword names and the order that lookup_args maps
// into ints.
const char* const kPair[] = {"src", "dst"};
const char* const kAt[] = {"src", "dst", "timestamp_ns"};
const char* const kTolerance[] = {"src", "dst", "timestamp_ns", "tolerance_ns"};

}  // namespace

PyObject* tf(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("TransformFrame.tf()", kPair, 2);
    Pair p;
    if (!lookup_args(sig, kPair, args, nargs, kwnames, &p, nullptr)) return nullptr;
    return with_tree(self, [&](auto& t) { return transform_result(t.tf(p.src, p.dst)); });
}

PyObject* tf_at(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("TransformFrame.tf_at()", kAt, 3);
    Pair p;
    // Zero is overwritten on every successful match, because timestamp_ns is among the three
    // required names.
    std::uint64_t t[1] = {0};
    if (!lookup_args(sig, kAt, args, nargs, kwnames, &p, t)) return nullptr;
    return with_tree(self, [&](auto& tr) { return transform_result(tr.tf_at(p.src, p.dst, t[0])); });
}

PyObject* tf_at_strict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("TransformFrame.tf_at_strict()", kAt, 3);
    Pair p;
    std::uint64_t t[1] = {0};
    if (!lookup_args(sig, kAt, args, nargs, kwnames, &p, t)) return nullptr;
    return with_tree(self, [&](auto& tr) { return transform_result(tr.tf_at_strict(p.src, p.dst, t[0])); });
}

PyObject* tf_at_with_tolerance(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("TransformFrame.tf_at_with_tolerance()", kTolerance, 3);
    Pair p;
    std::uint64_t t[2] = {0, 100'000'000};  // default tolerance: 100 ms
    if (!lookup_args(sig, kTolerance, args, nargs, kwnames, &p, t)) return nullptr;
    return with_tree(self, [&](auto& tr) { return transform_result(tr.tf_at_with_tolerance(p.src, p.dst, t[0], t[1])); });
}

// Ids are converted as u32, not as names. Unlike the other lookups, a failed tf_by_id returns None
// instead of raising.
PyObject* tf_by_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("TransformFrame.tf_by_id()", kPair, 2);
    PyObject* a[2];
    std::uint32_t src = 0, dst = 0;
    if (!match_args(sig, args, nargs, kwnames, a) || !arg(a[0], u32(), &src, "src") || !arg(a[1], u32(), &dst, "dst"))
        return nullptr;
    return with_tree(self, [&](auto& tr) -> PyObject* {
        auto t = tr.tf_by_id(src, dst);
        if (!t) Py_RETURN_NONE;
        return wrap_transform(*t);
    });
}

PyObject* can_transform(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("TransformFrame.can_transform()", kPair, 2);
    Pair p;
    if (!lookup_args(sig, kPair, args, nargs, kwnames, &p, nullptr)) return nullptr;
    return with_tree(self, [&](auto& tr) { return PyBool_FromLong(tr.can_transform(p.src, p.dst)); });
}

PyObject* can_transform_at(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("TransformFrame.can_transform_at()", kAt, 3);
    Pair p;
    std::uint64_t t[1] = {0};
    if (!lookup_args(sig, kAt, args, nargs, kwnames, &p, t)) return nullptr;
    return with_tree(self, [&](auto& tr) { return PyBool_FromLong(tr.can_transform_at(p.src, p.dst, t[0])); });
}

PyObject* can_transform_at_with_tolerance(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("TransformFrame.can_transform_at_with_tolerance()", kTolerance, 4);
    Pair p;
    // Both entries are overwritten on a successful match, because all four names are required
    // here, unlike tf_at_with_tolerance, which requires three and defaults the tolerance.
    std::uint64_t t[2] = {0, 0};
    if (!lookup_args(sig, kTolerance, args, nargs, kwnames, &p, t)) return nullptr;
    return with_tree(self, [&](auto& tr) {
        return PyBool_FromLong(tr.can_transform_at_with_tolerance(p.src, p.dst, t[0], t[1]));
    });
}

namespace {

// tf(src, dst) applied to three numbers; the translation is added for points.
template <FunctionName Fn, FunctionName Param, bool WithTranslation>
PyObject* apply(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"src", "dst", Param.text};
    static const ArgSpec sig(Fn.text, names, 3);
    PyObject* a[3];
    Pair p;
    // arg_f64_array is asked for exactly three values, so v is fully written whenever the match
    // succeeds.
    std::array<double, 3> v;
    if (!match_args(sig, args, nargs, kwnames, a) || !pair_args(a, &p) || !arg_f64_array(a[2], v.data(), 3, Param.text))
        return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    // Always the latest transform: these helpers have no timestamp parameter.
    auto t = tree(self).tf(p.src, p.dst);
    if (!t) return set_error(t.error());
    auto out = t->rotate(v);
    if (WithTranslation)
        for (int i = 0; i < 3; ++i) out[i] += t->translation[i];
    return list_from(out.data(), 3, Kind::F64);
}

}  // namespace

PyObject* transform_point(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return apply<"TransformFrame.transform_point()", "point", true>(self, args, nargs, kwnames);
}

PyObject* transform_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return apply<"TransformFrame.transform_vector()", "vector", false>(self, args, nargs, kwnames);
}

// One name is required, and max_age_sec defaults to 1.0 seconds.
PyObject* is_stale(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"name", "max_age_sec"};
    static const ArgSpec sig("TransformFrame.is_stale()", names, 1);
    PyObject* a[2];
    std::string name;
    double max_age = 1.0;
    if (!match_args(sig, args, nargs, kwnames, a) || !name_arg(a[0], &name, "name")) return nullptr;
    if (a[1] && !arg(a[1], f64(), &max_age, "max_age_sec")) return nullptr;
    // A NaN fails max_age >= 0.0, because every comparison with NaN is false, so NaN, negatives
    // and infinities all raise ValueError here.
    if (!(max_age >= 0.0) || std::isinf(max_age)) {
        PyErr_SetString(PyExc_ValueError, "max_age_sec must be a non-negative finite number");
        return nullptr;
    }
    // Toward zero, saturating.
    const double ns = max_age * 1e9;
    // The bound is 2^64. A double at or above it cannot be cast to uint64 with a defined result,
    // so it is clamped. For example, 1.5 seconds gives 1.5e9, which is cast to 1500000000 ns.
    const std::uint64_t max_age_ns = ns >= 18446744073709551616.0 ? UINT64_MAX : static_cast<std::uint64_t>(ns);
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    // An empty result here means only the clock failure. The stale flag itself is the inner value.
    auto stale = tree(self).is_stale_now(name, max_age_ns);
    if (!stale) return raise_internal("system clock before UNIX epoch");
    return PyBool_FromLong(*stale);
}

PyObject* time_since_last_update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"name"};
    static const ArgSpec sig("TransformFrame.time_since_last_update()", names, 1);
    PyObject* a[1];
    std::string name;
    if (!match_args(sig, args, nargs, kwnames, a) || !name_arg(a[0], &name, "name")) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    // There are two levels: the outer result fails only on the clock, and an empty inner value is
    // returned to Python as None.
    auto age = tree(self).time_since_last_update_now(name);
    if (!age) return raise_internal("system clock before UNIX epoch");
    if (!*age) Py_RETURN_NONE;
    // Nanoseconds become seconds. For example, 250000000 ns gives 0.25.
    return PyFloat_FromDouble(static_cast<double>(**age) / 1e9);
}

namespace {

// A timeout in seconds as whole nanoseconds (rounded to nearest). A value
// that is not a number of seconds a wait can last (NaN, negative, infinite,
// or beyond the longest duration of the monotonic clock, about 292 years)
// raises ValueError.
bool timeout_arg(PyObject* o, std::chrono::nanoseconds* out) {
    // An omitted timeout_sec keeps 5.0 seconds.
    double seconds = 5.0;
    if (o && !arg(o, f64(), &seconds, "timeout_sec")) return false;
    // Rounds to the nearest whole nanosecond, so 1.5e-9 s gives 2 ns. The comparisons are written
    // negated so that NaN fails them. The upper bound is INT64_MAX as a double, and the strict <
    // keeps the cast to int64 in range.
    const double ns = std::nearbyint(seconds * 1e9);
    if (!(ns >= 0.0) || !(ns < 9223372036854775807.0)) {
        PyErr_SetString(PyExc_ValueError,
                        "timeout_sec must be a non-negative finite number (at most 9223372036 seconds)");
        return false;
    }
    *out = std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
    return true;
}

}  // namespace

PyObject* wait_for_transform(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"src", "dst", "timeout_sec"};
    static const ArgSpec sig("TransformFrame.wait_for_transform()", names, 2);
    PyObject* a[3];
    Pair p;
    std::chrono::nanoseconds timeout{};
    if (!match_args(sig, args, nargs, kwnames, a) || !pair_args(a, &p) || !timeout_arg(a[2], &timeout))
        return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    // Taken while the interpreter lock is still held, before any release.
    const KeptBorrow kept(self, KeptBorrow::Kind::Shared);
    // The wait works on its own handle and the converted names only: no
    // Python object is touched while the interpreter lock is released.
    const tf::TransformFrame handle = tree(self);
    // On the main thread the wait runs the signal handlers between slices, so
    // Ctrl+C ends it with KeyboardInterrupt rather than at the timeout.
    const bool sliced = handles_signals();
    // This flag is written only by the keep_waiting callback and read after the lock is
    // reacquired.
    bool interrupted = false;
    // From here until reacquire_interpreter, the only interpreter access is run_signal_handlers,
    // which is given the released thread state.
    PyThreadState* released = release_interpreter();
    // Off the main thread keep_waiting stays empty, and the wait receives it as such.
    std::function<bool()> keep_waiting;
    if (sliced) {
        keep_waiting = [&] {
            interrupted = !run_signal_handlers(released);
            return !interrupted;
        };
    }
    // The wait uses the local handle and the converted strings, and kSignalSlice sets the slice
    // length between callback runs.
    TResult<tf::Transform> result = handle.wait_for_transform(p.src, p.dst, timeout, keep_waiting, kSignalSlice);
    reacquire_interpreter(released);
    // On interruption, the exception left by the signal handler stays set and the wait's result is
    // discarded.
    if (interrupted) return nullptr;
    return transform_result(std::move(result));
}

// The timeout is only converted to a float here and is not range-checked. It is checked by
// timeout_arg when the worker calls wait_for_transform, so a bad timeout appears as the Future's
// exception.
PyObject* wait_for_transform_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"src", "dst", "timeout_sec"};
    static const ArgSpec sig("TransformFrame.wait_for_transform_async()", names, 2);
    PyObject* a[3];
    Pair p;
    double timeout = 5.0;
    if (!match_args(sig, args, nargs, kwnames, a) || !pair_args(a, &p)) return nullptr;
    if (a[2] && !arg(a[2], f64(), &timeout, "timeout_sec")) return nullptr;
    nb::object second;
    {
        // The hold covers only the copy into a new box. It is released before the module import
        // and the executor calls.
        SharedBorrow borrow(self);
        if (!borrow) return nullptr;
        // A second object over the same tree runs the wait on the worker.
        second = nb::steal(box(kTransformFrame, tree(self)));
    }
    // A failed box leaves second invalid, so the error from box is returned here.
    if (!second.is_valid()) return nullptr;
    // The executor is Python code.
    nb::object futures = nb::steal(import_module("concurrent.futures"));
    if (!futures.is_valid()) return nullptr;
    // A new single-worker executor is created on every call.
    nb::object executor =
        nb::steal(call_python([&] { return PyObject_CallMethod(futures.ptr(), "ThreadPoolExecutor", "i", 1); }));
    if (!executor.is_valid()) return nullptr;
    // A bound method of the second object, so the worker thread runs the same sliced,
    // lock-releasing wait_for_transform as a direct call.
    nb::object wait = nb::steal(PyObject_GetAttrString(second.ptr(), "wait_for_transform"));
    nb::object src = nb::steal(str_result(p.src)), dst = nb::steal(str_result(p.dst));
    nb::object seconds = nb::steal(PyFloat_FromDouble(timeout));
    if (!wait.is_valid() || !src.is_valid() || !dst.is_valid() || !seconds.is_valid()) return nullptr;
    // submit returns the concurrent.futures.Future, which is passed to the caller as the result.
    return call_python([&] {
        return PyObject_CallMethod(executor.ptr(), "submit", "OOOO", wait.ptr(), src.ptr(), dst.ptr(), seconds.ptr());
    });
}

}  // namespace tavik::py::frame_methods
