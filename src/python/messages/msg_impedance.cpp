// ImpedanceParameters: stiffness, damping, inertia and force limits of an
// impedance controller, six axes each (x, y, z, then rotation about them).
#include <cstring>

#include "messages/force.hpp"
#include "messages/stamp.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::ImpedanceParameters;

using Axes = double[6];

// Entries 0 to 2 take `linear`, 3 to 5 `angular`.
void fill(Axes& a, double linear, double angular) {
    // Example: fill(a, 1.0, 0.1) gives {1, 1, 1, 0.1, 0.1, 0.1}.
    for (int i = 0; i < 6; ++i) a[i] = i < 3 ? linear : angular;
}

// A preset, disabled, stamped now.
ImpedanceParameters preset(double k, double kr, double d, double dr) {
    // Value-initialising zeroes every field, which is what leaves `enabled` off. Inertia (1.0 and
    // 0.1) and force limits (50.0 and 5.0) are the same in all three presets; only stiffness and
    // damping vary.
    ImpedanceParameters p{};
    fill(p.stiffness, k, kr);
    fill(p.damping, d, dr);
    fill(p.inertia, 1.0, 0.1);
    fill(p.force_limits, 50.0, 5.0);
    p.timestamp_ns = msg::stamp_now();
    return p;
}

// The preset each newly constructed object receives through finish: stiffness 1000 linear and 100
// angular, damping 50 and 5.
ImpedanceParameters default_preset() { return preset(1000.0, 100.0, 50.0, 5.0); }

// Runs after construction and overwrites the whole record, so the all-zero kDefaults never
// survives. A new object therefore holds the default preset, disabled, and stamped at creation.
// The integer argument is not used.
int finish(void* record, std::uint64_t) {
    *static_cast<ImpedanceParameters*>(record) = default_preset();
    return 0;
}

PyObject* stiff(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("ImpedanceParameters.stiff()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    // Returns a new object, disabled like every preset, so enable() must still be called on it.
    return wrap(PyImpedanceParameters, preset(5000.0, 500.0, 100.0, 10.0));
}

PyObject* compliant(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("ImpedanceParameters.compliant()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    return wrap(PyImpedanceParameters, preset(100.0, 10.0, 20.0, 2.0));
}

// Sets the flag and moves the time stamp to now, even when the flag is unchanged.
PyObject* set_enabled(PyObject* self, const ArgSpec& sig, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, std::uint8_t on) {
    // Arguments are matched before the object is taken for writing. A failed match or borrow
    // returns null before the flag or stamp is touched.
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    ExclusiveBorrow borrow(self);
    if (!borrow) return nullptr;
    ImpedanceParameters& p = value_of<ImpedanceParameters>(self);
    p.enabled = on;
    p.timestamp_ns = msg::stamp_now();
    Py_RETURN_NONE;
}

PyObject* enable(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("ImpedanceParameters.enable()");
    return set_enabled(self, sig, args, nargs, kwnames, 1);
}

PyObject* disable(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("ImpedanceParameters.disable()");
    return set_enabled(self, sig, args, nargs, kwnames, 0);
}

// The six-entry arrays: read as a new list; written from a sequence of
// exactly six numbers, any other length being ignored.
template <Axes ImpedanceParameters::*Member>
PyObject* get_axes(PyObject* self, void*) {
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    // Mutating the returned list does not reach the record; only assigning the attribute writes.
    return list_from(value_of<ImpedanceParameters>(self).*Member, 6, Kind::F64);
}

template <Axes ImpedanceParameters::*Member>
int set_axes(PyObject* self, PyObject* value, void*) {
    // A null value means `del`, which is refused.
    if (!value) return refuse_delete();
    const Conv conv = array(Kind::F64, 6);
    Staged staged;
    // Conversion runs before the object is borrowed. A bad element, such as a str in the sequence,
    // fails with the note for "v" and leaves all six entries as they were.
    if (!stage(value, conv, staged)) {
        add_param_note("v");
        return -1;
    }
    // Example: a five-element list converts, but this line returns 0, so the assignment reports
    // success and nothing is written.
    if (staged.count != 6) return 0;
    ExclusiveBorrow borrow(self);
    if (!borrow) return -1;
    commit(staged, conv, value_of<ImpedanceParameters>(self).*Member);
    return 0;
}

// All zero; finish replaces it on construction.
const ImpedanceParameters kDefaults{};

// Only the flag and the stamp are plain attributes; the four arrays go through kGetSet.
const Field kFields[] = {
    {"enabled", boolean(), offsetof(ImpedanceParameters, enabled), Access::ReadWrite, "v",
     "Impedance control on"},
    {"timestamp_ns", u64(), offsetof(ImpedanceParameters, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

const PyGetSetDef kGetSet[] = {
    {"stiffness", get_axes<&ImpedanceParameters::stiffness>, set_axes<&ImpedanceParameters::stiffness>,
     "Stiffness per axis", nullptr},
    {"damping", get_axes<&ImpedanceParameters::damping>, set_axes<&ImpedanceParameters::damping>,
     "Damping per axis", nullptr},
    {"inertia", get_axes<&ImpedanceParameters::inertia>, set_axes<&ImpedanceParameters::inertia>,
     "Inertia per axis", nullptr},
    {"force_limits", get_axes<&ImpedanceParameters::force_limits>, set_axes<&ImpedanceParameters::force_limits>,
     "Force limit per axis", nullptr},
};

// Feeds the single placeholder of repr_template, so repr shows only whether control is on.
const ReprArg kRepr[] = {
    {offsetof(ImpedanceParameters, enabled), boolean()},
};

const PyMethodDef kMethods[] = {
    static_method("stiff", stiff, "stiff()\n--\n\nA stiff preset."),
    static_method("compliant", compliant, "compliant()\n--\n\nA compliant preset."),
    method("enable", enable, "enable($self)\n--\n\nEnable impedance control."),
    method("disable", disable, "disable($self)\n--\n\nDisable impedance control."),
};

}  // namespace

const MsgClass PyImpedanceParameters{
    .record = record_info<ImpedanceParameters>(),
    .doc = "ImpedanceParameters()\n--\n\n",
    .topic_name = "impedance_parameters",
    .defaults = &kDefaults,
    .finish = finish,
    .fields = kFields,
    .repr_template = "ImpedanceParameters(enabled={})",
    .repr_args = kRepr,
    .methods = kMethods,
    .getset = kGetSet,
};

}  // namespace tavik::py
