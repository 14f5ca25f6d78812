// The message-class kit against an embedded interpreter: every conversion
// kind, the notes, text fields, arrays and nested values, representation
// placeholders, the borrow word, and the lookups the topic layer uses. The
// test classes are built from tables over catalogue records exactly as the
// module's classes are.
#include <gtest/gtest.h>

#include <string>

#include "messages/control.hpp"
#include "messages/diagnostics.hpp"
#include "messages/geometry.hpp"
#include "messages/time.hpp"
#include "python/messages/msg_api.hpp"
#include "python/messages/msg_classes.hpp"
#include "embedded_python.hpp"

namespace {

using namespace tavik;
using namespace tavik::py;
using namespace tavik::test::python;

// ---- test classes --------------------------------------------------------------------

const msg::Heartbeat kBeatDefaults = [] {
    // Checks the message-class kit with Python snippets whose repr or exception text run_cases
    // compares. Four test classes are built from Param, Field and ReprArg tables over catalogue
    // records and bound, with some of the module's own classes, by the Interpreter environment. A
    // class's Param table gives its constructor arguments in order and its Field table its
    // attributes, and its repr template is filled from the ReprArg entries; fields no argument
    // sets keep the defaults record's values. Later tests call the borrow word and the topic-layer
    // lookups directly from C++. Here the default record sets uptime to 0.5, which
    // Beat('n').uptime reads back.
    msg::Heartbeat h{};
    h.uptime = 0.5;
    return h;
}();

// Positional order of the constructor; with required = 1 only node_name must be given, as in
// Beat('n').
const Param kBeatParams[] = {
    {"node_name", text(32), offsetof(msg::Heartbeat, node_name)},
    {"node_id", u32(), offsetof(msg::Heartbeat, node_id)},
    {"sequence", u64(), offsetof(msg::Heartbeat, sequence)},
    {"alive", boolean(), offsetof(msg::Heartbeat, alive)},
    {"uptime", f64(), offsetof(msg::Heartbeat, uptime)},
};

// Attributes can differ from parameters. node_id names its setter argument "id", which its
// conversion errors report, and timestamp_ns is read-only and set by no parameter. name_bytes
// overlays the first 4 bytes of node_name, so Beat('abcd').name_bytes is [97, 98, 99, 100].
const Field kBeatFields[] = {
    {"node_name", text(32), offsetof(msg::Heartbeat, node_name)},
    {"node_id", u32(), offsetof(msg::Heartbeat, node_id), Access::ReadWrite, "id"},
    {"sequence", u64(), offsetof(msg::Heartbeat, sequence)},
    {"alive", boolean(), offsetof(msg::Heartbeat, alive)},
    {"uptime", f64(), offsetof(msg::Heartbeat, uptime)},
    {"timestamp_ns", u64(), offsetof(msg::Heartbeat, timestamp_ns), Access::ReadOnly},
    {"name_bytes", array(Kind::U8, 4), offsetof(msg::Heartbeat, node_name)},
};

// These fill the template's placeholders in order. uptime appears twice, the second time for the
// {:.1} placeholder inside the literal braces, which the test below shows as 2.2 for 2.25.
const ReprArg kBeatRepr[] = {
    {offsetof(msg::Heartbeat, node_name), text(32)},
    {offsetof(msg::Heartbeat, node_id), u32()},
    {offsetof(msg::Heartbeat, alive), boolean()},
    {offsetof(msg::Heartbeat, uptime), f64()},
    {offsetof(msg::Heartbeat, uptime), f64()},
};

// topic_name is what Beat.__topic_name__ returns.
const MsgClass kBeat{
    .record = record_info<msg::Heartbeat>(),
    .doc = "Heartbeat(node_name, node_id=0, sequence=0, alive=False, uptime=0.5)\n--\n\nTest heartbeat",
    .topic_name = "beat",
    .defaults = &kBeatDefaults,
    .params = kBeatParams,
    .required = 1,
    .fields = kBeatFields,
    .repr_template = "Beat(name='{}', id={}, alive={}, uptime={}, {{{:.1}}})",
    .repr_args = kBeatRepr,
};

const msg::DiagnosticStatus kStatusDefaults{};
// All three parameters are required (required = 3), which gives the missing-argument messages
// tested below.
const Param kStatusParams[] = {
    {"level", u8(), offsetof(msg::DiagnosticStatus, level)},
    {"code", u32(), offsetof(msg::DiagnosticStatus, code)},
    {"message", text(128), offsetof(msg::DiagnosticStatus, message)},
};
const Field kStatusFields[] = {
    {"level", u8(), offsetof(msg::DiagnosticStatus, level)},
    {"message", text(128), offsetof(msg::DiagnosticStatus, message)},
};
const MsgClass kStatus{
    .record = record_info<msg::DiagnosticStatus>(),
    .doc = "DiagnosticStatus(level, code, message)\n--\n\nTest status",
    .defaults = &kStatusDefaults,
    .params = kStatusParams,
    .required = 3,
    .fields = kStatusFields,
    .repr_template = "Status({})",
    .repr_args = {},
};

const msg::TimeReference kRefDefaults{};
// Signed 64-bit: the tests convert -2**63 and expect 2**63 to overflow.
const Param kRefParams[] = {{"offset_ns", i64(), offsetof(msg::TimeReference, offset_ns)}};
const Field kRefFields[] = {{"offset_ns", i64(), offsetof(msg::TimeReference, offset_ns)}};
const MsgClass kRef{
    .record = record_info<msg::TimeReference>(),
    .doc = "TimeReference(offset_ns=0)\n--\n\nTest reference",
    .defaults = &kRefDefaults,
    .params = kRefParams,
    .fields = kRefFields,
};

// position lies inside pose, so its offset is the sum of the two member offsets.
constexpr std::size_t kPositionOffset = offsetof(msg::PoseWithCovariance, pose) + offsetof(msg::Pose3D, position);
const msg::PoseWithCovariance kPoseDefaults{};
// position converts through the module's Point3 class; covariance holds 36 doubles.
const Param kPoseParams[] = {
    {"position", nested(PyPoint3), kPositionOffset},
    {"covariance", array(Kind::F64, 36), offsetof(msg::PoseWithCovariance, covariance)},
};
// frame_id is an attribute with no constructor parameter.
const Field kPoseFields[] = {
    {"position", nested(PyPoint3), kPositionOffset},
    {"covariance", array(Kind::F64, 36), offsetof(msg::PoseWithCovariance, covariance)},
    {"frame_id", text(32), offsetof(msg::PoseWithCovariance, frame_id)},
};
const MsgClass kPose{
    .record = record_info<msg::PoseWithCovariance>(),
    .doc = "PoseWithCovariance(position=..., covariance=...)\n--\n\nTest pose",
    .defaults = &kPoseDefaults,
    .params = kPoseParams,
    .fields = kPoseFields,
};

// ---- running Python ----------------------------------------------------------------------

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Interpreter({
    {"Beat", &kBeat}, {"Status", &kStatus}, {"Ref", &kRef}, {"Pose", &kPose},
    {"Point3", &PyPoint3}, {"Vector3", &PyVector3}, {"CmdVel", &PyCmdVel},
}));

