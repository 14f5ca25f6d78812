// RegionOfInterest: a rectangle of pixels within an image. Edges and the area
// are computed in 64 bits, so a region reaching past 2^32 - 1 neither wraps
// around nor loses its points.
#include "messages/vision.hpp"
#include "python/kit/msg_method.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::RegionOfInterest;

// Half-open on each axis: start <= v < start + size. Example: x_offset 10 with width 5 holds x
// from 10 to 14 but not 15, and a width of 0 holds nothing.
PyObject* contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"x", "y"};
    static const ArgSpec sig("RegionOfInterest.contains()", names, 2);
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    std::uint32_t x = 0, y = 0;
    if (!arg(a[0], u32(), &x, "x") || !arg(a[1], u32(), &y, "y")) return nullptr;
    const RegionOfInterest& r = value_of<RegionOfInterest>(self);
    // Widening to 64 bits keeps start + size from wrapping. x_offset 4294967295 with width 1 sums
    // to 4294967296, so x = 4294967295 is inside; in 32 bits the sum would be 0 and exclude it.
    auto inside = [](std::uint64_t v, std::uint64_t start, std::uint64_t size) { return start <= v && v < start + size; };
    return bool_result(inside(x, r.x_offset, r.width) && inside(y, r.y_offset, r.height));
}

// Example: 65536 by 65536 gives 4294967296, which a 32-bit product would wrap to 0.
PyObject* area(const RegionOfInterest& r) {
    return PyLong_FromUnsignedLongLong(std::uint64_t{r.width} * std::uint64_t{r.height});
}

const RegionOfInterest kDefaults{};

// The constructor keywords x and y write x_offset and y_offset, so they differ from the property
// names.
const Param kParams[] = {
    {"x", u32(), offsetof(RegionOfInterest, x_offset)},
    {"y", u32(), offsetof(RegionOfInterest, y_offset)},
    {"width", u32(), offsetof(RegionOfInterest, width)},
    {"height", u32(), offsetof(RegionOfInterest, height)},
    {"do_rectify", boolean(), offsetof(RegionOfInterest, do_rectify)},
};

const Field kFields[] = {
    {"x_offset", u32(), offsetof(RegionOfInterest, x_offset), Access::ReadWrite, "v", "Left column"},
    {"y_offset", u32(), offsetof(RegionOfInterest, y_offset), Access::ReadWrite, "v", "Top row"},
    {"width", u32(), offsetof(RegionOfInterest, width), Access::ReadWrite, "v", "Width (pixels)"},
    {"height", u32(), offsetof(RegionOfInterest, height), Access::ReadWrite, "v", "Height (pixels)"},
    {"do_rectify", boolean(), offsetof(RegionOfInterest, do_rectify), Access::ReadWrite, "v",
     "Whether the region refers to the rectified image"},
};

// Four values for the four placeholders. do_rectify is not shown in repr.
const ReprArg kRepr[] = {
    {offsetof(RegionOfInterest, x_offset), u32()},
    {offsetof(RegionOfInterest, y_offset), u32()},
    {offsetof(RegionOfInterest, width), u32()},
    {offsetof(RegionOfInterest, height), u32()},
};

const PyMethodDef kMethods[] = {
    method("contains", contains, "contains($self, x, y)\n--\n\nWhether the pixel (x, y) lies inside the region."),
    method("area", reader<"RegionOfInterest.area()", RegionOfInterest, area>,
           "area($self)\n--\n\nWidth times height, in pixels."),
};

}  // namespace

const MsgClass PyRegionOfInterest{
    .record = record_info<RegionOfInterest>(),
    .doc = "RegionOfInterest(x=0, y=0, width=0, height=0, do_rectify=False)\n--\n\n",
    .topic_name = "region_of_interest",
    .defaults = &kDefaults,
    .params = kParams,
    .fields = kFields,
    .repr_template = "RegionOfInterest(x={}, y={}, {}x{})",
    .repr_args = kRepr,
    .methods = kMethods,
};

}  // namespace tavik::py
