// Registration of the message classes, and the lookups of msg_api.hpp.
#include <array>
#include <cstring>

#include "python/kit/kit.hpp"
#include "python/messages/msg_api.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

struct Entry {
    msg::MessageId id;
    const MsgClass* cls;  // null while the class is not bound
};

const Entry kClasses[] = {
#define TAVIK_X(Name, Impl) {msg::MessageId::Name, &Impl},
    TAVIK_PY_MESSAGE_CLASSES(TAVIK_X)
#undef TAVIK_X
};

constexpr msg::MessageId kListed[] = {
#define TAVIK_X(Name, Impl) msg::MessageId::Name,
    TAVIK_PY_MESSAGE_CLASSES(TAVIK_X)
#undef TAVIK_X
};

constexpr bool follows_catalogue_order() {
    if (std::size(kListed) != msg::kPythonClassCount) return false;
    for (std::size_t i = 0; i < std::size(kListed); ++i) {
        if (kListed[i] != msg::kPythonRegistrationOrder[i]) return false;
    }
    return true;
}
static_assert(follows_catalogue_order(), "message classes must be listed in registration order");

// Class by catalogue id.
const std::array<const MsgClass*, msg::kMessageTypeCount> g_by_id = [] {
    std::array<const MsgClass*, msg::kMessageTypeCount> out{};
    for (const Entry& e : kClasses) out[static_cast<std::size_t>(e.id)] = e.cls;
    return out;
}();

}  // namespace

const MsgClass* message_class(msg::MessageId id) { return g_by_id[static_cast<std::size_t>(id)]; }

const MsgClass* message_class_for_kind(std::uint8_t kind) {
    auto id = msg::message_of_topic_kind(kind);
    return id ? message_class(*id) : nullptr;
}

bool copy_record(PyObject* obj, const MsgClass& cls, void* out) {
    if (!is_instance(obj, cls)) return not_an_instance(obj, cls.name());
    SharedBorrow borrow(obj);
    if (!borrow) return false;
    return copy_value(cls, out, record_of(obj));
}

// Every bound class, in registration order, into the module and its
// `__all__`; the first failure ends the registration.
void register_message_classes(nb::module_& m) {
    for (const Entry& e : kClasses) {
        if (!e.cls) continue;
        PyTypeObject* type = class_type(*e.cls);
        if (!type) throw nb::python_error();
        export_name(m, e.cls->name(), reinterpret_cast<PyObject*>(type));
    }
}

}  // namespace tavik::py