// Python helper functions used by the cases.
void define(const char* code) {
    PyObject* r = PyRun_String(code, Py_file_input, globals(), globals());
    ASSERT_NE(r, nullptr);
    Py_DECREF(r);
}

TEST(MsgKit, UnsignedWidthsBoolsAndSignedIntegers) {
    // Index converts only through __index__, showing that integer fields accept such objects.
    define("class Index:\n  def __init__(s, v): s.v = v\n  def __index__(s): return s.v\n");
    run_cases({
        {"Status(255, 2**32 - 1, '').level", "255"},
        {"Status(256, 0, '')",
         "OverflowError: out of range integral type conversion attempted: "
         "expected an integer from 0 to 255, got 256 [\"while processing 'level'\"]"},
        {"Status(-1, 0, '')",
         "OverflowError: out of range integral type conversion attempted: "
         "expected an integer from 0 to 255, got -1 [\"while processing 'level'\"]"},
        {"Status(0, 2**32, '')",
         "OverflowError: out of range integral type conversion attempted: "
         "expected an integer from 0 to 4294967295, got 4294967296 [\"while processing 'code'\"]"},
        {"Status(0, 2**63, '')",
         "OverflowError: out of range integral type conversion attempted: "
         "expected an integer from 0 to 4294967295, got 9223372036854775808 [\"while processing "
         "'code'\"]"},
        {"Status(1.0, 0, '')",
         "TypeError: 'float' object cannot be interpreted as an integer [\"while processing 'level'\"]"},
        {"Status(True, Index(7), '').level", "1"},
        {"Beat('n', alive=True).alive", "True"},
        {"Beat('n', alive=False).alive", "False"},
        {"Beat('n', alive=1)", "TypeError: 'int' object is not an instance of 'bool' [\"while processing 'alive'\"]"},
        {"Beat('n', alive=None)", "TypeError: 'None' is not an instance of 'bool' [\"while processing 'alive'\"]"},
        {"Ref(-2**63).offset_ns", "-9223372036854775808"},
        {"Ref(2**63)",
         "OverflowError: expected an integer from -9223372036854775808 to 9223372036854775807, got "
         "9223372036854775808 [\"while processing 'offset_ns'\"]"},
        {"Ref(Index(-5)).offset_ns", "-5"},
    });
}

