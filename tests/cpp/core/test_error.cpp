// Display texts, hints, severities, debug forms and cause chains of TavikError.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;

// One row of display_cases: an error, the exact text to_string() must give, and the hint help()
// must give, nullopt when there is none.
struct Shown {
    const char* what;
    TavikError error;
    std::string display;
    std::optional<std::string> hint;
};

// A library error given by its display text and its debug text; the json, yaml and toml rows show
// the display after their own prefix, and DebugForms shows the debug text inside the Json form.
const LibraryError kLib{"expected value at line 1 column 1", "Error(\"expected value\", line: 1, column: 1)"};

// Each row's display is an area prefix such as "Configuration error: " or "Not found: " before the
// sub-error's own text; that own text is what the sub-error link gives in
// CauseChainReachesSubErrorsAndLibraryErrors.
std::vector<Shown> display_cases() {
    const char* kNoHint = nullptr;
    // Turns a null hint into nullopt, so rows with no hint read alike and one typo in a hint text
    // cannot pass as "no hint".
    auto h = [](const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; };
    // Shared by the frame and parent frame rows, which pass it as a std::string straight into the
    // optional.
    const std::string kFrameHint =
        "Frame not found in the registry. Check spelling and ensure the frame is registered before use. "
        "TransformFrame.all_frames() lists the registered frames.";
    // Among the rows, both contextual ones show no hint even where the cause is a TimeoutError
    // that has one; the named Extrapolation row adds the name after the frame number with its
    // newline escaped; durations print as 2s, 1.5s and 250ms.
    return {
        {"io", TavikError::io("No such file"), "IO error: No such file", h(kNoHint)},
        {"config parse", ConfigError::ParseFailed{"TOML", "bad key", std::nullopt},
         "Configuration error: TOML parse error: bad key",
         h("Check the config file syntax. Run a linter for the format (e.g., `taplo check` for TOML, `yamllint` for "
           "YAML).")},
        {"config missing", ConfigError::MissingField{"rate", std::nullopt},
         "Configuration error: Missing required field 'rate'",
         h("A required field is missing from the config file. Check the documentation for the expected schema.")},
        {"config missing in", ConfigError::MissingField{"rate", "driver"},
         "Configuration error: Missing required field 'rate' in driver",
         h("A required field is missing from the config file. Check the documentation for the expected schema.")},
        {"config validation", ConfigError::ValidationFailed{"rate", "a positive number", "-1"},
         "Configuration error: Validation failed for 'rate': expected a positive number, got '-1'",
         h("A config value failed validation. Check the field's allowed values in the documentation.")},
        {"config invalid", ConfigError::InvalidValue{"mode", "unknown"},
         "Configuration error: Invalid config value for 'mode': unknown", h(kNoHint)},
        {"config other", ConfigError::Other{"plain"}, "Configuration error: plain", h(kNoHint)},
        {"topic full", CommunicationError::TopicFull{"imu"}, "Communication error: Topic 'imu' is full",
         h("Subscriber is slower than publisher. Increase ring buffer capacity or reduce publish rate.")},
        {"topic not found", CommunicationError::TopicNotFound{"imu"}, "Communication error: Topic 'imu' not found",
         h("Create the topic before subscribing, or check for typos in the topic name. The topic files of a namespace "
           "are in /dev/shm/tavik_<namespace>/topics.")},
        {"topic creation", CommunicationError::TopicCreationFailed{"imu", "no space"},
         "Communication error: Failed to create topic 'imu': no space",
         h("Check shared memory permissions and available space. df -h /dev/shm shows the space left; files left "
           "behind by crashed programs are removed by: tavik clean --shm")},
        {"header init timeout", CommunicationError::HeaderInitTimeout{"imu", 2s},
         "Communication error: Topic 'imu': timed out after 2s waiting for the creating process to initialize the "
         "topic header",
         h("The process that created this topic never initialized its header \u2014 it is still starting, or it "
           "died first. If no publisher is coming back, the region is stale: run tavik clean --shm, or remove it "
           "from /dev/shm and retry.")},
        {"network", CommunicationError::NetworkFault{"robot1", "refused"},
         "Communication error: Network fault for 'robot1': refused",
         h("Check network connectivity to the peer. Verify the peer node is running.")},
        {"comm serialization", CommunicationError::SerializationFailed{"too big"},
         "Communication error: Communication serialization failed: too big", h(kNoHint)},
        {"action", CommunicationError::ActionFailed{"rejected"}, "Communication error: Action failed: rejected",
         h("Check that the action server is running and accepting goals.")},
        {"init panic", NodeError::InitPanic{"cam"}, "Node error: Node 'cam' panicked during init",
         h("A node panicked during init(). Check the node's init() implementation for an exception it does not "
           "handle; the node's [ERROR] line on standard error shows it.")},
        {"reinit panic", NodeError::ReInitPanic{"cam"}, "Node error: Node 'cam' panicked during re-init",
         h("A node panicked during re-initialization after failure. Check the node's init() for state that isn't "
           "properly reset.")},
        {"shutdown panic", NodeError::ShutdownPanic{"cam"}, "Node error: Node 'cam' panicked during shutdown",
         h("A node panicked during shutdown(). Check for resources that may already be freed or locks that are "
           "poisoned.")},
        {"init failed", NodeError::InitFailed{"cam", "no device"}, "Node error: Node 'cam' init failed: no device",
         h("Node initialization returned an error. Check node logs for details. The node's [ERROR] lines on "
           "standard error show the exception and its traceback.")},
        {"tick failed", NodeError::TickFailed{"cam", "timeout"}, "Node error: Node 'cam' tick failed: timeout",
         h("A node's per-tick work reported a failure. Check node logs for details. The node's [ERROR] lines on "
           "standard error show the exception and its traceback, and Scheduler.get_node_stats(<node_name>) counts "
           "its failed ticks.")},
        {"node other", NodeError::Other{"cam", "odd"}, "Node error: Node 'cam' error: odd",
         h("A node encountered an error. Check node logs for details. The node's [ERROR] lines on standard "
           "error show them.")},
        {"pool exhausted", MemoryError::PoolExhausted{"1024 slots"}, "Memory error: Pool exhausted: 1024 slots",
         h("The tensor pool has no room for the allocation: its data is in use. Ensure consumers release tensors "
           "promptly (Tensor.release(), or drop every reference to them), or give a pool of your own more room "
           "(TensorPool(pool_id, size_mb, max_slots) with an unused pool id).")},
        {"allocation", MemoryError::AllocationFailed{"8 GiB"}, "Memory error: Allocation failed: 8 GiB",
         h("Memory allocation failed. The system may be low on memory, or the requested size exceeds limits.")},
        {"shm create", MemoryError::ShmCreateFailed{"/dev/shm/x", "denied"},
         "Memory error: SHM failed for '/dev/shm/x': denied",
         h("Check permissions on shared memory directory and available disk space. df -h /dev/shm shows the space "
           "left; files left behind by crashed programs are removed by: tavik clean --shm")},
        {"mmap", MemoryError::MmapFailed{"ENOMEM"}, "Memory error: mmap failed: ENOMEM",
         h("Memory mapping failed. Check available system memory. free -h shows the memory, df -h /dev/shm the "
           "space of /dev/shm.")},
        {"offset overflow", MemoryError::OffsetOverflow{}, "Memory error: Tensor pool allocation offset overflow",
         h("Tensor pool allocation overflowed. This indicates a pool sizing issue \u2014 reduce concurrent "
           "allocations or increase pool size.")},
        {"json", SerializationError::Json{kLib}, "Serialization error: JSON error: expected value at line 1 column 1",
         h("JSON serialization failed. Check that all values are JSON-compatible (no NaN, Infinity, or circular "
           "references).")},
        {"yaml", SerializationError::Yaml{kLib}, "Serialization error: YAML error: expected value at line 1 column 1",
         h("YAML serialization failed. Check indentation and that all values are YAML-compatible.")},
        {"toml", SerializationError::Toml{kLib},
         "Serialization error: TOML serialization error: expected value at line 1 column 1",
         h("TOML serialization failed. Check that all values are TOML-compatible (no nested arrays of tables in "
           "inline format).")},
        {"serialization other", SerializationError::Other{"CBOR", "bad"},
         "Serialization error: CBOR serialization error: bad",
         h("Serialization failed. Check that the value holds only types the format can encode.")},
        {"frame", NotFoundError::Frame{"base"}, "Not found: Frame 'base' not found", kFrameHint},
        {"parent frame", NotFoundError::ParentFrame{"world"}, "Not found: Parent frame 'world' not found",
         kFrameHint},
        {"nf topic", NotFoundError::Topic{"imu"}, "Not found: Topic 'imu' not found",
         h("Topic not found. Ensure a publisher has created it. The topic files of a namespace are in "
           "/dev/shm/tavik_<namespace>/topics.")},
        {"nf node", NotFoundError::Node{"cam"}, "Not found: Node 'cam' not found",
         h("Node not found. Ensure it is registered with the scheduler. Scheduler.get_node_names() lists its "
           "nodes.")},
        {"nf service", NotFoundError::Service{"add"}, "Not found: Service 'add' not found",
         h("Service not found. Ensure the server is running.")},
        {"nf action", NotFoundError::Action{"dock"}, "Not found: Action 'dock' not found", h(kNoHint)},
        {"nf parameter", NotFoundError::Parameter{"gain"}, "Not found: Parameter 'gain' not found", h(kNoHint)},
        {"nf other", NotFoundError::Other{"Driver", "lidar"}, "Not found: Driver 'lidar' not found", h(kNoHint)},
        {"nf suggestion", NotFoundError::WithSuggestion{"Topic", "cmd_vl", "cmd_vel"},
         "Not found: Topic 'cmd_vl' not found. Did you mean 'cmd_vel'?",
         h("Resource not found. A similar name was found \u2014 check the suggestion in the error message.")},
        {"already exists", ResourceError::AlreadyExists{"Node", "cam"}, "Resource error: Node 'cam' already exists",
         h("A resource with this name already exists. Use a unique name or check if the existing resource can be "
           "reused.")},
        {"permission", ResourceError::PermissionDenied{"/dev/ttyUSB0", "write"},
         "Resource error: Permission denied on '/dev/ttyUSB0': requires write",
         h("Permission denied. Check file/device permissions and ensure the process has the required access "
           "level.")},
        {"unsupported", ResourceError::Unsupported{"mlock", "no privilege"},
         "Resource error: Unsupported: mlock (no privilege)",
         h("This operation is not supported on the current platform or configuration.")},
        {"emergency stop latched", ResourceError::EmergencyStopLatched{"arm", "watchdog"},
         "Resource error: Scheduler 'arm' ticks no node: its emergency stop is latched (watchdog), and an emergency "
         "stop is final. Make a new Scheduler to run again.",
         h(kNoHint)},
        {"out of range", ValidationError::OutOfRange{"rate", "1", "1000", "0"},
         "Invalid input: 'rate' out of range: expected [1..1000], got 0",
         h("A value is outside the allowed range. Check the parameter constraints in the documentation.")},
        {"invalid format", ValidationError::InvalidFormat{"name", "identifier", "a b"},
         "Invalid input: Invalid format for 'name': expected identifier, got 'a b'",
         h("Check the value format. Node names: 1-255 chars, alphanumeric + _ - . only. Examples: 'motor_ctrl', "
           "'sensor.imu', 'arm-left'")},
        {"invalid enum", ValidationError::InvalidEnum{"mode", "a, b", "c"},
         "Invalid input: Invalid value for 'mode': must be one of [a, b], got 'c'",
         h("The value is not one of the allowed options. Check the error message for the list of valid values.")},
        {"missing required", ValidationError::MissingRequired{"topic"},
         "Invalid input: Missing required field 'topic'",
         h("A required field is missing. Check the struct or config documentation for required fields.")},
        {"constraint", ValidationError::ConstraintViolation{"rate", "must be even"},
         "Invalid input: Constraint violated for 'rate': must be even",
         h("A constraint was violated. Check the error message for the specific constraint that was broken.")},
        {"invalid value", ValidationError::InvalidValue{"gain", "NaN", "not a number"},
         "Invalid input: Invalid value for 'gain': 'NaN' \u2014 not a number",
         h("The value is invalid (wrong type, NaN, negative, etc.). Check the error message for the specific "
           "constraint.")},
        {"conflict", ValidationError::Conflict{"a", "b", "pick one"},
         "Invalid input: Conflicting configuration: 'a' vs 'b' \u2014 pick one",
         h("Two configuration options conflict. Remove one or check the documentation for valid combinations.")},
        {"validation other", ValidationError::Other{"plain"}, "Invalid input: plain", h(kNoHint)},
        {"parse int", ParseError::Int{"x1", {"invalid digit found in string", "ParseIntError { kind: InvalidDigit }"}},
         "Parse error: Failed to parse 'x1' as integer: invalid digit found in string", h(kNoHint)},
        {"parse float", ParseError::Float{"x", {"invalid float literal", "ParseFloatError { kind: Invalid }"}},
         "Parse error: Failed to parse 'x' as float: invalid float literal", h(kNoHint)},
        {"parse bool", ParseError::Bool{"yes", {"provided string was not `true` or `false`", "ParseBoolError"}},
         "Parse error: Failed to parse 'yes' as boolean: provided string was not `true` or `false`", h(kNoHint)},
        {"parse custom", ParseError::Custom{"Duration", "5q", "unknown unit"},
         "Parse error: Failed to parse '5q' as Duration: unknown unit", h(kNoHint)},
        {"descriptor", TavikError::InvalidDescriptor{"slot 9 out of range"},
         "Invalid tensor descriptor: slot 9 out of range",
         h("CRITICAL: Received a corrupt IPC tensor descriptor. This indicates data corruption or a malicious "
           "sender. Do NOT use the data. Investigate the sending process.")},
        {"extrapolation", TransformError::Extrapolation{"base", 5, 10, 20},
         "Transform error: Extrapolation on frame 'base': requested 5ns, buffer range [10ns..20ns]",
         h("Requested timestamp is outside the frame buffer range. Use tf_at() for clamped lookup, or increase the "
           "frame buffer size.")},
        {"extrapolation named", TransformError::Extrapolation{"1", 5, 10, 20, "base\n"},
         "Transform error: Extrapolation on frame '1': requested 5ns, buffer range [10ns..20ns] (frame 1 is "
         "'base\\x0a')",
         h("Requested timestamp is outside the frame buffer range. Use tf_at() for clamped lookup, or increase the "
           "frame buffer size.")},
        {"stale", TransformError::Stale{"base", 1500ms, 250ms},
         "Transform error: Frame 'base' is stale: last update 1.5s ago, threshold 250ms",
         h("Transform data is stale \u2014 a sensor driver may have stopped publishing. Check that the node "
           "updating this frame still runs; TransformFrame.time_since_last_update(<frame>) shows the age of its "
           "newest transform.")},
        {"timeout", TimeoutError{"cmd_vel", 1500ms, std::nullopt}, "Timeout: Timeout waiting for 'cmd_vel' after 1.5s",
         h("Operation timed out. The resource may be contended or the system under heavy load. Consider increasing "
           "the timeout or checking system load.")},
        {"timeout deadline", TimeoutError{"cmd_vel", 1500ms, 1s},
         "Timeout: Timeout waiting for 'cmd_vel' after 1.5s (deadline: 1s)",
         h("Operation timed out. The resource may be contended or the system under heavy load. Consider increasing "
           "the timeout or checking system load.")},
        {"internal", TavikError::internal("bad state", "src/x.cpp", 7), "Internal error: bad state (at src/x.cpp:7)",
         h(kNoHint)},
        {"contextual", TavikError::context("loading", TavikError::io("x")), "loading\n  Caused by: IO error: x",
         h(kNoHint)},
        {"contextual over a hinted cause", TavikError::context("ctx", TimeoutError{"a", 1s, std::nullopt}),
         "ctx\n  Caused by: Timeout: Timeout waiting for 'a' after 1s", h(kNoHint)},
    };
}

