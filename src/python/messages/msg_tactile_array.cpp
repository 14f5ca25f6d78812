// TactileArray: one reading of a grid of taxels (row-major forces) with its
// summary values. The object owns its force buffer; rows, cols and forces
// are assigned independently, so every taxel access is bounded by both the
// grid and the buffer.
#include <cstdint>
#include <vector>

#include "messages/tactile_array.hpp"
#include "python/kit/kit.hpp"
#include "python/kit/msg_method.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::TactileArray;

// A short accessor; each caller takes a borrow before using the reference.
TactileArray& value(PyObject* self) { return value_of<TactileArray>(self); }

// rows x cols zero forces, the product taken in 64 bits; what cannot be
// allocated raises MemoryError.
int finish(void* record, std::uint64_t) {
    auto& t = *static_cast<TactileArray*>(record);
    try {
        // The product is taken in 64 bits. For example, 65536 x 65536 does not wrap to an empty
        // buffer and instead fails to allocate. Any exception from assign is turned into
        // MemoryError.
        t.forces.assign(static_cast<std::size_t>(std::uint64_t{t.rows} * t.cols), 0.0f);
    } catch (const std::exception&) {
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

// The buffer index of taxel (row, col): -1 outside the grid; an index beyond
// the buffer raises the internal error (-2).
std::int64_t taxel_index(const TactileArray& t, std::uint32_t row, std::uint32_t col) {
    // This grid check comes first, so a taxel outside rows x cols counts as absent, not as an
    // error.
    if (row >= t.rows || col >= t.cols) return -1;
    // Row-major: on a 4x4 grid, taxel (1, 2) is at index 1 * 4 + 2 = 6.
    std::uint64_t index = std::uint64_t{row} * t.cols + col;
    // Needed because rows or cols can change without resizing forces. For example, cols raised
    // from 4 to 8 over a 16-entry buffer puts (3, 7) at index 31.
    if (!within_room(index, t.forces.size())) return -2;
    return static_cast<std::int64_t>(index);
}

bool taxel_args(PyObject* const* a, std::uint32_t* row, std::uint32_t* col) {
    return arg(a[0], u32(), row, "row") && arg(a[1], u32(), col, "col");
}

PyObject* get_force(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"row", "col"};
    static const ArgSpec sig("TactileArray.get_force()", names, 2);
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::uint32_t row = 0, col = 0;
    // Both indices are parsed before the borrow is taken, so a bad argument fails without touching
    // the object.
    if (!taxel_args(a, &row, &col)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const TactileArray& t = value(self);
    std::int64_t i = taxel_index(t, row, col);
    // For -2 the error is already set, so only nullptr is returned.
    if (i == -2) return nullptr;
    if (i < 0) Py_RETURN_NONE;
    return PyFloat_FromDouble(t.forces[static_cast<std::size_t>(i)]);
}

PyObject* set_force(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"row", "col", "force"};
    static const ArgSpec sig("TactileArray.set_force()", names, 3);
    PyObject* a[3];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::uint32_t row = 0, col = 0;
    float force = 0.0f;
    if (!taxel_args(a, &row, &col) || !arg(a[2], f32(), &force, "force")) return nullptr;
    ExclusiveBorrow borrow(self);
    if (!borrow) return nullptr;
    TactileArray& t = value(self);
    std::int64_t i = taxel_index(t, row, col);
    if (i == -2) return nullptr;
    // Writes outside the grid are silently dropped, matching the method doc.
    if (i >= 0) t.forces[static_cast<std::size_t>(i)] = force;
    Py_RETURN_NONE;
}

// ---- the growable force list ----------------------------------------------------------
PyObject* get_forces(PyObject* self, void*) {
    // Returns the forces as a new Python list; later changes to the list do not reach the object.
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const TactileArray& t = value(self);
    return list_from(t.forces.data(), t.forces.size(), Kind::F32);
}

// Replaces the whole list, whatever its length; rows and cols stay.
int set_forces(PyObject* self, PyObject* v, void*) {
    // Deleting the attribute is refused.
    if (!v) return refuse_delete();
    std::vector<float> forces;
    // Conversion goes into a temporary before the borrow. A failure leaves the old forces
    // untouched.
    if (!to_vector(v, Kind::F32, forces)) {
        add_param_note("v");
        return -1;
    }
    ExclusiveBorrow borrow(self);
    if (!borrow) return -1;
    // The swap installs the new buffer, and the old one is freed along with the local vector.
    value(self).forces.swap(forces);
    return 0;
}

// ---- the small fixed vectors: read as lists, written with exactly N numbers -----------
template <std::size_t N, float (TactileArray::*Member)[N]>
PyObject* get_fixed(PyObject* self, void*) {
    // Builds a new list of the N floats of the chosen member array.
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    return list_from(value(self).*Member, N, Kind::F32);
}

// Only a sequence of exactly N floats is accepted, and the array is written only after every check
// has passed.
template <std::size_t N, float (TactileArray::*Member)[N]>
int set_fixed(PyObject* self, PyObject* v, void*) {
    if (!v) return refuse_delete();
    const Conv conv = array(Kind::F32, N);
    Staged staged;
    // Converts into a staging area first, so a bad element leaves the stored array unchanged.
    if (!stage(v, conv, staged)) {
        add_param_note("v");
        return -1;
    }
    // For example, total_force = [1, 2] is rejected with ValueError, because total_force needs 3
    // values.
    if (staged.count != N) {
        PyErr_Format(PyExc_ValueError, "expected a sequence of length %zu (got %zu)", N, staged.count);
        add_param_note("v");
        return -1;
    }
    ExclusiveBorrow borrow(self);
    if (!borrow) return -1;
    // Written under the exclusive borrow, once the length has been confirmed.
    commit(staged, conv, value(self).*Member);
    return 0;
}

// Zero rows and cols, so finish makes an empty force buffer.
const TactileArray kDefaults{};

// Only the grid size is a constructor keyword; the forces and vectors are set afterwards.
const Param kParams[] = {
    {"rows", u32(), offsetof(TactileArray, rows)},
    {"cols", u32(), offsetof(TactileArray, cols)},
};

const Field kFields[] = {
    {"rows", u32(), offsetof(TactileArray, rows), Access::ReadWrite, "v", "Number of taxel rows"},
    {"cols", u32(), offsetof(TactileArray, cols), Access::ReadWrite, "v", "Number of taxel columns"},
    {"in_contact", boolean(), offsetof(TactileArray, in_contact), Access::ReadWrite, "v",
     "Whether the sensor is in contact"},
    {"timestamp_ns", u64(), offsetof(TactileArray, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

// The list-valued members live here rather than in kFields. forces can take any length, while the
// fixed vectors take exactly 3 or 2 values.
const PyGetSetDef kGetSet[] = {
    {"forces", get_forces, set_forces, "Force per taxel, row after row", nullptr},
    {"total_force", get_fixed<3, &TactileArray::total_force>, set_fixed<3, &TactileArray::total_force>,
     "Resultant force [x, y, z]", nullptr},
    {"center_of_pressure", get_fixed<2, &TactileArray::center_of_pressure>,
     set_fixed<2, &TactileArray::center_of_pressure>, "Centre of pressure [x, y]", nullptr},
    {"physical_size", get_fixed<2, &TactileArray::physical_size>, set_fixed<2, &TactileArray::physical_size>,
     "Physical size of the sensor surface [x, y]", nullptr},
};

// The three components of total_force are addressed one float apart, to fill the three force
// placeholders of the template.
const ReprArg kRepr[] = {
    {offsetof(TactileArray, rows), u32()},
    {offsetof(TactileArray, cols), u32()},
    {offsetof(TactileArray, in_contact), boolean()},
    {offsetof(TactileArray, total_force), f32()},
    {offsetof(TactileArray, total_force) + sizeof(float), f32()},
    {offsetof(TactileArray, total_force) + 2 * sizeof(float), f32()},
};

const PyMethodDef kMethods[] = {
    method("get_force", get_force,
           "get_force($self, row, col)\n--\n\nForce of taxel (row, col), or None outside the grid."),
    method("set_force", set_force,
           "set_force($self, row, col, force)\n--\n\nStore the force of taxel (row, col); ignored outside the grid."),
};

}  // namespace

// Binds layout, defaults, buffer-sizing finish, scalar fields, list properties, repr and the taxel
// methods on the "tactile_array" topic.
const MsgClass PyTactileArray{
    .record = record_info<TactileArray>(),
    .doc = "TactileArray(rows=0, cols=0)\n--\n\n"
           "Tactile sensor array reading for contact-rich manipulation\n\n"
           "Args:\n"
           "    rows: Number of taxel rows (default 0)\n"
           "    cols: Number of taxel columns (default 0)\n\n"
           "Example:\n"
           "    arr = TactileArray(rows=4, cols=4)\n"
           "    arr.set_force(1, 2, 3.5)\n"
           "    arr.get_force(1, 2)  # 3.5",
    .topic_name = "tactile_array",
    .defaults = &kDefaults,
    .params = kParams,
    .finish = finish,
    .fields = kFields,
    .repr_template = "TactileArray({}x{}, contact={}, force=[{:.2},{:.2},{:.2}])",
    .repr_args = kRepr,
    .methods = kMethods,
    .getset = kGetSet,
};

}  // namespace tavik::py
