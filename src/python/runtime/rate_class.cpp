// Rate: a drift-compensated rate limiter for loops that Python code runs on
// its own threads. sleep() releases the interpreter lock while it waits and
// holds the object's exclusive borrow meanwhile, so a call on the same object
// from another thread fails at once instead of waiting; a fork() child made
// meanwhile by another thread may use the object (KeptBorrow).
#include <fmt/format.h>

#include <cmath>

#include "core/format.hpp"
#include "core/rate.hpp"
#include "python/kit/kit.hpp"
#include "python/kit/thread_end.hpp"
#include "python/runtime/scheduler.hpp"

namespace tavik::py {
namespace {

// The longest period a Rate waits: its nanoseconds fit a duration (about
// 292 years), with room for the rounding to the nearest nanosecond.
constexpr double kLongestPeriodS = 9.2e9;

PyObject* construct(PyObject*, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    static const char* const names[] = {"hz"};
    static const ArgSpec sig("Rate.__new__()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, static_cast<Py_ssize_t>(nargsf), kwnames, a)) return nullptr;
    double hz = 0.0;
    if (!arg(a[0], f64(), &hz, "hz")) return nullptr;
    if (!(std::isfinite(hz) && hz > 0.0)) {
        raise_text(PyExc_ValueError,
                   fmt::format("Rate: frequency must be positive and finite (got {})", display_float(hz)));
        return nullptr;
    }
    // As the core reckons the period in nanoseconds.
    if (!(1.0 / hz * 1e9 < kLongestPeriodS * 1e9)) {
        raise_text(PyExc_ValueError,
                   fmt::format("Rate: frequency too low (got {}): its period must be at most {} seconds (about 291 "
                               "years), a frequency of at least about 0.000000000109 Hz",
                               display_float(hz), display_float(kLongestPeriodS)));
        return nullptr;
    }
    return box(kRate, Rate(hz));
}

PyObject* sleep(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Rate.sleep()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    ExclusiveBorrow borrow(self);
    if (!borrow) return nullptr;
    // A fork() child of another thread may use the object meanwhile.
    const KeptBorrow kept(self, KeptBorrow::Kind::Exclusive);
    Rate& r = unbox<Rate>(self);
    PyThreadState* saved = release_interpreter();
    r.sleep();
    reacquire_interpreter(saved);
    Py_RETURN_NONE;
}

void reset(Rate& r) { r.reset(); }
PyObject* actual_hz(const Rate& r) { return PyFloat_FromDouble(r.actual_hz()); }
PyObject* target_hz(const Rate& r) { return PyFloat_FromDouble(r.target_hz()); }
PyObject* period(const Rate& r) { return PyFloat_FromDouble(r.period()); }
PyObject* is_late(const Rate& r) { return bool_result(r.is_late()); }

// One decimal, as "{:.1}" writes it (0.25 is 0.2, an infinite rate inf).
PyObject* repr(const Rate& r) {
    return str_result(
        fmt::format("Rate(target={}Hz, actual={}Hz)", fixed_float(r.target_hz(), 1), fixed_float(r.actual_hz(), 1)));
}

const PyMethodDef kMethods[] = {
    method("sleep", sleep,
           "sleep($self)\n--\n\nSleep for the remainder of the current period.\n\nIf work took longer than the "
           "period, sleep is skipped and the next\ncycle catches up (drift compensation).\n\nReleases the GIL for "
           "the duration of the sleep."),
    method("actual_hz", value_reader<"Rate.actual_hz()", Rate, actual_hz>,
           "actual_hz($self)\n--\n\nActual achieved frequency in Hz (exponentially smoothed)."),
    method("target_hz", value_reader<"Rate.target_hz()", Rate, target_hz>,
           "target_hz($self)\n--\n\nTarget frequency in Hz."),
    method("period", value_reader<"Rate.period()", Rate, period>, "period($self)\n--\n\nTarget period in seconds."),
    method("reset", value_writer<"Rate.reset()", Rate, reset>,
           "reset($self)\n--\n\nReset cycle start to now (use after a long pause)."),
    method("is_late", value_reader<"Rate.is_late()", Rate, is_late>,
           "is_late($self)\n--\n\nWhether the current cycle has exceeded the target period."),
};

const PyType_Slot kSlots[] = {{Py_tp_repr, reinterpret_cast<void*>(value_slot<Rate, repr>)}};

}  // namespace

const ValueClass kRate = value_class<Rate>(
    "Rate",
    "Rate(hz)\n--\n\nDrift-compensated rate limiter for background threads.\n\n"
    "Unlike a plain ``time.sleep(1/hz)``, a Rate compensates for execution time\n"
    "drift to keep the target frequency accurate over many iterations.\n\n"
    "Example:\n    rate = tavik.Rate(30)\n    while running:\n        do_work()\n        rate.sleep()\n"
    "    print(rate.actual_hz())\n\n"
    "``sleep()`` blocks the calling thread but releases the GIL for the duration\n"
    "of the sleep, so other Python threads keep running.\n\n"
    "``hz`` is at least about 0.000000000109: a period is at most 9200000000\n"
    "seconds (about 291 years).",
    construct, kMethods, {}, kSlots);

}  // namespace tavik::py
