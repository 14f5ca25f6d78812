// OccupancyGrid: a row-major grid of occupancy cells (-1 unknown, 0 to 100
// percent) placed in the world by its resolution and origin. The object owns
// its cells; `data` can be replaced with any length, so every cell access is
// bounded by the grid and by the cells held.
#include <vector>

#include "messages/occupancy_grid.hpp"
#include "messages/stamp.hpp"
#include "python/kit/msg_method.hpp"
#include "python/messages/grid_cells.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::OccupancyGrid;
using msg::Pose2D;

OccupancyGrid& value(PyObject* self) { return value_of<OccupancyGrid>(self); }

constexpr std::int8_t kFreeBelow = 50;  // 0 to 49 free, 50 and more occupied

// width x height unknown cells at the stamped origin, the grid stamped now;
// what cannot be allocated raises MemoryError.
int finish(void* record, std::uint64_t) {
    auto& g = *static_cast<OccupancyGrid*>(record);
    try {
        Pose2D origin{};
        origin.timestamp_ns = msg::stamp_now();
        g = OccupancyGrid::create(g.width, g.height, g.resolution, origin);
    } catch (const std::exception&) {
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

bool cell_args(PyObject* const* a, std::uint32_t* gx, std::uint32_t* gy) {
    return arg(a[0], u32(), gx, "grid_x") && arg(a[1], u32(), gy, "grid_y");
}

bool point_args(PyObject* const* a, double* x, double* y) {
    return arg(a[0], f64(), x, "x") && arg(a[1], f64(), y, "y");
}

const char* const kCell[] = {"grid_x", "grid_y"};
const char* const kPoint[] = {"x", "y"};

// A method reading the grid at cell (grid_x, grid_y); the arguments convert
// before the borrow is taken.
template <FunctionName Fn, PyObject* (*Body)(const OccupancyGrid&, std::uint32_t gx, std::uint32_t gy)>
PyObject* cell_reader(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig(Fn.text, kCell, 2);
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::uint32_t gx = 0, gy = 0;
    if (!cell_args(a, &gx, &gy)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    return Body(value(self), gx, gy);
}

// A method reading the grid at world point (x, y); the arguments convert
// before the borrow is taken.
template <FunctionName Fn, PyObject* (*Body)(const OccupancyGrid&, double x, double y)>
PyObject* point_reader(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig(Fn.text, kPoint, 2);
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    double x = 0.0, y = 0.0;
    if (!point_args(a, &x, &y)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    return Body(value(self), x, y);
}

PyObject* occupancy(const OccupancyGrid& g, std::uint32_t gx, std::uint32_t gy) {
    auto index = grid::stored_cell(g, gx, gy);
    if (!index) Py_RETURN_NONE;
    return PyLong_FromLong(g.data[*index]);
}

// Negative values store -1 (unknown), values above 100 store 100.
PyObject* set_occupancy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"grid_x", "grid_y", "value"};
    static const ArgSpec sig("OccupancyGrid.set_occupancy()", names, 3);
    PyObject* a[3];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::uint32_t gx = 0, gy = 0;
    std::int8_t v = 0;
    if (!cell_args(a, &gx, &gy) || !arg(a[2], i8(), &v, "value")) return nullptr;
    ExclusiveBorrow borrow(self);
    if (!borrow) return nullptr;
    OccupancyGrid& g = value(self);
    auto index = grid::stored_cell(g, gx, gy);
    if (!index) Py_RETURN_FALSE;
    g.data[*index] = v < 0 ? OccupancyGrid::kUnknown : v > 100 ? std::int8_t{100} : v;
    Py_RETURN_TRUE;
}

// The cell value at a world point, when the point lies on a cell held.
std::optional<std::int8_t> cell_at(const OccupancyGrid& g, double x, double y) {
    auto cell = grid::world_to_cell(g, x, y);
    if (!cell || cell->index >= g.data.size()) return std::nullopt;
    return g.data[cell->index];
}

// Whether the cell at a world point is known and free (or occupied).
template <bool Free>
PyObject* cell_test(const OccupancyGrid& g, double x, double y) {
    auto v = cell_at(g, x, y);
    if (!v || *v < 0) Py_RETURN_FALSE;
    return PyBool_FromLong(Free ? *v < kFreeBelow : *v >= kFreeBelow);
}

PyObject* world_to_grid(const OccupancyGrid& g, double x, double y) {
    auto cell = grid::world_to_cell(g, x, y);
    if (!cell) Py_RETURN_NONE;
    return Py_BuildValue("(II)", cell->x, cell->y);
}

// The centre of a cell of the grid.
PyObject* grid_to_world(const OccupancyGrid& g, std::uint32_t gx, std::uint32_t gy) {
    if (gx >= g.width || gy >= g.height) Py_RETURN_NONE;
    double r = g.resolution;
    return Py_BuildValue("(dd)", g.origin.x + (gx + 0.5) * r, g.origin.y + (gy + 0.5) * r);
}

// ---- the cells ------------------------------------------------------------------------
PyObject* get_data(PyObject* self, void*) {
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const OccupancyGrid& g = value(self);
    return list_from(g.data.data(), g.data.size(), Kind::I8);
}

// Replaces the cells as given: no length check against width x height.
int set_data(PyObject* self, PyObject* v, void*) {
    if (!v) return refuse_delete();
    std::vector<std::int8_t> cells;
    if (!to_vector(v, Kind::I8, cells)) {
        add_param_note("v");
        return -1;
    }
    ExclusiveBorrow borrow(self);
    if (!borrow) return -1;
    value(self).data.swap(cells);
    return 0;
}

const OccupancyGrid kDefaults = [] {
    OccupancyGrid g{};
    g.resolution = 0.05f;
    return g;
}();

const Param kParams[] = {
    {"width", u32(), offsetof(OccupancyGrid, width)},
    {"height", u32(), offsetof(OccupancyGrid, height)},
    {"resolution", f32(), offsetof(OccupancyGrid, resolution)},
};

const Field kFields[] = {
    {"width", u32(), offsetof(OccupancyGrid, width), Access::ReadOnly, "v", "Cells per row"},
    {"height", u32(), offsetof(OccupancyGrid, height), Access::ReadOnly, "v", "Number of rows"},
    {"resolution", f32(), offsetof(OccupancyGrid, resolution), Access::ReadWrite, "v", "Metres per cell edge"},
    {"origin", nested(PyPose2D), offsetof(OccupancyGrid, origin), Access::ReadWrite, "v",
     "World pose of the grid's corner (a copy)"},
    {"timestamp_ns", u64(), offsetof(OccupancyGrid, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

const PyGetSetDef kGetSet[] = {
    {"data", get_data, set_data, "Cells row after row: -1 unknown, 0 to 100 occupancy percent", nullptr},
};

const ReprArg kRepr[] = {
    {offsetof(OccupancyGrid, width), u32()},
    {offsetof(OccupancyGrid, height), u32()},
    {offsetof(OccupancyGrid, resolution), f32()},
};

const PyMethodDef kMethods[] = {
    method("occupancy", cell_reader<"OccupancyGrid.occupancy()", occupancy>,
           "occupancy($self, grid_x, grid_y)\n--\n\nCell value, or None outside the grid."),
    method("set_occupancy", set_occupancy,
           "set_occupancy($self, grid_x, grid_y, value)\n--\n\n"
           "Store a cell value (negative as -1, above 100 as 100); False outside the grid."),
    method("is_free", point_reader<"OccupancyGrid.is_free()", cell_test<true>>,
           "is_free($self, x, y)\n--\n\nWhether the cell at a world point is free (0 to 49)."),
    method("is_occupied", point_reader<"OccupancyGrid.is_occupied()", cell_test<false>>,
           "is_occupied($self, x, y)\n--\n\nWhether the cell at a world point is occupied (50 or more)."),
    method("world_to_grid", point_reader<"OccupancyGrid.world_to_grid()", world_to_grid>,
           "world_to_grid($self, x, y)\n--\n\nCell (grid_x, grid_y) of a world point, or None outside the grid."),
    method("grid_to_world", cell_reader<"OccupancyGrid.grid_to_world()", grid_to_world>,
           "grid_to_world($self, grid_x, grid_y)\n--\n\nWorld point of a cell's centre, or None outside the grid."),
};

}  // namespace

const MsgClass PyOccupancyGrid{
    .record = record_info<OccupancyGrid>(),
    .doc = "OccupancyGrid(width=0, height=0, resolution=0.05)\n--\n\n",
    .topic_name = "occupancy_grid",
    .defaults = &kDefaults,
    .params = kParams,
    .finish = finish,
    .fields = kFields,
    .repr_template = "OccupancyGrid({}x{}, res={:.3}m)",
    .repr_args = kRepr,
    .methods = kMethods,
    .getset = kGetSet,
};

}  // namespace tavik::py