TEST(MsgKit, NumpyBooleanScalarsCountAsBooleans) {
    // eval returns exception text instead of a value when numpy cannot be imported, and the test
    // is then skipped.
    if (eval("__import__('numpy').bool_(True)").find("Error") != std::string::npos) {
        PyErr_Clear();
        GTEST_SKIP() << "numpy is not importable from the embedded interpreter";
    }
    run_cases({
        {"Beat('n', alive=__import__('numpy').bool_(True)).alive", "True"},
        {"Beat('n', alive=__import__('numpy').bool_(False)).alive", "False"},
        {"Beat('n', alive=__import__('numpy').int8(1))",
         "TypeError: 'int8' object is not an instance of 'bool' [\"while processing 'alive'\"]"},
    });
}

TEST(MsgKit, MissingParameterNamesAreJoinedInEnglish) {
    run_cases({
        {"Status()",
         "TypeError: DiagnosticStatus.__new__() missing 3 required positional arguments: 'level', 'code', and 'message'"},
        {"Status(1)",
         "TypeError: DiagnosticStatus.__new__() missing 2 required positional arguments: 'code' and 'message'"},
        {"Status(1, message='m')", "TypeError: DiagnosticStatus.__new__() missing 1 required positional argument: 'code'"},
        {"Status(1, 2, 3, 4)", "TypeError: DiagnosticStatus.__new__() takes 3 positional arguments but 4 were given"},
        {"Status(*[1]*1, **{'level': 1})", "TypeError: DiagnosticStatus.__new__() got multiple values for argument 'level'"},
        {"Beat.__new__(Beat, 'a', nope=1)", "TypeError: Heartbeat.__new__() got an unexpected keyword argument 'nope'"},
    });
}

TEST(MsgKit, TextFieldsCutAtCharactersAndReadLossily) {
    // text(32) keeps at most 31 bytes and text(128) at most 127, cut at a character boundary; a
    // NUL ends the text on reading.
    run_cases({
        {"Beat('a' * 31).node_name == 'a' * 31", "True"},
        {"Beat('b' * 40).node_name", "'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb'"},
        // "ab" then 3-byte characters: byte 31 falls inside the tenth one,
        // which is left out.
        {"Beat('ab' + '\\u20ac' * 11).node_name", "'ab€€€€€€€€€'"},
        {"Beat('map\\x00odom').node_name", "'map'"},
        {"Status(0, 0, 'x' * 200).message == 'x' * 127", "True"},
        {"Beat(b'raw')", "TypeError: 'bytes' object is not an instance of 'str' [\"while processing 'node_name'\"]"},
        {"Beat('\\ud800')",
         "UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed "
         "[\"while processing 'node_name'\"]"},
    });
    define("b = Beat('map')\nb.node_name = 'x'\n");
    run_cases({
        {"b.node_name", "'x'"},
        {"b.name_bytes", "[120, 0, 0, 0]"},  // the old bytes are cleared
    });
}

TEST(MsgKit, PropertiesConvertBeforeWritingAndNameTheSetterArgument) {
    // Positional arguments follow kBeatParams: node_name 'n', node_id 5, sequence 6, alive True,
    // uptime 1.5. Each failed setattr below leaves the old value, so conversion happens before the
    // write.
    define("h = Beat('n', 5, 6, True, 1.5)\n");
    run_cases({
        {"h.node_id", "5"},
        {"setattr(h, 'node_id', -1)",
         "OverflowError: out of range integral type conversion attempted: "
         "expected an integer from 0 to 4294967295, got -1 [\"while processing 'id'\"]"},
        {"h.node_id", "5"},
        {"setattr(h, 'alive', 0)", "TypeError: 'int' object is not an instance of 'bool' [\"while processing 'v'\"]"},
        {"h.alive", "True"},
        {"setattr(h, 'timestamp_ns', 1)", "AttributeError: attribute 'timestamp_ns' of 'builtins.Heartbeat' objects is not writable"},
        {"delattr(h, 'timestamp_ns')", "AttributeError: attribute 'timestamp_ns' of 'builtins.Heartbeat' objects is not writable"},
        {"delattr(h, 'uptime')", "AttributeError: property has no deleter"},
        {"Beat.__topic_name__", "'beat'"},
    });
}

