// CostMap: a copy of an occupancy grid with one traversal cost per cell,
// inflated around obstacles. The object owns the grid and the costs.
#include "messages/cost_map.hpp"
#include "messages/stamp.hpp"
#include "python/messages/grid_cells.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::CostMap;
using msg::OccupancyGrid;

// Inflation radius in metres, used when the constructor gets no inflation_radius.
constexpr float kDefaultRadius = 0.55f;

CostMap& value(PyObject* self) { return value_of<CostMap>(self); }

// Builds the map over the grid given (a copy), or over a new empty grid,
// and computes its costs; MemoryError when they cannot be allocated.
int finish(void* record, std::uint64_t given) {
    // The parameters have already been written into this record when finish runs.
    auto& m = *static_cast<CostMap*>(record);
    try {
        // Bit 0 of given marks the first parameter, grid. When it is absent, an empty 0 by 0 grid
        // at 0.05 m resolution is made, with its origin stamped by the current clock.
        if (!(given & 1)) {
            msg::Pose2D origin{};
            origin.timestamp_ns = msg::stamp_now();
            m.occupancy_grid = OccupancyGrid::create(0, 0, 0.05f, origin);
        }
        // The moved grid and the radius are read as arguments before the assignment. The returned
        // map then replaces the whole record, so the fields that are not parameters, such as
        // cost_scaling_factor and lethal_cost, take the values from_occupancy_grid sets.
        m = CostMap::from_occupancy_grid(std::move(m.occupancy_grid), m.inflation_radius);
    } catch (const std::exception&) {
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

// The cost at a world point: lethal outside the grid, None beyond the costs held.
PyObject* cost(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"x", "y"};
    static const ArgSpec sig("CostMap.cost()", names, 2);
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    double x = 0.0, y = 0.0;
    // Both coordinates are converted before the borrow is taken, so a bad argument fails without
    // touching the map.
    if (!arg(a[0], f64(), &x, "x") || !arg(a[1], f64(), &y, "y")) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const CostMap& m = value(self);
    auto cell = grid::world_to_cell(m.occupancy_grid, x, y);
    // A point outside the grid gets lethal_cost, the same value as an obstacle cell.
    if (!cell) return PyLong_FromLong(m.lethal_cost);
    // Guards the vector read. A cell inside the grid whose index is not below costs.size() gives
    // None instead of a read past the end.
    if (cell->index >= m.costs.size()) Py_RETURN_NONE;
    return PyLong_FromLong(m.costs[cell->index]);
}

PyObject* compute_costs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("CostMap.compute_costs()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    // compute_costs rewrites the costs vector in place, so an exclusive borrow is needed.
    ExclusiveBorrow borrow(self);
    if (!borrow) return nullptr;
    try {
        value(self).compute_costs();
    } catch (const std::exception&) {
        // PyErr_NoMemory sets MemoryError and returns null, which becomes the method's result.
        return PyErr_NoMemory();
    }
    Py_RETURN_NONE;
}

PyObject* get_costs(PyObject* self, void*) {
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const CostMap& m = value(self);
    // One byte per cell. Example: a grid 3 wide and 2 high gives 6 bytes.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(m.costs.data()),
                                     static_cast<Py_ssize_t>(m.costs.size()));
}

// Only the radius is set. The other fields not taken as parameters are overwritten by finish
// anyway.
const CostMap kDefaults = [] {
    CostMap m{};
    m.inflation_radius = kDefaultRadius;
    return m;
}();

// Record offset of the nested grid, shared by the parameter, the property and the repr rows.
constexpr std::size_t kGrid = offsetof(CostMap, occupancy_grid);

// The parameter is named grid, while the property reading the same offset is occupancy_grid.
const Param kParams[] = {
    {"grid", nested(PyOccupancyGrid), kGrid},
    {"inflation_radius", f32(), offsetof(CostMap, inflation_radius)},
};

const Field kFields[] = {
    {"occupancy_grid", nested(PyOccupancyGrid), kGrid, Access::ReadOnly, "v", "The grid (a copy)"},
    {"inflation_radius", f32(), offsetof(CostMap, inflation_radius), Access::ReadWrite, "v",
     "Metres around obstacles within which costs are raised"},
    {"cost_scaling_factor", f32(), offsetof(CostMap, cost_scaling_factor), Access::ReadWrite, "v",
     "Exponent of the inflation fall-off"},
    {"lethal_cost", u8(), offsetof(CostMap, lethal_cost), Access::ReadWrite, "v", "Cost of an obstacle cell"},
};

// No setter: the costs change only through construction or compute_costs.
const PyGetSetDef kGetSet[] = {
    {"costs", get_costs, nullptr, "One cost per cell, row after row (a copy)", nullptr},
};

// Example: a 100 by 50 grid with radius 0.55 prints as CostMap(100x50, inflation=0.55m).
const ReprArg kRepr[] = {
    {kGrid + offsetof(OccupancyGrid, width), u32()},
    {kGrid + offsetof(OccupancyGrid, height), u32()},
    {offsetof(CostMap, inflation_radius), f32()},
};

const PyMethodDef kMethods[] = {
    method("cost", cost,
           "cost($self, x, y)\n--\n\nCost of the cell at a world point; lethal_cost outside the grid."),
    method("compute_costs", compute_costs,
           "compute_costs($self)\n--\n\nRecompute the costs from the grid, the radius, the factor and the lethal cost."),
};

}  // namespace

// finish runs after the parameters are written, and it is what builds the costs. Without finish, a
// new map would hold no costs for cost() or the costs property to read.
const MsgClass PyCostMap{
    .record = record_info<CostMap>(),
    .doc = "CostMap(grid=..., inflation_radius=0.55)\n--\n\n",
    .topic_name = "cost_map",
    .defaults = &kDefaults,
    .params = kParams,
    .finish = finish,
    .fields = kFields,
    .repr_template = "CostMap({}x{}, inflation={:.2}m)",
    .repr_args = kRepr,
    .methods = kMethods,
    .getset = kGetSet,
};

}  // namespace tavik::py