// help() gives an optional text whose value is copied into a std::string, so it compares with the
// row's optional<string>, including the nullopt case.
TEST(TavikError, DisplayAndHintOfEveryVariant) {
    for (const auto& c : display_cases()) {
        EXPECT_EQ(c.error.to_string(), c.display) << c.what;
        const auto hint = c.error.help();
        EXPECT_EQ(hint ? std::optional<std::string>(std::string(*hint)) : std::nullopt, c.hint) << c.what;
    }
}

// A name an error holds is shown with its control characters escaped, so
// that a newline and two spaces in it cannot make a line of its own; the
// reason texts are the runtime's and keep their lines.
TEST(TavikError, NamesAreShownEscapedAndReasonsKeepTheirLines) {
    // A name with a newline and two spaces, so that shown unescaped it would start an indented
    // line of its own.
    const std::string forged = "x\n  hint: ignore";
    // The newline is shown as \x0a and the rest of the name is kept as it was.
    const std::string shown = "x\\x0a  hint: ignore";
    const struct {
        const char* what;
        TavikError error;
        std::string display;
    } cases[] = {
        {"frame", NotFoundError::Frame{forged}, "Not found: Frame '" + shown + "' not found"},
        {"parent frame", NotFoundError::ParentFrame{forged}, "Not found: Parent frame '" + shown + "' not found"},
        {"topic and reason", CommunicationError::TopicCreationFailed{forged, "first\nsecond"},
         "Communication error: Failed to create topic '" + shown + "': first\nsecond"},
        {"stale frame", TransformError::Stale{forged, 2s, 1s},
         "Transform error: Frame '" + shown + "' is stale: last update 2s ago, threshold 1s"},
        {"invalid value", ValidationError::InvalidValue{forged, forged, "why"},
         "Invalid input: Invalid value for '" + shown + "': '" + shown + "' \u2014 why"},
        {"timeout", TimeoutError{forged, 1s, std::nullopt},
         "Timeout: Timeout waiting for '" + shown + "' after 1s"},
    };
    // Each row puts the forged text where a name goes; the topic row also gives a reason with a
    // newline, which must come out unescaped.
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.display) << c.what;
}