// A shorter sequence writes the first elements of an array and leaves the
// rest as they were.
TEST(MsgKit, ArraysTakeSequencesAndKeepTheRest) {
    // Traced: covariance starts as 0 to 35. [9, 9, 9] writes the first three, [] writes none,
    // range(100, 140) writes its first 36 so index 35 is 135, and (7,) writes index 0, leaving
    // [7.0, 101.0] at the front. The getter returns a fresh list, so appending to it leaves 36
    // elements.
    define("p = Pose()\np.covariance = list(range(36))\n");
    run_cases({
        {"p.covariance[:4]", "[0.0, 1.0, 2.0, 3.0]"},
        {"(setattr(p, 'covariance', [9, 9, 9]), p.covariance[:5])[1]", "[9.0, 9.0, 9.0, 3.0, 4.0]"},
        {"(setattr(p, 'covariance', []), p.covariance[:5])[1]", "[9.0, 9.0, 9.0, 3.0, 4.0]"},
        {"(setattr(p, 'covariance', range(100, 140)), p.covariance[35])[1]", "135.0"},
        {"(setattr(p, 'covariance', (7,)), p.covariance[0])[1]", "7.0"},
        {"setattr(p, 'covariance', '123')",
         "TypeError: Can't extract `str` to `Vec`: "
         "expected a sequence (a list, tuple or array), not a str [\"while processing 'v'\"]"},
        {"setattr(p, 'covariance', 5)", "TypeError: 'int' object is not an instance of 'Sequence' [\"while processing 'v'\"]"},
        {"setattr(p, 'covariance', {1: 2})", "TypeError: 'dict' object is not an instance of 'Sequence' [\"while processing 'v'\"]"},
        {"setattr(p, 'covariance', [1, 'x'])", "TypeError: must be real number, not str [\"while processing 'v'\"]"},
        {"p.covariance[:2]", "[7.0, 101.0]"},  // unchanged by the failed writes
        {"Pose(covariance=[1, 2]).covariance[:3]", "[1.0, 2.0, 0.0]"},
        {"Pose(covariance='ab')",
         "TypeError: Can't extract `str` to `Vec`: "
         "expected a sequence (a list, tuple or array), not a str [\"while processing 'covariance'\"]"},
        {"(lambda c: (c.append(1), len(p.covariance))[1])(p.covariance)", "36"},
        {"Beat('abcd').name_bytes", "[97, 98, 99, 100]"},
        {"(lambda b: (setattr(b, 'name_bytes', b'\\x01\\x02'), b.name_bytes)[1])(Beat('abcd'))", "[1, 2, 99, 100]"},
        {"setattr(Beat('a'), 'name_bytes', [256])",
         "OverflowError: out of range integral type conversion attempted: "
         "expected an integer from 0 to 255, got 256 [\"while processing 'v'\"]"},
    });
}

TEST(MsgKit, NestedValuesAreCopiesInAndOut) {
    // pos is a copy, so setting pos.x to 99 leaves q.position.x at 1 until pos is assigned back.
    define("q = Pose(position=Point3(1, 2, 3))\npos = q.position\npos.x = 99\n");
    run_cases({
        {"q.position", "Point3(1.000, 2.000, 3.000)"},
        {"pos", "Point3(99.000, 2.000, 3.000)"},
        {"(setattr(q, 'position', pos), q.position.x)[1]", "99.0"},
        {"setattr(q, 'position', Vector3())",
         "TypeError: 'Vector3' object is not an instance of 'Point3' [\"while processing 'v'\"]"},
        {"Pose(position=None)", "TypeError: 'None' is not an instance of 'Point3' [\"while processing 'position'\"]"},
    });
}

