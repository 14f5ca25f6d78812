// Registration of the perception submodule.
#include "python/tf/perception.hpp"

namespace tavik::py {
namespace {

// The COCO keypoint indices, in keypoint order, then the count.
constexpr const char* kKeypoints[] = {
    "NOSE",       "LEFT_EYE",  "RIGHT_EYE",  "LEFT_EAR",  "RIGHT_EAR",  "LEFT_SHOULDER",
    "RIGHT_SHOULDER", "LEFT_ELBOW", "RIGHT_ELBOW", "LEFT_WRIST", "RIGHT_WRIST", "LEFT_HIP",
    "RIGHT_HIP",  "LEFT_KNEE", "RIGHT_KNEE", "LEFT_ANKLE", "RIGHT_ANKLE",
};

// Adds the indices to the class once (types live for the process).
void add_keypoints(PyTypeObject* type) {
    // If the class dict already holds NUM_KEYPOINTS, an earlier call has written every index, so a
    // second registration leaves the class unchanged.
    if (PyDict_GetItemString(type->tp_dict, "NUM_KEYPOINTS")) return;
    auto set = [&](const char* name, long value) {
        // steal adopts the new reference; a null result from a failed allocation is caught by the
        // validity check below and raised as the pending Python error.
        nb::object v = nb::steal(PyLong_FromLong(value));
        if (!v.is_valid() || PyDict_SetItemString(type->tp_dict, name, v.ptr()) != 0) throw nb::python_error();
    };
    long index = 0;
    // Indices follow array order, so NOSE is 0 and RIGHT_ANKLE is 16; index then ends at 17, which
    // becomes NUM_KEYPOINTS.
    for (const char* name : kKeypoints) set(name, index++);
    set("NUM_KEYPOINTS", index);
    // tp_dict was written directly rather than through type attribute assignment, so the type's
    // attribute cache must be invalidated for lookups to see the new names.
    PyType_Modified(type);
}

}  // namespace

void register_perception_module(nb::module_& parent) {
    nb::module_ sub = nb::steal<nb::module_>(PyModule_New("perception"));
    if (!sub.is_valid()) throw nb::python_error();
    // The COCOPose type must exist before its dict can be filled; it is exported below together
    // with the other classes.
    PyTypeObject* coco = value_class_type(kCOCOPose);
    if (!coco) throw nb::python_error();
    add_keypoints(coco);
    for (const ValueClass* cls : {&kBoundingBox2D, &kDetection, &kDetectionList, &kPointXYZ, &kPointXYZRGB,
                                  &kPointCloudBuffer, &kLandmark, &kTrackedObject, &kCOCOPose})
        export_value_class(sub, *cls);
    nb::object doc = nb::steal(PyUnicode_FromString("TAVIK perception types - Detection, PointCloud, Landmark for AI/ML pipelines"));
    if (!doc.is_valid() || PyObject_SetAttrString(sub.ptr(), "__doc__", doc.ptr()) != 0) throw nb::python_error();
    export_name(parent, "perception", sub);
    PyObject* modules = PyImport_GetModuleDict();  // borrowed: sys.modules
    // Registering under the full dotted name lets `import tavik._tavik.perception` find the
    // submodule, which was created in memory with PyModule_New.
    if (PyDict_SetItemString(modules, "tavik._tavik.perception", sub.ptr()) != 0) throw nb::python_error();
}

}  // namespace tavik::py
