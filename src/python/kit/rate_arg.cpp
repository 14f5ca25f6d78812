/*
 * Checks node rates against the one range from kMinRateHz to kMaxRateHz and words the refusals.
 * arg_rate_hz and arg_new_node_rate_hz both convert the argument as a float first; they differ
 * only in the exception class and the leading words of a refusal.
 */
#include "python/kit/rate_arg.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string>

#include "core/format.hpp"
#include "python/kit/kit.hpp"
#include "python/kit/msg_class.hpp"
#include "python/kit/msg_convert.hpp"

namespace tavik::py {

namespace {

std::string range_text(double hz) {
    return fmt::format("rate must be greater than 0 (at least {} Hz) and at most {} Hz (got {})",
                       short_float(kMinRateHz), short_float(kMaxRateHz), short_float(hz));
}

}  // namespace

bool check_rate_hz(double hz, const char* param) {
    // NaN fails both comparisons and so reaches the refusals, as do 0.0 and 2e4.
    if (hz >= kMinRateHz && hz <= kMaxRateHz) return true;
    // A value that is no frequency at all is refused first for being none.
    if (!(hz > 0.0) || std::isinf(hz))
        return arg_refused(param,
                           fmt::format("frequency must be finite and positive (got {}): {}", short_float(hz),
                                       range_text(hz)));
    // Positive and finite but out of range, e.g. 5e-10 or 20000: only the range text.
    return arg_refused(param, range_text(hz));
}

bool arg_rate_hz(PyObject* o, double* out, const char* param) {
    return arg(o, f64(), out, param) && check_rate_hz(*out, param);
}

bool arg_new_node_rate_hz(PyObject* o, double* out, const char* param) {
    if (!arg(o, f64(), out, param)) return false;
    // Checked here rather than through check_rate_hz so that the refusal is a RuntimeError.
    if (*out >= kMinRateHz && *out <= kMaxRateHz) return true;
    return arg_refused(param, fmt::format("Rate must be between 0 and 10000 Hz: {}", range_text(*out)),
                       PyExc_RuntimeError);
}

}  // namespace tavik::py