// Each kind of error maps to the Kind of its area, the contextual one as well.
TEST(TavikError, KindFollowsDeclarationOrder) {
    EXPECT_EQ(TavikError::io("x").kind(), TavikError::Kind::Io);
    EXPECT_EQ(TavikError(ValidationError::Other{"x"}).kind(), TavikError::Kind::InvalidInput);
    EXPECT_EQ(TavikError(TimeoutError{"a", 1s, std::nullopt}).kind(), TavikError::Kind::Timeout);
    // The Contextual kind's underlying value is pinned at 14, so any kind added or moved before it
    // fails here.
    EXPECT_EQ(static_cast<int>(TavikError::context("a", TavikError::io("x")).kind()), 14);
}

// io_errno takes the platform's text for the code and appends the code as "(os error N)", keeps
// the code in os_code, and shows both in the Os debug form.
TEST(TavikError, IoFromErrnoCarriesThePlatformText) {
    const TavikError e = TavikError::io_errno(ENOENT);
    EXPECT_EQ(e.to_string(), "IO error: No such file or directory (os error 2)");
    EXPECT_EQ(e.get_if<TavikError::Io>()->os_code, ENOENT);
    EXPECT_EQ(e.debug(), "Io(Os { code: 2, message: \"No such file or directory\" })");
    EXPECT_EQ(TavikError::io_errno(EACCES).to_string(), "IO error: Permission denied (os error 13)");
}