TEST(MsgKit, RepresentationPlaceholders) {
    // Booleans show as true or false, large floats without an exponent, and NaN as NaN.
    run_cases({
        {"Beat('base', 3, 0, True, 2.25)", "Beat(name='base', id=3, alive=true, uptime=2.25, {2.2})"},
        {"Beat('\\u00e9', 0, 0, False, 1e20)",
         "Beat(name='é', id=0, alive=false, uptime=100000000000000000000, {100000000000000000000.0})"},
        {"Beat('n', uptime=float('nan'))", "Beat(name='n', id=0, alive=false, uptime=NaN, {NaN})"},
        {"Beat('n').uptime", "0.5"},  // the default comes from the class's default record
    });
}

TEST(MsgKit, ClassesWithoutEqualityCompareAndHashByIdentity) {
    // Beat compares and hashes by identity, so two Beat('x') are unequal and both stay in a set.
    run_cases({
        {"(lambda a: (a == a, a == Beat('x'), hash(a) == hash(a)))(Beat('x'))", "(True, False, True)"},
        {"len({Beat('x'), Beat('x')})", "2"},
    });
}

// ---- borrow word ------------------------------------------------------------------------

std::string error_after(PyObject* r) {
    // Expects a failed call, then takes the pending error without normalizing it and returns
    // "Type: message", or "" when no error is set.
    EXPECT_EQ(r, nullptr);
    Py_XDECREF(r);
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    std::string out;
    if (type) {
        out = reinterpret_cast<PyTypeObject*>(type)->tp_name;
        out += ": ";
        out += str_of(value);
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return out;
}

TEST(MsgKit, ReadsFailWhileWrittenAndWritesFailWhileBorrowed) {
    // v is Vector3(3, 4, 0); other is a default Vector3 used to pass v as an argument.
    PyObject* v = PyObject_CallFunction(reinterpret_cast<PyObject*>(class_type(PyVector3)), "ddd", 3.0, 4.0, 0.0);
    ASSERT_NE(v, nullptr);
    PyObject* other = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(class_type(PyVector3)));

    // While v is exclusively borrowed, every read fails, including repr, comparison, its own
    // methods and use as another object's argument; writes and shared borrows are refused too.
    ASSERT_TRUE(borrow_exclusive(v));
    EXPECT_EQ(error_after(PyObject_GetAttrString(v, "x")), "RuntimeError: Already mutably borrowed");
    EXPECT_EQ(error_after(PyObject_Repr(v)), "RuntimeError: Already mutably borrowed");
    EXPECT_EQ(error_after(PyObject_RichCompare(v, other, Py_EQ)), "RuntimeError: Already mutably borrowed");
    EXPECT_EQ(error_after(PyObject_CallMethod(v, "magnitude", nullptr)), "RuntimeError: Already mutably borrowed");
    EXPECT_EQ(error_after(PyObject_CallMethod(other, "dot", "O", v)), "RuntimeError: Already mutably borrowed");
    PyObject* one = PyFloat_FromDouble(1.0);
    // SetAttr reports failure with -1 and leaves the error pending, which error_after(nullptr)
    // then reads.
    EXPECT_EQ(PyObject_SetAttrString(v, "x", one), -1);
    EXPECT_EQ(error_after(nullptr), "RuntimeError: Already borrowed");
    EXPECT_FALSE(borrow_shared(v));
    // Drops any error the refused shared borrow left before releasing.
    PyErr_Clear();
    release_exclusive(v);

    // Shared borrows count up: two are taken, reads still work, and writes stay refused until both
    // are released.
    ASSERT_TRUE(borrow_shared(v));
    ASSERT_TRUE(borrow_shared(v));
    PyObject* x = PyObject_GetAttrString(v, "x");  // readers share
    EXPECT_NE(x, nullptr);
    Py_XDECREF(x);
    EXPECT_EQ(PyObject_SetAttrString(v, "x", one), -1);
    EXPECT_EQ(error_after(nullptr), "RuntimeError: Already borrowed");
    EXPECT_EQ(error_after(PyObject_CallMethod(v, "normalize", nullptr)), "RuntimeError: Already borrowed");
    release_shared(v);
    EXPECT_EQ(PyObject_SetAttrString(v, "x", one), -1);  // one reader left
    PyErr_Clear();
    release_shared(v);
    EXPECT_EQ(PyObject_SetAttrString(v, "x", one), 0);  // free again
    // value_of reads the record, confirming that the write reached it.
    EXPECT_EQ(value_of<msg::Vector3>(v).x, 1.0);
    Py_DECREF(one);
    Py_DECREF(other);
    Py_DECREF(v);
}

// ---- topic-layer interface ---------------------------------------------------------------------

