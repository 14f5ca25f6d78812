// ContactInfo: a detected contact (state code, force, stiffness, damping,
// confidence) and how long it has lasted.
#include "messages/force.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::ContactInfo;

// State codes 1, 2 and 4 are states of contact.
PyObject* is_in_contact(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("ContactInfo.is_in_contact()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    // The state is read under a shared borrow; if the borrow cannot be taken, the call returns
    // null.
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    std::uint8_t s = value_of<ContactInfo>(self).state;
    // Example: state 2 gives True, while state 3 or state 0 gives False.
    return PyBool_FromLong(s == 1 || s == 2 || s == 4);
}

// Seconds from the contact's start to the message's time stamp: 0.0 when no
// start is recorded, and also when the start lies after the time stamp (a
// received value; the unsigned difference would wrap).
PyObject* contact_duration_seconds(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("ContactInfo.contact_duration_seconds()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const ContactInfo& c = value_of<ContactInfo>(self);
    // Example: start 1000000000 and stamp 3500000000 give 2.5 seconds. Start 4000000000 with stamp
    // 3500000000 gives 0.0 instead of a wrapped difference of about 1.8e10 seconds.
    if (c.contact_start_time == 0 || c.contact_start_time > c.timestamp_ns) return PyFloat_FromDouble(0.0);
    // The subtraction is done on integers and only the difference is converted to double, so large
    // stamps with a small gap keep full precision.
    return PyFloat_FromDouble(static_cast<double>(c.timestamp_ns - c.contact_start_time) / 1e9);
}

// The contact normal defaults to +z, that is (0, 0, 1). Neither a parameter nor a property sets
// it, so objects built from Python keep this normal.
const ContactInfo kDefaults = [] {
    ContactInfo c{};
    c.contact_normal.z = 1.0;
    return c;
}();

// Only four constructor parameters. stiffness and damping start at their defaults and can be set
// later through their properties. contact_start_time is neither a parameter nor a property here,
// so from Python it stays 0 and contact_duration_seconds returns 0.0.
const Param kParams[] = {
    {"state", u8(), offsetof(ContactInfo, state)},
    {"contact_force", f64(), offsetof(ContactInfo, contact_force)},
    {"confidence", f32(), offsetof(ContactInfo, confidence)},
    {"timestamp_ns", u64(), offsetof(ContactInfo, timestamp_ns)},
};

const Field kFields[] = {
    {"state", u8(), offsetof(ContactInfo, state), Access::ReadWrite, "v", "Contact state code"},
    {"contact_force", f64(), offsetof(ContactInfo, contact_force), Access::ReadWrite, "v", "Contact force in N"},
    {"confidence", f32(), offsetof(ContactInfo, confidence), Access::ReadWrite, "v", "Detection confidence"},
    {"stiffness", f64(), offsetof(ContactInfo, stiffness), Access::ReadWrite, "v", "Contact stiffness"},
    {"damping", f64(), offsetof(ContactInfo, damping), Access::ReadWrite, "v", "Contact damping"},
    {"timestamp_ns", u64(), offsetof(ContactInfo, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

// Fills the three placeholders of repr_template: the state, the force to three significant digits
// and the confidence to two.
const ReprArg kRepr[] = {
    {offsetof(ContactInfo, state), u8()},
    {offsetof(ContactInfo, contact_force), f64()},
    {offsetof(ContactInfo, confidence), f32()},
};

const PyMethodDef kMethods[] = {
    method("is_in_contact", is_in_contact, "is_in_contact($self)\n--\n\nWhether the state is one of contact."),
    method("contact_duration_seconds", contact_duration_seconds,
           "contact_duration_seconds($self)\n--\n\nDuration of current contact in seconds."),
};

}  // namespace

// No finish hook, so timestamp_ns keeps the value passed, 0 by default, and is never read from the
// clock.
const MsgClass PyContactInfo{
    .record = record_info<ContactInfo>(),
    .doc = "ContactInfo(state=0, contact_force=0.0, confidence=0.0, timestamp_ns=0)\n--\n\n"
           "Contact detection information\n\n"
           "Attributes:\n"
           "    state: Contact state code (1, 2 and 4 are in contact)\n"
           "    contact_force: Contact force in N\n"
           "    confidence: Detection confidence\n"
           "    stiffness, damping: Estimated contact stiffness and damping\n"
           "    timestamp_ns: Timestamp in nanoseconds since the UNIX epoch",
    .topic_name = "contact",
    .defaults = &kDefaults,
    .params = kParams,
    .fields = kFields,
    .repr_template = "ContactInfo(state={}, force={:.3}N, confidence={:.2})",
    .repr_args = kRepr,
    .methods = kMethods,
};

}  // namespace tavik::py