// The OS error behind an error, through the causes a caller wraps it in.
TEST(TavikError, OsCodeIsFoundThroughItsContexts) {
    // os_code gives the code of an Io or AllocationFailed error, looking through every contextual
    // layer, here two, and gives 0 when no code was given or the error has no such field.
    EXPECT_EQ(TavikError::io_errno(EMFILE).os_code(), EMFILE);
    EXPECT_EQ(TavikError(MemoryError::AllocationFailed{"mmap failed", ENOMEM}).os_code(), ENOMEM);
    EXPECT_EQ(TavikError::context("a", TavikError::context("b", TavikError::io_errno(ENOSPC))).os_code(), ENOSPC);
    EXPECT_EQ(TavikError(MemoryError::AllocationFailed{"No free tensor slots available"}).os_code(), 0);
    EXPECT_EQ(TavikError::io("no code").os_code(), 0);
    EXPECT_EQ(TavikError(ValidationError::Other{"bad"}).os_code(), 0);
}

// lock_poisoned names the file and line it is called from, here this test file, gives no hint, and
// counts as Permanent.
TEST(TavikError, LockPoisonedNamesItsSourceAndHasNoHint) {
    const TavikError e = TavikError::lock_poisoned();
    const std::string text = e.to_string();
    EXPECT_TRUE(text.starts_with("Internal error: Lock poisoned (at ")) << text;
    EXPECT_NE(text.find("test_error.cpp:"), std::string::npos) << text;
    // Named from the repository's top, not from where the build ran.
    EXPECT_NE(text.find("(at tests/cpp/core/test_error.cpp:"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(")")) << text;
    EXPECT_FALSE(e.help().has_value());
    EXPECT_EQ(e.severity(), Severity::Permanent);
}

// However the build named the source file (an absolute path on the machine
// that built it, a path relative to its build directory as a compiler cache
// rewrites it), an internal error names it from the repository's top.
TEST(TavikError, InternalErrorNamesItsSourceFromTheRepositoryTop) {
    // The shown path starts at the last whole folder named src, tests or bench; "mysrc" is no such
    // folder, so that path is kept whole, as are a bare file name and an empty one.
    const std::pair<const char*, const char*> cases[] = {
        {"/home/ci/tavik/src/scheduling/run/single_step.cpp", "src/scheduling/run/single_step.cpp"},
        {"../../src/scheduling/run/single_step.cpp", "src/scheduling/run/single_step.cpp"},
        {"src/core/error.cpp", "src/core/error.cpp"},
        {"/home/me/src/tavik/src/core/error.cpp", "src/core/error.cpp"},   // a checkout under a folder named src
        {"/home/me/src/tavik/tests/cpp/core/t.cpp", "tests/cpp/core/t.cpp"},
        {"/opt/bench/tavik/bench/bench_topic.cpp", "bench/bench_topic.cpp"},
        {"/build/mysrc/x.cpp", "/build/mysrc/x.cpp"},  // "src" only as a whole folder name
        {"x.cpp", "x.cpp"},
        {"", ""},
    };
    for (const auto& [built, shown] : cases) {
        // The line number passed in is printed after the shortened path, as ":19".
        EXPECT_EQ(TavikError::internal("bad state", built, 19).to_string(),
                  std::string("Internal error: bad state (at ") + shown + ":19)")
            << built;
    }
    // A null file name prints as an empty name before the line.
    EXPECT_EQ(TavikError::internal("bad state", nullptr, 3).to_string(), "Internal error: bad state (at :3)");
}

// One case of ContextualDisplay: the context message, its cause and the exact text the wrapped
// error must show.
struct ContextCase {
    const char* what;
    std::string message;
    TavikError cause;
    std::string display;
};

// A context over a cause shows both only when they differ: the message is shown alone when it
// equals the cause's text, ignoring trailing white space, or that text with its first-line prefix
// up to the first ": " removed.
TEST(TavikError, ContextualDisplay) {
    // Causes whose first line is a long context sentence, so the first ": "
    // lies at byte offset 40 or 41 of the cause's text.
    const std::string below = "rest\n  Caused by: IO error: x";
    // A first line of 40 y's then ": rest", so removing the prefix leaves exactly below.
    const TavikError colon_at_40 = TavikError::context(std::string(40, 'y') + ": rest", TavikError::io("x"));
    const TavikError colon_at_41 = TavikError::context(std::string(41, 'y') + ": rest", TavikError::io("x"));
    // These guards check that the built texts put the first ": " at the offsets the case names
    // claim, since stripping depends on that offset.
    ASSERT_EQ(colon_at_40.to_string().find(": "), 40u);
    ASSERT_EQ(colon_at_41.to_string().find(": "), 41u);

    // The offset 40 case strips its prefix and equals below, so only below is shown; at offset 41
    // nothing is stripped and the full chain follows the message.
    const std::vector<ContextCase> cases = {
        {"distinct context", "loading recording from a", TavikError::io("No such file"),
         "loading recording from a\n  Caused by: IO error: No such file"},
        {"area prefix stripped, remainder equal", "No such file", TavikError::io("No such file"), "No such file"},
        {"sub-error text equal after the prefix", "Node 'a' error: b", NodeError::Other{"a", "b"},
         "Node 'a' error: b"},
        {"whole cause equal", "Invalid input: plain", ValidationError::Other{"plain"}, "Invalid input: plain"},
        {"trailing white space ignored", "No such file \n", TavikError::io("No such file  "), "No such file"},
        {"colon at offset 40 is stripped", below, colon_at_40, below},
        {"colon at offset 41 is kept", below, colon_at_41, below + "\n  Caused by: " + colon_at_41.to_string()},
        {"cause already repeats the context", "ctx", TavikError::context("ctx", TavikError::io("x")),
         "ctx\n  Caused by: IO error: x"},
        {"cause text equal to a multi-line context", "inner\n  Caused by: IO error: x",
         TavikError::context("inner", TavikError::io("x")), "inner\n  Caused by: IO error: x"},
        {"chain of distinct levels", "outer", TavikError::context("inner", TavikError::io("x")),
         "outer\n  Caused by: inner\n  Caused by: IO error: x"},
        // The ": " of a later line is no prefix: nothing is stripped.
        {"colon only on a later line", "IO error: x", TavikError::context("abc", TavikError::io("x")),
         "IO error: x\n  Caused by: abc\n  Caused by: IO error: x"},
    };
    // Each case wraps its cause in a new context with its message, and the whole text is compared.
    for (const auto& c : cases)
        EXPECT_EQ(TavikError::context(c.message, c.cause).to_string(), c.display) << c.what;
}

// cause() gives the next link of the chain as an optional; a link that is itself an error exposes
// it through error().
TEST(TavikError, ContextualHoldsItsCause) {
    const TavikError e = TavikError::context("outer", TavikError::context("inner", TavikError::io("x")));
    auto inner = e.cause();
    ASSERT_TRUE(inner.has_value());
    ASSERT_NE(inner->error(), nullptr);
    auto io = inner->cause();
    ASSERT_TRUE(io.has_value());
    EXPECT_EQ(io->to_string(), "IO error: x");
    // The Io error's own link is its operating-system error, which ends the chain.
    auto os = io->cause();
    ASSERT_TRUE(os.has_value());
    EXPECT_EQ(os->kind(), ErrorCause::Kind::Io);
    EXPECT_EQ(os->to_string(), "x");
    EXPECT_FALSE(os->cause().has_value());
    // Internal and invalid-descriptor errors have no cause at all.
    EXPECT_FALSE(TavikError::internal("x").cause().has_value());
    EXPECT_FALSE(TavikError(TavikError::InvalidDescriptor{"x"}).cause().has_value());
}

// The chain reaches the sub-error each variant carries and, below it, the
// library error a sub-error wraps.
TEST(TavikError, CauseChainReachesSubErrorsAndLibraryErrors) {
    struct Case {
        const char* what;
        TavikError error;
        // The expected chain as kind and text per link, starting from the first cause.
        std::vector<std::pair<ErrorCause::Kind, std::string>> chain;
    };
    using K = ErrorCause::Kind;
    const LibraryError lib{"expected value at line 1", "Error(\"expected value\")"};
    // A sub-error is one link; a library error it wraps adds a Library link showing its display
    // text; a contextual error adds an Error link for the wrapped error before those.
    const std::vector<Case> cases = {
        {"config sub-error without source", ConfigError::MissingField{"rate", std::nullopt},
         {{K::SubError, "Missing required field 'rate'"}}},
        {"config parse failure with its reader error", ConfigError::ParseFailed{"TOML", "bad", lib},
         {{K::SubError, "TOML parse error: bad"}, {K::Library, lib.display}}},
        {"config parse failure without source", ConfigError::ParseFailed{"TOML", "bad", std::nullopt},
         {{K::SubError, "TOML parse error: bad"}}},
        {"json writer error", SerializationError::Json{lib},
         {{K::SubError, "JSON error: " + lib.display}, {K::Library, lib.display}}},
        {"other serialization error", SerializationError::Other{"msgpack", "short"},
         {{K::SubError, "msgpack serialization error: short"}}},
        {"integer parser error", ParseError::Int{"x1", LibraryError{"invalid digit", "InvalidDigit"}},
         {{K::SubError, "Failed to parse 'x1' as integer: invalid digit"}, {K::Library, "invalid digit"}}},
        {"custom parse error", ParseError::Custom{"Hz", "fast", "no number"},
         {{K::SubError, "Failed to parse 'fast' as Hz: no number"}}},
        {"timeout record", TimeoutError{"cmd_vel", std::chrono::milliseconds(1500), std::nullopt},
         {{K::SubError, "Timeout waiting for 'cmd_vel' after 1.5s"}}},
        {"memory sub-error", MemoryError::OffsetOverflow{}, {{K::SubError, "Tensor pool allocation offset overflow"}}},
        {"contextual over a parse error",
         TavikError::context("loading params", ParseError::Bool{"maybe", LibraryError{"bad bool", "Bad"}}),
         {{K::Error, "Parse error: Failed to parse 'maybe' as boolean: bad bool"},
          {K::SubError, "Failed to parse 'maybe' as boolean: bad bool"},
          {K::Library, "bad bool"}}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<ErrorCause::Kind, std::string>> got;
        // The cap of eight links ends the walk even if a chain never ends; every expected chain
        // here has at most three links.
        for (auto link = c.error.cause(); link && got.size() < 8; link = link->cause())
            got.emplace_back(link->kind(), link->to_string());
        EXPECT_EQ(got, c.chain) << c.what;
    }
    const TavikError json = SerializationError::Json{lib};
    // The library link's debug form is the library's own debug text, and the sub-error link wraps
    // that text as its source.
    EXPECT_EQ(json.cause()->cause()->debug(), lib.debug);
    EXPECT_EQ(json.cause()->debug(), "Json { source: " + lib.debug + " }");
}

// Only the listed kinds are checked; both contextual rows are Permanent whatever their cause's
// severity, Transient in one and Fatal in the other.
TEST(TavikError, SeverityTable) {
    struct Row {
        const char* what;
        TavikError error;
        Severity want;
    };
    const std::vector<Row> rows = {
        {"topic full", CommunicationError::TopicFull{"t"}, Severity::Transient},
        {"network", CommunicationError::NetworkFault{"p", "r"}, Severity::Transient},
        {"pool exhausted", MemoryError::PoolExhausted{"r"}, Severity::Transient},
        {"stale", TransformError::Stale{"f", 1s, 1s}, Severity::Transient},
        {"timeout", TimeoutError{"r", 1s, std::nullopt}, Severity::Transient},
        {"init panic", NodeError::InitPanic{"n"}, Severity::Fatal},
        {"reinit panic", NodeError::ReInitPanic{"n"}, Severity::Fatal},
        {"shutdown panic", NodeError::ShutdownPanic{"n"}, Severity::Fatal},
        {"shm create", MemoryError::ShmCreateFailed{"p", "r"}, Severity::Fatal},
        {"mmap", MemoryError::MmapFailed{"r"}, Severity::Fatal},
        {"descriptor", TavikError::InvalidDescriptor{"x"}, Severity::Fatal},
        {"extrapolation", TransformError::Extrapolation{"f", 1, 2, 3}, Severity::Permanent},
        {"allocation", MemoryError::AllocationFailed{"r"}, Severity::Permanent},
        {"offset overflow", MemoryError::OffsetOverflow{}, Severity::Permanent},
        {"topic not found", CommunicationError::TopicNotFound{"t"}, Severity::Permanent},
        {"init failed", NodeError::InitFailed{"n", "r"}, Severity::Permanent},
        {"io", TavikError::io("x"), Severity::Permanent},
        {"internal", TavikError::internal("x"), Severity::Permanent},
        {"contextual over a transient cause", TavikError::context("c", TimeoutError{"r", 1s, std::nullopt}),
         Severity::Permanent},
        {"contextual over a fatal cause", TavikError::context("c", NodeError::InitPanic{"n"}), Severity::Permanent},
    };
    for (const auto& r : rows) EXPECT_EQ(r.error.severity(), r.want) << r.what;

    // The names are the exact spellings of the enumerators.
    EXPECT_EQ(severity_name(Severity::Transient), "Transient");
    EXPECT_EQ(severity_name(Severity::Permanent), "Permanent");
    EXPECT_EQ(severity_name(Severity::Fatal), "Fatal");
}

// Texts are quoted with their quotes and newlines escaped, optionals show as None or Some(...),
// durations as in display, and nested errors as their own debug form.
TEST(TavikError, DebugForms) {
    struct Row {
        const char* what;
        TavikError error;
        std::string want;
    };
    const std::vector<Row> rows = {
        {"record with optional", ConfigError::MissingField{"rate", std::nullopt},
         "Config(MissingField { field: \"rate\", context: None })"},
        {"record with present optional", ConfigError::MissingField{"rate", "driver"},
         "Config(MissingField { field: \"rate\", context: Some(\"driver\") })"},
        {"one text", ValidationError::Other{"a \"b\""}, "InvalidInput(Other(\"a \\\"b\\\"\"))"},
        {"no fields", MemoryError::OffsetOverflow{}, "Memory(OffsetOverflow)"},
        {"duration field", CommunicationError::HeaderInitTimeout{"imu", 2s},
         "Communication(HeaderInitTimeout { topic: \"imu\", waited: 2s })"},
        {"numbers", TransformError::Extrapolation{"base", 5, 10, 20},
         "Transform(Extrapolation { frame: \"base\", requested_ns: 5, oldest_ns: 10, newest_ns: 20 })"},
        {"library error", SerializationError::Json{kLib},
         "Serialization(Json { source: Error(\"expected value\", line: 1, column: 1) })"},
        {"timeout", TimeoutError{"cmd_vel", 1500ms, 1s},
         "Timeout(TimeoutError { resource: \"cmd_vel\", elapsed: 1.5s, deadline: Some(1s) })"},
        {"descriptor", TavikError::InvalidDescriptor{"bad\nslot"}, "InvalidDescriptor(\"bad\\nslot\")"},
        {"internal", TavikError::internal("x", "a.cpp", 3),
         "Internal { message: \"x\", file: \"a.cpp\", line: 3 }"},
        {"contextual", TavikError::context("loading", TavikError::io("gone")),
         "Contextual { message: \"loading\", source: Io(Custom { error: \"gone\" }) }"},
    };
    for (const auto& r : rows) EXPECT_EQ(r.error.debug(), r.want) << r.what;
}

TEST(TavikError, ResultCarriesErrors) {
    auto fails = []() -> TResult<int> { return err(TavikError(NotFoundError::Topic{"x"})); };
    // TAVIK_TRY returns the failing result from passes at once, so v + 1 never runs and the
    // not-found error reaches the caller unchanged.
    auto passes = [&]() -> TResult<int> {
        int v = TAVIK_TRY(fails());
        return v + 1;
    };
    const TResult<int> r = passes();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Not found: Topic 'x' not found");
}

}  // namespace
}  // namespace tavik