TEST(MsgKit, ClassesAreFoundByCatalogueTypeKindAndTypeObject) {
    // Lookups by catalogue id, by kind number and by type object. The kind numbers 75 and 79 and
    // GenericMessage have no class, and neither does a type outside the kit such as float.
    EXPECT_EQ(message_class(msg::MessageId::CmdVel), &PyCmdVel);
    EXPECT_EQ(message_class_for_kind(0), &PyCmdVel);
    EXPECT_EQ(message_class_for_kind(10), &PyVector3);
    EXPECT_EQ(message_class_for_kind(11), &PyPoint3);
    EXPECT_EQ(message_class_for_kind(12), &PyQuaternion);
    EXPECT_EQ(message_class_for_kind(75), nullptr);
    EXPECT_EQ(message_class_for_kind(79), nullptr);
    EXPECT_EQ(message_class(msg::MessageId::GenericMessage), nullptr);
    EXPECT_EQ(class_of_type(class_type(PyCmdVel)), &PyCmdVel);
    EXPECT_EQ(class_of_type(&PyFloat_Type), nullptr);
}

// A sent record becomes a CmdVel without running its constructor, and copy_record brings it back.
// memcmp compares bytes, so the NaN in angular counts as equal, which == on floats would not.
TEST(MsgKit, RecordsAreCopiedOutAndWrappedWithoutTheConstructor) {
    msg::CmdVel sent{};
    sent.timestamp_ns = 42;
    sent.linear = 1.25f;
    sent.angular = std::numeric_limits<float>::quiet_NaN();
    // sent is an lvalue, so it is copied and stays intact for the memcmp below.
    PyObject* o = wrap_received(sent);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(Py_TYPE(o), class_type(PyCmdVel));
    EXPECT_EQ(str_of(o), "CmdVel(linear=1.250, angular=NaN, timestamp_ns=42)");
    msg::CmdVel back{};
    ASSERT_TRUE(copy_record(o, back));
    EXPECT_EQ(std::memcmp(&back, &sent, sizeof back), 0);

    msg::Vector3 wrong{};
    // copy_record refuses another class's record type and non-message objects, returning false
    // with a TypeError set.
    EXPECT_FALSE(copy_record(o, wrong));
    EXPECT_EQ(error_after(nullptr), "TypeError: 'CmdVel' object is not an instance of 'Vector3'");
    EXPECT_FALSE(copy_record(Py_None, back));
    EXPECT_EQ(error_after(nullptr), "TypeError: 'None' is not an instance of 'CmdVel'");

    // An exclusively borrowed object cannot be copied out.
    ASSERT_TRUE(borrow_exclusive(o));
    EXPECT_FALSE(copy_record(o, back));
    EXPECT_EQ(error_after(nullptr), "RuntimeError: Already mutably borrowed");
    release_exclusive(o);
    Py_DECREF(o);
}

TEST(MsgKit, RegistrationAddsBoundClassesInOrderAfterExistingNames) {
    // A scratch module whose __all__ already holds 'before', so the test can see the classes
    // appended after existing names.
    PyObject* module = PyModule_New("scratch");
    PyObject* all = Py_BuildValue("[s]", "before");
    PyObject_SetAttrString(module, "__all__", all);
    // A second reference to the module, held by m until the test ends.
    nb::module_ m = nb::borrow<nb::module_>(module);
    register_message_classes(m);
    // Every class bound in this build, in registration order, after 'before'.
    std::string expected = "['before'";
// Builds the expected list from the same class list registration uses, adding each class whose
// address is not null.
#define TAVIK_X(Name, Impl) \
    if (&Impl != nullptr) expected += ", '" #Name "'";
    TAVIK_PY_MESSAGE_CLASSES(TAVIK_X)
#undef TAVIK_X
    expected += "]";
    // all is the list set before registration, so this passes only when the names were appended to
    // that same list.
    EXPECT_EQ(str_of(all), expected);
    EXPECT_NE(expected.find("'CmdVel', "), std::string::npos);
    EXPECT_NE(expected.find("'Vector3', 'Point3', 'Quaternion'"), std::string::npos);
    PyObject* cls = PyObject_GetAttrString(module, "Point3");
    // The module attribute is the kit's type object itself.
    EXPECT_EQ(cls, reinterpret_cast<PyObject*>(class_type(PyPoint3)));
    Py_XDECREF(cls);
    Py_DECREF(all);
    Py_DECREF(module);
}

}  // namespace
