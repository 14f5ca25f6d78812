#include "python/kit/rate_arg.hpp"

#include <fmt/format.h>

#include "core/format.hpp"
#include "python/kit/kit.hpp"
#include "python/kit/msg_class.hpp"
#include "python/kit/msg_convert.hpp"

namespace tavik::py {

bool check_rate_hz(double hz, const char* param) {
    if (hz >= kMinRateHz && hz <= kMaxRateHz) return true;
    raise_text(PyExc_ValueError, fmt::format("rate must be greater than 0 (at least {} Hz) and at most {} Hz (got {})",
                                                  short_float(kMinRateHz), short_float(kMaxRateHz), short_float(hz))
                                          );
    add_param_note(param);
    return false;
}

bool arg_rate_hz(PyObject* o, double* out, const char* param) {
    return arg(o, f64(), out, param) && check_rate_hz(*out, param);
}

}  // namespace tavik::py
