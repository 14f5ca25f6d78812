/*
 * Turns a TavikError and its sub-errors into text: a one-line display message, a debug form shaped
 * like Name { field: value }, an optional hint on what to try, and a severity class. Each
 * sub-error is a std::variant visited with an Overload of lambdas, one per alternative, so in
 * visits with no catch-all lambda a new alternative fails to compile until it is handled. Names
 * and values drawn from outside pass through shown. ErrorCause walks a chain of causes through
 * pointers borrowed from the error, so no ErrorCause may outlive the TavikError it came from.
 */
#include "core/error.hpp"

#include <fmt/format.h>

#include <cstring>

#include "core/format.hpp"
#include "core/source_path.hpp"
#include "sys/terminal.hpp"

namespace tavik {

namespace {

// Takes every lambda passed as a base class and brings all their call operators into one overload
// set. std::visit then calls the lambda whose parameter matches the held alternative, and a const
// auto& lambda takes whatever no exact one matches.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
// Deduction guide, so Overload{f, g} deduces its F... from the lambdas' closure types, which have
// no names to write.
template <class... F>
Overload(F...) -> Overload<F...>;

// ---- display texts of the sub-errors ----

// A name or a value an error names (a frame, a topic, a key, what a program
// passed) as its display text shows it: each control character escaped, so
// that a name cannot forge a line (a "  hint: " of its own, say) or move the
// cursor; the reasons are the runtime's own texts.
std::string shown(std::string_view name) { return sys::escape_control_chars(name); }

// Message of a config error without the area prefix that TavikError::to_string puts in front.
// Names from input go through shown, while format, reason and expected print as they are.
std::string display(const ConfigError& e) {
    return std::visit(
        Overload{
            [](const ConfigError::ParseFailed& x) { return fmt::format("{} parse error: {}", x.format, x.reason); },
            [](const ConfigError::MissingField& x) {
                // context is optional: field 'port' with context 'server' reads Missing required
                // field 'port' in server, and with no context the text ends at the closing quote.
                return fmt::format("Missing required field '{}'{}", shown(x.field),
                                   x.context ? fmt::format(" in {}", *x.context) : std::string());
            },
            [](const ConfigError::ValidationFailed& x) {
                // Both the field and the value actually found are escaped, since either may come
                // from the text being read.
                return fmt::format("Validation failed for '{}': expected {}, got '{}'", shown(x.field), x.expected,
                                   shown(x.actual));
            },
            [](const ConfigError::InvalidValue& x) {
                // The key is escaped and the reason appended after a colon.
                return fmt::format("Invalid config value for '{}': {}", shown(x.key), x.reason);
            },
            [](const ConfigError::Other& x) { return x.text; },
        },
        e.v);
}

// The topic or peer is quoted after escaping; SerializationFailed and ActionFailed name no topic
// and show only their reason.
std::string display(const CommunicationError& e) {
    return std::visit(
        Overload{
            [](const CommunicationError::TopicFull& x) { return fmt::format("Topic '{}' is full", shown(x.topic)); },
            [](const CommunicationError::TopicNotFound& x) { return fmt::format("Topic '{}' not found", shown(x.topic)); },
            [](const CommunicationError::TopicCreationFailed& x) {
                return fmt::format("Failed to create topic '{}': {}", shown(x.topic), x.reason);
            },
            [](const CommunicationError::HeaderInitTimeout& x) {
                // waited prints through format_duration, the same rendering TimeoutError and Stale
                // use for their durations.
                return fmt::format(
                    "Topic '{}': timed out after {} waiting for the creating process to initialize the topic header",
                    shown(x.topic), format_duration(x.waited));
            },
            [](const CommunicationError::NetworkFault& x) {
                return fmt::format("Network fault for '{}': {}", shown(x.peer), x.reason);
            },
            [](const CommunicationError::SerializationFailed& x) {
                return fmt::format("Communication serialization failed: {}", x.reason);
            },
            [](const CommunicationError::ActionFailed& x) { return fmt::format("Action failed: {}", x.reason); },
        },
        e.v);
}

// Every alternative names the node. The three panic forms give only the phase (init, re-init or
// shutdown) and carry no reason.
std::string display(const NodeError& e) {
    return std::visit(
        Overload{
            [](const NodeError::InitPanic& x) { return fmt::format("Node '{}' panicked during init", shown(x.node)); },
            [](const NodeError::ReInitPanic& x) { return fmt::format("Node '{}' panicked during re-init", shown(x.node)); },
            [](const NodeError::ShutdownPanic& x) {
                return fmt::format("Node '{}' panicked during shutdown", shown(x.node));
            },
            [](const NodeError::InitFailed& x) { return fmt::format("Node '{}' init failed: {}", shown(x.node), x.reason); },
            [](const NodeError::TickFailed& x) { return fmt::format("Node '{}' tick failed: {}", shown(x.node), x.reason); },
            [](const NodeError::Other& x) { return fmt::format("Node '{}' error: {}", shown(x.node), x.message); },
        },
        e.v);
}

// Only ShmCreateFailed names something from outside, its path. OffsetOverflow has no fields, so
// its text is fixed.
std::string display(const MemoryError& e) {
    return std::visit(
        Overload{
            [](const MemoryError::PoolExhausted& x) { return fmt::format("Pool exhausted: {}", x.reason); },
            [](const MemoryError::AllocationFailed& x) { return fmt::format("Allocation failed: {}", x.reason); },
            [](const MemoryError::ShmCreateFailed& x) {
                return fmt::format("SHM failed for '{}': {}", shown(x.path), x.reason);
            },
            [](const MemoryError::MmapFailed& x) { return fmt::format("mmap failed: {}", x.reason); },
            [](const MemoryError::OffsetOverflow&) { return std::string("Tensor pool allocation offset overflow"); },
        },
        e.v);
}

// Json, Yaml and Toml wrap a LibraryError and show its display text; its debug text appears only
// in the debug form.
std::string display(const SerializationError& e) {
    return std::visit(
        Overload{
            [](const SerializationError::Json& x) { return fmt::format("JSON error: {}", x.source.display); },
            [](const SerializationError::Yaml& x) { return fmt::format("YAML error: {}", x.source.display); },
            [](const SerializationError::Toml& x) {
                return fmt::format("TOML serialization error: {}", x.source.display);
            },
            [](const SerializationError::Other& x) {
                return fmt::format("{} serialization error: {}", x.format, x.reason);
            },
        },
        e.v);
}

// Other and WithSuggestion take the kind word from the error itself, so kind Sensor with name imu
// reads Sensor 'imu' not found.
std::string display(const NotFoundError& e) {
    return std::visit(
        Overload{
            [](const NotFoundError::Frame& x) { return fmt::format("Frame '{}' not found", shown(x.name)); },
            [](const NotFoundError::ParentFrame& x) { return fmt::format("Parent frame '{}' not found", shown(x.name)); },
            [](const NotFoundError::Topic& x) { return fmt::format("Topic '{}' not found", shown(x.name)); },
            [](const NotFoundError::Node& x) { return fmt::format("Node '{}' not found", shown(x.name)); },
            [](const NotFoundError::Service& x) { return fmt::format("Service '{}' not found", shown(x.name)); },
            [](const NotFoundError::Action& x) { return fmt::format("Action '{}' not found", shown(x.name)); },
            [](const NotFoundError::Parameter& x) { return fmt::format("Parameter '{}' not found", shown(x.name)); },
            [](const NotFoundError::Other& x) { return fmt::format("{} '{}' not found", x.kind, shown(x.name)); },
            [](const NotFoundError::WithSuggestion& x) {
                // The suggestion is escaped the same way as the name it is offered for.
                return fmt::format("{} '{}' not found. Did you mean '{}'?", x.kind, shown(x.name), shown(x.suggestion));
            },
        },
        e.v);
}

// resource_type, name, resource and scheduler are escaped; required_permission, feature and reason
// print raw.
std::string display(const ResourceError& e) {
    return std::visit(
        Overload{
            [](const ResourceError::AlreadyExists& x) {
                return fmt::format("{} '{}' already exists", shown(x.resource_type), shown(x.name));
            },
            [](const ResourceError::PermissionDenied& x) {
                return fmt::format("Permission denied on '{}': requires {}", shown(x.resource), x.required_permission);
            },
            [](const ResourceError::Unsupported& x) { return fmt::format("Unsupported: {} ({})", x.feature, x.reason); },
            [](const ResourceError::EmergencyStopLatched& x) {
                return fmt::format("Scheduler '{}' ticks no node: its emergency stop is latched ({}), and an emergency "
                                   "stop is final. Make a new Scheduler to run again.",
                                   shown(x.scheduler), x.reason);
            },
        },
        e.v);
}

// min, max and actual are texts here and are escaped too. Field speed with min 0, max 10 and
// actual 12 reads 'speed' out of range: expected [0..10], got 12.
std::string display(const ValidationError& e) {
    return std::visit(
        Overload{
            [](const ValidationError::OutOfRange& x) {
                return fmt::format("'{}' out of range: expected [{}..{}], got {}", shown(x.field), shown(x.min),
                                   shown(x.max), shown(x.actual));
            },
            [](const ValidationError::InvalidFormat& x) {
                return fmt::format("Invalid format for '{}': expected {}, got '{}'", shown(x.field), x.expected_format,
                                   shown(x.actual));
            },
            [](const ValidationError::InvalidEnum& x) {
                // valid_options is inserted, unescaped, as one preformatted text inside the
                // brackets.
                return fmt::format("Invalid value for '{}': must be one of [{}], got '{}'", shown(x.field),
                                   x.valid_options, shown(x.actual));
            },
            [](const ValidationError::MissingRequired& x) {
                return fmt::format("Missing required field '{}'", shown(x.field));
            },
            [](const ValidationError::ConstraintViolation& x) {
                return fmt::format("Constraint violated for '{}': {}", shown(x.field), x.constraint);
            },
            [](const ValidationError::InvalidValue& x) {
                return fmt::format("Invalid value for '{}': '{}' \u2014 {}", shown(x.field), shown(x.value), x.reason);
            },
            [](const ValidationError::Conflict& x) {
                return fmt::format("Conflicting configuration: '{}' vs '{}' \u2014 {}", shown(x.field_a),
                                   shown(x.field_b), x.reason);
            },
            [](const ValidationError::Other& x) { return x.text; },
        },
        e.v);
}

// Int, Float and Bool show the input and the wrapped LibraryError's display text; Custom has no
// library source and names the target type itself.
std::string display(const ParseError& e) {
    return std::visit(
        Overload{
            [](const ParseError::Int& x) {
                return fmt::format("Failed to parse '{}' as integer: {}", shown(x.input), x.source.display);
            },
            [](const ParseError::Float& x) {
                return fmt::format("Failed to parse '{}' as float: {}", shown(x.input), x.source.display);
            },
            [](const ParseError::Bool& x) {
                return fmt::format("Failed to parse '{}' as boolean: {}", shown(x.input), x.source.display);
            },
            [](const ParseError::Custom& x) {
                return fmt::format("Failed to parse '{}' as {}: {}", shown(x.input), shown(x.type_name), x.reason);
            },
        },
        e.v);
}

std::string display(const TransformError& e) {
    return std::visit(
        Overload{
            [](const TransformError::Extrapolation& x) {
                // The frame's name is appended only when name is non-empty. Frame 3 named base,
                // requested 10 with range 20 to 50, reads Extrapolation on frame '3': requested
                // 10ns, buffer range [20ns..50ns] (frame 3 is 'base').
                return fmt::format("Extrapolation on frame '{}': requested {}ns, buffer range [{}ns..{}ns]{}",
                                   shown(x.frame), x.requested_ns, x.oldest_ns, x.newest_ns,
                                   x.name.empty() ? std::string()
                                                  : fmt::format(" (frame {} is '{}')", shown(x.frame), shown(x.name)));
            },
            [](const TransformError::Stale& x) {
                // age and threshold both go through format_duration, so they read in the same
                // units as every other duration in these texts.
                return fmt::format("Frame '{}' is stale: last update {} ago, threshold {}", shown(x.frame),
                                   format_duration(x.age), format_duration(x.threshold));
            },
        },
        e.v);
}

// The deadline part appears only when one was set; elapsed is always shown.
std::string display(const TimeoutError& e) {
    return fmt::format("Timeout waiting for '{}' after {}{}", shown(e.resource), format_duration(e.elapsed),
                       e.deadline ? fmt::format(" (deadline: {})", format_duration(*e.deadline)) : std::string());
}

// Drops trailing space, tab, newline, carriage return, vertical tab and form feed, the six
// whitespace characters of the C locale. Leading whitespace stays, and an all-blank input gives an
// empty string.
std::string trim_end(std::string_view s) {
    size_t n = s.size();
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\n' || s[n - 1] == '\r' ||
                     s[n - 1] == '\v' || s[n - 1] == '\f'))
        --n;
    // substr copies only the kept prefix; the input view is never changed.
    return std::string(s.substr(0, n));
}

// A context line over its cause's text, printed once when it only repeats it.
std::string display_contextual(const TavikError::Contextual& c) {
    // Both texts are compared with trailing whitespace removed, so a message and a cause that
    // differ only in a final newline count as equal.
    const std::string m = trim_end(c.message);
    // With no source s is empty, so at this step only an empty message matches it.
    const std::string s = c.source ? trim_end(c.source->to_string()) : std::string();
    // A cause whose to_string is exactly the context message, both reading timeout for example,
    // prints once as timeout.
    if (s == m) return m;

    // Strip a short area prefix ("IO error: ") off the cause before comparing.
    std::string_view t = s;
    // Only the cause's first line is searched for ': ', so a colon in a later line, such as inside
    // a nested Caused by, never strips anything.
    const std::string_view first_line = std::string_view(s).substr(0, s.find('\n'));
    const size_t colon = first_line.find(": ");
    // The prefix counts only when ': ' starts within the first 40 characters. For 'IO error: disk
    // full' colon is 8 and t becomes 'disk full', so a context of 'disk full' prints once.
    if (colon != std::string_view::npos && colon <= 40) t = std::string_view(s).substr(colon + 2);
    if (t == m) return m;

    // When the cause already begins with this message followed by its own Caused by line, only the
    // cause text is returned, so the message is not printed twice.
    if (s.starts_with(m + "\n  Caused by:")) return s;
    // Otherwise two lines: message loading map over cause IO error: not found gives loading map,
    // then '  Caused by: IO error: not found', using the cause's full text with its prefix.
    return fmt::format("{}\n  Caused by: {}", m, s);
}

// ---- debug forms ----

std::string dbg(const std::string& s) { return debug_string(s); }
std::string dbg(Duration d) { return format_duration(d); }
// uint64_t is the only integer overload, so callers cast narrower or signed values to it first, as
// Internal's line and Io's code are.
std::string dbg(uint64_t n) { return std::to_string(n); }
// A library error's debug form is its stored debug text, used as is.
std::string dbg(const LibraryError& e) { return e.debug; }
// An optional prints as None, or as Some(...) around its value's own dbg form, so it resolves only
// for a T that has a dbg overload.
template <class T>
std::string dbg(const std::optional<T>& o) {
    return o ? "Some(" + dbg(*o) + ")" : std::string("None");
}

// Name { a: .., b: .. }
struct Record {
    // out accumulates the text, and done returns it with the closing brace added.
    std::string out;
    // first stays true until a field is added; it chooses ' { ' over ', ' for the next field and
    // tells done whether a brace needs closing.
    bool first = true;
    explicit Record(std::string_view name) : out(name) {}
    template <class T>
    Record& field(std::string_view name, const T& v) {
        out += first ? " { " : ", ";
        first = false;
        out += name;
        out += ": ";
        out += dbg(v);
        return *this;
    }
    // A record with no fields is its bare name, so Record("X").done() gives X, while
    // Record("X").field("n", uint64_t{3}).done() gives X { n: 3 }.
    std::string done() { return first ? out : out + " }"; }
};

// Each alternative prints as a record of its own name and fields; Other is a tuple, Other(...)
// around the text's debug form.
std::string debug(const ConfigError& e) {
    return std::visit(
        Overload{
            [](const ConfigError::ParseFailed& x) {
                // source is an optional LibraryError, so it prints as Some(its debug text) or as
                // None.
                return Record("ParseFailed").field("format", x.format).field("reason", x.reason).field("source", x.source).done();
            },
            [](const ConfigError::MissingField& x) {
                return Record("MissingField").field("field", x.field).field("context", x.context).done();
            },
            [](const ConfigError::ValidationFailed& x) {
                return Record("ValidationFailed").field("field", x.field).field("expected", x.expected).field("actual", x.actual).done();
            },
            [](const ConfigError::InvalidValue& x) {
                return Record("InvalidValue").field("key", x.key).field("reason", x.reason).done();
            },
            [](const ConfigError::Other& x) { return "Other(" + dbg(x.text) + ")"; },
        },
        e.v);
}

std::string debug(const CommunicationError& e) {
    return std::visit(
        Overload{
            [](const CommunicationError::TopicFull& x) { return Record("TopicFull").field("topic", x.topic).done(); },
            [](const CommunicationError::TopicNotFound& x) {
                return Record("TopicNotFound").field("topic", x.topic).done();
            },
            [](const CommunicationError::TopicCreationFailed& x) {
                return Record("TopicCreationFailed").field("topic", x.topic).field("reason", x.reason).done();
            },
            [](const CommunicationError::HeaderInitTimeout& x) {
                // waited prints through format_duration, as in the display text.
                return Record("HeaderInitTimeout").field("topic", x.topic).field("waited", x.waited).done();
            },
            [](const CommunicationError::NetworkFault& x) {
                return Record("NetworkFault").field("peer", x.peer).field("reason", x.reason).done();
            },
            [](const CommunicationError::SerializationFailed& x) {
                return Record("SerializationFailed").field("reason", x.reason).done();
            },
            [](const CommunicationError::ActionFailed& x) {
                return Record("ActionFailed").field("reason", x.reason).done();
            },
        },
        e.v);
}

std::string debug(const NodeError& e) {
    return std::visit(
        Overload{
            [](const NodeError::InitPanic& x) { return Record("InitPanic").field("node", x.node).done(); },
            [](const NodeError::ReInitPanic& x) { return Record("ReInitPanic").field("node", x.node).done(); },
            [](const NodeError::ShutdownPanic& x) { return Record("ShutdownPanic").field("node", x.node).done(); },
            [](const NodeError::InitFailed& x) {
                return Record("InitFailed").field("node", x.node).field("reason", x.reason).done();
            },
            [](const NodeError::TickFailed& x) {
                return Record("TickFailed").field("node", x.node).field("reason", x.reason).done();
            },
            [](const NodeError::Other& x) {
                return Record("Other").field("node", x.node).field("message", x.message).done();
            },
        },
        e.v);
}

std::string debug(const MemoryError& e) {
    return std::visit(
        Overload{
            [](const MemoryError::PoolExhausted& x) { return Record("PoolExhausted").field("reason", x.reason).done(); },
            [](const MemoryError::AllocationFailed& x) {
                return Record("AllocationFailed").field("reason", x.reason).done();
            },
            [](const MemoryError::ShmCreateFailed& x) {
                return Record("ShmCreateFailed").field("path", x.path).field("reason", x.reason).done();
            },
            [](const MemoryError::MmapFailed& x) { return Record("MmapFailed").field("reason", x.reason).done(); },
            [](const MemoryError::OffsetOverflow&) { return std::string("OffsetOverflow"); },
        },
        e.v);
}

// Json, Yaml and Toml each show their LibraryError source through dbg, which gives the library's
// stored debug text.
std::string debug(const SerializationError& e) {
    return std::visit(
        Overload{
            [](const SerializationError::Json& x) { return Record("Json").field("source", x.source).done(); },
            [](const SerializationError::Yaml& x) { return Record("Yaml").field("source", x.source).done(); },
            [](const SerializationError::Toml& x) { return Record("Toml").field("source", x.source).done(); },
            [](const SerializationError::Other& x) {
                return Record("Other").field("format", x.format).field("reason", x.reason).done();
            },
        },
        e.v);
}

// Every alternative records its name; only Other and WithSuggestion add a kind.
std::string debug(const NotFoundError& e) {
    return std::visit(
        Overload{
            [](const NotFoundError::Frame& x) { return Record("Frame").field("name", x.name).done(); },
            [](const NotFoundError::ParentFrame& x) { return Record("ParentFrame").field("name", x.name).done(); },
            [](const NotFoundError::Topic& x) { return Record("Topic").field("name", x.name).done(); },
            [](const NotFoundError::Node& x) { return Record("Node").field("name", x.name).done(); },
            [](const NotFoundError::Service& x) { return Record("Service").field("name", x.name).done(); },
            [](const NotFoundError::Action& x) { return Record("Action").field("name", x.name).done(); },
            [](const NotFoundError::Parameter& x) { return Record("Parameter").field("name", x.name).done(); },
            [](const NotFoundError::Other& x) {
                return Record("Other").field("kind", x.kind).field("name", x.name).done();
            },
            [](const NotFoundError::WithSuggestion& x) {
                return Record("WithSuggestion").field("kind", x.kind).field("name", x.name).field("suggestion", x.suggestion).done();
            },
        },
        e.v);
}

std::string debug(const ResourceError& e) {
    return std::visit(
        Overload{
            [](const ResourceError::AlreadyExists& x) {
                return Record("AlreadyExists").field("resource_type", x.resource_type).field("name", x.name).done();
            },
            [](const ResourceError::PermissionDenied& x) {
                return Record("PermissionDenied")
                    .field("resource", x.resource)
                    .field("required_permission", x.required_permission)
                    .done();
            },
            [](const ResourceError::Unsupported& x) {
                return Record("Unsupported").field("feature", x.feature).field("reason", x.reason).done();
            },
            [](const ResourceError::EmergencyStopLatched& x) {
                return Record("EmergencyStopLatched").field("scheduler", x.scheduler).field("reason", x.reason).done();
            },
        },
        e.v);
}

std::string debug(const ValidationError& e) {
    return std::visit(
        Overload{
            [](const ValidationError::OutOfRange& x) {
                return Record("OutOfRange").field("field", x.field).field("min", x.min).field("max", x.max).field("actual", x.actual).done();
            },
            [](const ValidationError::InvalidFormat& x) {
                return Record("InvalidFormat")
                    .field("field", x.field)
                    .field("expected_format", x.expected_format)
                    .field("actual", x.actual)
                    .done();
            },
            [](const ValidationError::InvalidEnum& x) {
                return Record("InvalidEnum")
                    .field("field", x.field)
                    .field("valid_options", x.valid_options)
                    .field("actual", x.actual)
                    .done();
            },
            [](const ValidationError::MissingRequired& x) {
                return Record("MissingRequired").field("field", x.field).done();
            },
            [](const ValidationError::ConstraintViolation& x) {
                return Record("ConstraintViolation").field("field", x.field).field("constraint", x.constraint).done();
            },
            [](const ValidationError::InvalidValue& x) {
                return Record("InvalidValue").field("field", x.field).field("value", x.value).field("reason", x.reason).done();
            },
            [](const ValidationError::Conflict& x) {
                return Record("Conflict").field("field_a", x.field_a).field("field_b", x.field_b).field("reason", x.reason).done();
            },
            [](const ValidationError::Other& x) { return "Other(" + dbg(x.text) + ")"; },
        },
        e.v);
}

std::string debug(const ParseError& e) {
    return std::visit(
        Overload{
            [](const ParseError::Int& x) { return Record("Int").field("input", x.input).field("source", x.source).done(); },
            [](const ParseError::Float& x) {
                return Record("Float").field("input", x.input).field("source", x.source).done();
            },
            [](const ParseError::Bool& x) {
                return Record("Bool").field("input", x.input).field("source", x.source).done();
            },
            [](const ParseError::Custom& x) {
                return Record("Custom").field("type_name", x.type_name).field("input", x.input).field("reason", x.reason).done();
            },
        },
        e.v);
}

std::string debug(const TransformError& e) {
    return std::visit(
        Overload{
            [](const TransformError::Extrapolation& x) {
                // The debug form lists the frame and the three times but not name, which only the
                // display text shows.
                return Record("Extrapolation")
                    .field("frame", x.frame)
                    .field("requested_ns", x.requested_ns)
                    .field("oldest_ns", x.oldest_ns)
                    .field("newest_ns", x.newest_ns)
                    .done();
            },
            [](const TransformError::Stale& x) {
                return Record("Stale").field("frame", x.frame).field("age", x.age).field("threshold", x.threshold).done();
            },
        },
        e.v);
}

std::string debug(const TimeoutError& e) {
    // deadline is optional and prints as Some(<duration>) or None.
    return Record("TimeoutError").field("resource", e.resource).field("elapsed", e.elapsed).field("deadline", e.deadline).done();
}

// An operating-system error in the form the platform layer shows it:
// Os { code: 2, message: "No such file or directory" }, or the plain text.
std::string debug(const TavikError::Io& e) {
    // os_code 0 marks an Io built from text alone by TavikError::io, which prints as Custom {
    // error: .. }.
    if (e.os_code == 0) return Record("Custom").field("error", e.text).done();
    std::string message = e.text;
    // io_errno ends its text with this suffix. Removing it leaves message holding only the system
    // text, so '<text> (os error 2)' gives '<text>' next to code: 2.
    const std::string suffix = fmt::format(" (os error {})", e.os_code);
    // The suffix is cut only when it matches the stored code exactly; any other text is kept
    // whole.
    if (message.ends_with(suffix)) message.resize(message.size() - suffix.size());
    // The code goes through uint32_t before widening so that dbg(uint64_t) applies. Code 2 prints
    // 2, while a negative code prints its 32-bit unsigned value, so -1 prints as 4294967295.
    return Record("Os").field("code", static_cast<uint64_t>(static_cast<uint32_t>(e.os_code))).field("message", message).done();
}

// Wraps a sub-error's debug form in the name of the TavikError alternative, for example
// Config(MissingField { .. }).
std::string wrap_debug(std::string_view name, const std::string& inner) { return fmt::format("{}({})", name, inner); }

// ---- hints ----

using Hint = std::optional<std::string_view>;

// Returned hints are string literals, so each string_view stays valid for the whole program.
// InvalidValue and Other fall to the catch-all and get none.
Hint hint(const ConfigError& e) {
    return std::visit(
        Overload{
            [](const ConfigError::ParseFailed&) -> Hint {
                return "Check the config file syntax. Run a linter for the format (e.g., `taplo check` for TOML, "
                       "`yamllint` for YAML).";
            },
            [](const ConfigError::MissingField&) -> Hint {
                return "A required field is missing from the config file. Check the documentation for the expected "
                       "schema.";
            },
            [](const ConfigError::ValidationFailed&) -> Hint {
                return "A config value failed validation. Check the field's allowed values in the documentation.";
            },
            [](const auto&) -> Hint { return std::nullopt; },
        },
        e.v);
}

// Every alternative is listed with no catch-all, so a new one fails to compile here until it is
// given a hint or an explicit nullopt.
Hint hint(const CommunicationError& e) {
    return std::visit(
        Overload{
            [](const CommunicationError::TopicFull&) -> Hint {
                return "Subscriber is slower than publisher. Increase ring buffer capacity or reduce publish rate.";
            },
            [](const CommunicationError::TopicNotFound&) -> Hint {
                return "Create the topic before subscribing, or check for typos in the topic name. The topic files "
                       "of a namespace are in /dev/shm/tavik_<namespace>/topics.";
            },
            [](const CommunicationError::TopicCreationFailed&) -> Hint {
                return "Check shared memory permissions and available space. df -h /dev/shm shows the space left; "
                       "files left behind by crashed programs are removed by: tavik clean --shm";
            },
            [](const CommunicationError::HeaderInitTimeout&) -> Hint {
                return "The process that created this topic never initialized its header \u2014 it is still starting, "
                       "or it died first. If no publisher is coming back, the region is stale: run tavik clean --shm, "
                       "or remove it from /dev/shm and retry.";
            },
            [](const CommunicationError::NetworkFault&) -> Hint {
                return "Check network connectivity to the peer. Verify the peer node is running.";
            },
            [](const CommunicationError::ActionFailed&) -> Hint {
                return "Check that the action server is running and accepting goals.";
            },
            [](const CommunicationError::SerializationFailed&) -> Hint { return std::nullopt; },
        },
        e.v);
}

// All six node alternatives have a hint; most point at the node's [ERROR] lines on standard error.
Hint hint(const NodeError& e) {
    return std::visit(
        Overload{
            [](const NodeError::InitPanic&) -> Hint {
                return "A node panicked during init(). Check the node's init() implementation for an exception it "
                       "does not handle; the node's [ERROR] line on standard error shows it.";
            },
            [](const NodeError::ReInitPanic&) -> Hint {
                return "A node panicked during re-initialization after failure. Check the node's init() for state "
                       "that isn't properly reset.";
            },
            [](const NodeError::ShutdownPanic&) -> Hint {
                return "A node panicked during shutdown(). Check for resources that may already be freed or locks "
                       "that are poisoned.";
            },
            [](const NodeError::InitFailed&) -> Hint {
                return "Node initialization returned an error. Check node logs for details. The node's [ERROR] "
                       "lines on standard error show the exception and its traceback.";
            },
            [](const NodeError::TickFailed&) -> Hint {
                return "A node's per-tick work reported a failure. Check node logs for details. The node's [ERROR] "
                       "lines on standard error show the exception and its traceback, and "
                       "Scheduler.get_node_stats(<node_name>) counts its failed ticks.";
            },
            [](const NodeError::Other&) -> Hint {
                return "A node encountered an error. Check node logs for details. The node's [ERROR] lines on "
                       "standard error show them.";
            },
        },
        e.v);
}

// Every memory alternative has a hint, and each is a fixed literal that ignores the error's
// fields.
Hint hint(const MemoryError& e) {
    return std::visit(
        Overload{
            [](const MemoryError::PoolExhausted&) -> Hint {
                return "The tensor pool has no room for the allocation: its data is in use. Ensure consumers "
                       "release tensors promptly (Tensor.release(), or drop every reference to them), or give a "
                       "pool of your own more room "
                       "(TensorPool(pool_id, size_mb, max_slots) with an unused pool id).";
            },
            [](const MemoryError::AllocationFailed&) -> Hint {
                return "Memory allocation failed. The system may be low on memory, or the requested size exceeds "
                       "limits.";
            },
            [](const MemoryError::ShmCreateFailed&) -> Hint {
                return "Check permissions on shared memory directory and available disk space. df -h /dev/shm shows "
                       "the space left; files left behind by crashed programs are removed by: tavik clean --shm";
            },
            [](const MemoryError::MmapFailed&) -> Hint {
                return "Memory mapping failed. Check available system memory. free -h shows the memory, df -h "
                       "/dev/shm the space of /dev/shm.";
            },
            [](const MemoryError::OffsetOverflow&) -> Hint {
                return "Tensor pool allocation overflowed. This indicates a pool sizing issue \u2014 reduce "
                       "concurrent allocations or increase pool size.";
            },
        },
        e.v);
}

// Every serialization alternative has a hint; none of the texts depend on the wrapped library
// error.
Hint hint(const SerializationError& e) {
    return std::visit(
        Overload{
            [](const SerializationError::Json&) -> Hint {
                return "JSON serialization failed. Check that all values are JSON-compatible (no NaN, Infinity, or "
                       "circular references).";
            },
            [](const SerializationError::Yaml&) -> Hint {
                return "YAML serialization failed. Check indentation and that all values are YAML-compatible.";
            },
            [](const SerializationError::Toml&) -> Hint {
                return "TOML serialization failed. Check that all values are TOML-compatible (no nested arrays of "
                       "tables in inline format).";
            },
            [](const SerializationError::Other&) -> Hint {
                return "Serialization failed. Check that the value holds only types the format can encode.";
            },
        },
        e.v);
}

// frame is a string_view over a literal, so the lambdas that capture it by reference still return
// a view that outlives the call. Frame and ParentFrame share it, and Action, Parameter and Other
// get no hint.
Hint hint(const NotFoundError& e) {
    constexpr std::string_view frame =
        "Frame not found in the registry. Check spelling and ensure the frame is registered before use. "
        "TransformFrame.all_frames() lists the registered frames.";
    return std::visit(
        Overload{
            [&](const NotFoundError::Frame&) -> Hint { return frame; },
            [&](const NotFoundError::ParentFrame&) -> Hint { return frame; },
            [](const NotFoundError::Topic&) -> Hint {
                return "Topic not found. Ensure a publisher has created it. The topic files of a namespace are in "
                       "/dev/shm/tavik_<namespace>/topics.";
            },
            [](const NotFoundError::Node&) -> Hint {
                return "Node not found. Ensure it is registered with the scheduler. Scheduler.get_node_names() "
                       "lists its nodes.";
            },
            [](const NotFoundError::Service&) -> Hint {
                return "Service not found. Ensure the server is running.";
            },
            [](const NotFoundError::WithSuggestion&) -> Hint {
                return "Resource not found. A similar name was found \u2014 check the suggestion in the error "
                       "message.";
            },
            [](const auto&) -> Hint { return std::nullopt; },
        },
        e.v);
}

Hint hint(const ResourceError& e) {
    return std::visit(
        Overload{
            [](const ResourceError::AlreadyExists&) -> Hint {
                return "A resource with this name already exists. Use a unique name or check if the existing "
                       "resource can be reused.";
            },
            [](const ResourceError::PermissionDenied&) -> Hint {
                return "Permission denied. Check file/device permissions and ensure the process has the required "
                       "access level.";
            },
            [](const ResourceError::Unsupported&) -> Hint {
                return "This operation is not supported on the current platform or configuration.";
            },
            // Its text says what to do.
            [](const ResourceError::EmergencyStopLatched&) -> Hint { return std::nullopt; },
        },
        e.v);
}

// Only Other has no hint. The InvalidFormat text states the node name rules whichever field
// failed.
Hint hint(const ValidationError& e) {
    return std::visit(
        Overload{
            [](const ValidationError::OutOfRange&) -> Hint {
                return "A value is outside the allowed range. Check the parameter constraints in the documentation.";
            },
            [](const ValidationError::InvalidFormat&) -> Hint {
                return "Check the value format. Node names: 1-255 chars, alphanumeric + _ - . only. Examples: "
                       "'motor_ctrl', 'sensor.imu', 'arm-left'";
            },
            [](const ValidationError::InvalidEnum&) -> Hint {
                return "The value is not one of the allowed options. Check the error message for the list of valid "
                       "values.";
            },
            [](const ValidationError::MissingRequired&) -> Hint {
                return "A required field is missing. Check the struct or config documentation for required fields.";
            },
            [](const ValidationError::ConstraintViolation&) -> Hint {
                return "A constraint was violated. Check the error message for the specific constraint that was "
                       "broken.";
            },
            [](const ValidationError::InvalidValue&) -> Hint {
                return "The value is invalid (wrong type, NaN, negative, etc.). Check the error message for the "
                       "specific constraint.";
            },
            [](const ValidationError::Conflict&) -> Hint {
                return "Two configuration options conflict. Remove one or check the documentation for valid "
                       "combinations.";
            },
            [](const ValidationError::Other&) -> Hint { return std::nullopt; },
        },
        e.v);
}

// Both transform alternatives are listed and both have hints.
Hint hint(const TransformError& e) {
    return std::visit(
        Overload{
            [](const TransformError::Extrapolation&) -> Hint {
                return "Requested timestamp is outside the frame buffer range. Use tf_at() for clamped lookup, or "
                       "increase the frame buffer size.";
            },
            [](const TransformError::Stale&) -> Hint {
                return "Transform data is stale \u2014 a sensor driver may have stopped publishing. Check that the "
                       "node updating this frame still runs; TransformFrame.time_since_last_update(<frame>) shows "
                       "the age of its newest transform.";
            },
        },
        e.v);
}

}  // namespace

// The return after the switch is reached only by a Severity outside the three named values, such
// as one cast from an integer, and reports it as Permanent.
std::string_view severity_name(Severity s) {
    switch (s) {
        case Severity::Transient: return "Transient";
        case Severity::Permanent: return "Permanent";
        case Severity::Fatal: return "Fatal";
    }
    return "Permanent";
}

// fmt::format copies text into the new string while buf is still in scope, so the result does not
// depend on where strerror_r put the text.
TavikError TavikError::io_errno(int os_code) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in `buf`.
    const char* text = ::strerror_r(os_code, buf, sizeof buf);
    // Code 2 gives the system text for 2 followed by ' (os error 2)', the suffix that the debug
    // form strips again.
    return TavikError(Io{fmt::format("{} (os error {})", text, os_code), os_code});
}

// os_code 0 means os_code() yields 0 for this error and its debug form is Custom.
TavikError TavikError::io(std::string text) { return TavikError(Io{std::move(text), 0}); }

// A null file gives an empty path, which to_string shows as (at :<line>).
TavikError TavikError::internal(std::string message, const char* file, uint32_t line) {
    // Its location reads from the repository's top, wherever it was built.
    return TavikError(Internal{std::move(message), file ? std::string(repository_path(file)) : std::string(), line});
}

// The cause moves into a shared_ptr to const, so copies of the context share one cause and
// contexts can nest to any depth.
TavikError TavikError::context(std::string message, TavikError cause) {
    return TavikError(Contextual{std::move(message), std::make_shared<const TavikError>(std::move(cause))});
}

TavikError TavikError::lock_poisoned(const char* file, uint32_t line) {
    return internal("Lock poisoned", file, line);
}

// The area prefix comes from the payload type and the rest from the sub-error's display. Io,
// InvalidDescriptor and Internal print their own fields. A Contextual adds no prefix, so its
// cause's prefix shows inside it.
std::string TavikError::to_string() const {
    return std::visit(
        Overload{
            [](const Io& e) { return fmt::format("IO error: {}", e.text); },
            [](const ConfigError& e) { return fmt::format("Configuration error: {}", display(e)); },
            [](const CommunicationError& e) { return fmt::format("Communication error: {}", display(e)); },
            [](const NodeError& e) { return fmt::format("Node error: {}", display(e)); },
            [](const MemoryError& e) { return fmt::format("Memory error: {}", display(e)); },
            [](const SerializationError& e) { return fmt::format("Serialization error: {}", display(e)); },
            [](const NotFoundError& e) { return fmt::format("Not found: {}", display(e)); },
            [](const ResourceError& e) { return fmt::format("Resource error: {}", display(e)); },
            [](const ValidationError& e) { return fmt::format("Invalid input: {}", display(e)); },
            [](const ParseError& e) { return fmt::format("Parse error: {}", display(e)); },
            [](const InvalidDescriptor& e) { return fmt::format("Invalid tensor descriptor: {}", e.message); },
            [](const TransformError& e) { return fmt::format("Transform error: {}", display(e)); },
            [](const TimeoutError& e) { return fmt::format("Timeout: {}", display(e)); },
            [](const Internal& e) { return fmt::format("Internal error: {} (at {}:{})", e.message, e.file, e.line); },
            [](const Contextual& e) { return display_contextual(e); },
        },
        payload_);
}

// The wrapping names follow the payload but not always the C++ type, since a ValidationError wraps
// as InvalidInput. Internal and Contextual print as records, not wrapped forms.
std::string TavikError::debug() const {
    return std::visit(
        Overload{
            [](const Io& e) { return wrap_debug("Io", tavik::debug(e)); },
            [](const ConfigError& e) { return wrap_debug("Config", tavik::debug(e)); },
            [](const CommunicationError& e) { return wrap_debug("Communication", tavik::debug(e)); },
            [](const NodeError& e) { return wrap_debug("Node", tavik::debug(e)); },
            [](const MemoryError& e) { return wrap_debug("Memory", tavik::debug(e)); },
            [](const SerializationError& e) { return wrap_debug("Serialization", tavik::debug(e)); },
            [](const NotFoundError& e) { return wrap_debug("NotFound", tavik::debug(e)); },
            [](const ResourceError& e) { return wrap_debug("Resource", tavik::debug(e)); },
            [](const ValidationError& e) { return wrap_debug("InvalidInput", tavik::debug(e)); },
            [](const ParseError& e) { return wrap_debug("Parse", tavik::debug(e)); },
            [](const InvalidDescriptor& e) { return wrap_debug("InvalidDescriptor", dbg(e.message)); },
            [](const TransformError& e) { return wrap_debug("Transform", tavik::debug(e)); },
            [](const TimeoutError& e) { return wrap_debug("Timeout", tavik::debug(e)); },
            [](const Internal& e) {
                return Record("Internal").field("message", e.message).field("file", e.file).field("line", uint64_t{e.line}).done();
            },
            [](const Contextual& e) {
                // The source is appended by hand because none of the dbg overloads takes a
                // TavikError. A missing source prints None, and a present one prints bare, not as
                // Some(..).
                Record r("Contextual");
                r.field("message", e.message);
                r.out += ", source: ";
                r.out += e.source ? e.source->debug() : std::string("None");
                return r.done();
            },
        },
        payload_);
}

// Only Io and MemoryError::AllocationFailed carry a code, and a Contextual asks its cause down a
// chain of contexts; any other payload gives 0.
int TavikError::os_code() const noexcept {
    if (const auto* io = get_if<Io>()) return io->os_code;
    if (const auto* mem = get_if<MemoryError>()) {
        // Among memory errors only AllocationFailed stores a code; the other four give 0.
        const auto* failed = std::get_if<MemoryError::AllocationFailed>(&mem->v);
        return failed ? failed->os_code : 0;
    }
    if (const auto* c = get_if<Contextual>()) return c->source ? c->source->os_code() : 0;
    return 0;
}

// Each view points into a literal or, for a TimeoutError with a hint of its own, into that error's
// hint string. It is valid only while this error lives unchanged.
std::optional<std::string_view> TavikError::help() const {
    return std::visit(
        Overload{
            [](const ConfigError& e) { return hint(e); },
            [](const CommunicationError& e) { return hint(e); },
            [](const NodeError& e) { return hint(e); },
            [](const MemoryError& e) { return hint(e); },
            [](const SerializationError& e) { return hint(e); },
            [](const NotFoundError& e) { return hint(e); },
            [](const ResourceError& e) { return hint(e); },
            [](const ValidationError& e) { return hint(e); },
            [](const InvalidDescriptor&) -> Hint {
                return "CRITICAL: Received a corrupt IPC tensor descriptor. This indicates data corruption or a "
                       "malicious sender. Do NOT use the data. Investigate the sending process.";
            },
            [](const TransformError& e) { return hint(e); },
            [](const TimeoutError& e) -> Hint {
                // A non-empty hint stored on the error replaces the generic timeout text.
                if (!e.hint.empty()) return std::string_view(e.hint);
                return "Operation timed out. The resource may be contended or the system under heavy load. Consider "
                       "increasing the timeout or checking system load.";
            },
            // Io, Parse, Internal and Contextual carry no hint.
            [](const auto&) -> Hint { return std::nullopt; },
        },
        payload_);
}

// Transient covers TopicFull, NetworkFault, PoolExhausted, Stale and every TimeoutError. Fatal
// covers the three panics, ShmCreateFailed, MmapFailed and InvalidDescriptor. Everything else is
// Permanent.
Severity TavikError::severity() const {
    return std::visit(
        Overload{
            [](const CommunicationError& e) {
                return std::holds_alternative<CommunicationError::TopicFull>(e.v) ||
                               std::holds_alternative<CommunicationError::NetworkFault>(e.v)
                           ? Severity::Transient
                           : Severity::Permanent;
            },
            [](const NodeError& e) {
                return std::holds_alternative<NodeError::InitPanic>(e.v) ||
                               std::holds_alternative<NodeError::ReInitPanic>(e.v) ||
                               std::holds_alternative<NodeError::ShutdownPanic>(e.v)
                           ? Severity::Fatal
                           : Severity::Permanent;
            },
            [](const MemoryError& e) {
                if (std::holds_alternative<MemoryError::PoolExhausted>(e.v)) return Severity::Transient;
                if (std::holds_alternative<MemoryError::ShmCreateFailed>(e.v) ||
                    std::holds_alternative<MemoryError::MmapFailed>(e.v))
                    return Severity::Fatal;
                return Severity::Permanent;
            },
            [](const InvalidDescriptor&) { return Severity::Fatal; },
            [](const TransformError& e) {
                return std::holds_alternative<TransformError::Stale>(e.v) ? Severity::Transient : Severity::Permanent;
            },
            [](const TimeoutError&) { return Severity::Transient; },
            // A context's class does not look at its cause.
            [](const auto&) { return Severity::Permanent; },
        },
        payload_);
}

// Gives the next link of the chain: a Contextual's wrapped TavikError, or for a sub-error or Io
// payload the payload itself, so the chain runs error, sub-error, then any library source.
// InvalidDescriptor, Internal and a Contextual without a source end it.
std::optional<ErrorCause> TavikError::cause() const noexcept {
    return std::visit(
        Overload{
            [](const Contextual& e) -> std::optional<ErrorCause> {
                if (!e.source) return std::nullopt;
                return ErrorCause(e.source.get());
            },
            [](const InvalidDescriptor&) -> std::optional<ErrorCause> { return std::nullopt; },
            [](const Internal&) -> std::optional<ErrorCause> { return std::nullopt; },
            [](const auto& e) -> std::optional<ErrorCause> { return ErrorCause(&e); },
        },
        payload_);
}

// The kind follows which pointer ref_ holds: a whole TavikError, an Io, a LibraryError, or any
// sub-error.
ErrorCause::Kind ErrorCause::kind() const noexcept {
    return std::visit(
        Overload{
            [](const TavikError*) { return Kind::Error; },
            [](const TavikError::Io*) { return Kind::Io; },
            [](const LibraryError*) { return Kind::Library; },
            [](const auto*) { return Kind::SubError; },
        },
        ref_);
}

// An Io cause shows its raw text without the IO error: prefix, and a sub-error shows its display
// without its area prefix.
std::string ErrorCause::to_string() const {
    return std::visit(
        Overload{
            [](const TavikError* e) { return e->to_string(); },
            [](const TavikError::Io* e) { return e->text; },
            [](const LibraryError* e) { return e->display; },
            [](const auto* e) { return display(*e); },
        },
        ref_);
}

// An Io cause reaches the catch-all and prints through tavik::debug as Os { .. } or Custom { .. }.
std::string ErrorCause::debug() const {
    return std::visit(
        Overload{
            [](const TavikError* e) { return e->debug(); },
            [](const LibraryError* e) { return e->debug; },
            [](const auto* e) { return tavik::debug(*e); },
        },
        ref_);
}

// Non-null only when this cause is a whole TavikError, such as the source of a Contextual.
const TavikError* ErrorCause::error() const noexcept {
    const auto* e = std::get_if<const TavikError*>(&ref_);
    return e ? *e : nullptr;
}

// A TavikError link defers to TavikError::cause. ConfigError leads on only from a ParseFailed that
// has a source, and Serialization and Parse errors lead to their LibraryError except for Other and
// Custom. Every other link, Io and LibraryError included, ends the chain.
std::optional<ErrorCause> ErrorCause::cause() const noexcept {
    using Next = std::optional<ErrorCause>;
    // Wraps a library error held inside the sub-error; the pointer borrows from it like every
    // other ErrorCause.
    auto library = [](const LibraryError& l) -> Next { return ErrorCause(&l); };
    return std::visit(
        Overload{
            [](const TavikError* e) -> Next { return e->cause(); },
            [&](const ConfigError* e) -> Next {
                const auto* p = std::get_if<ConfigError::ParseFailed>(&e->v);
                if (p == nullptr || !p->source) return std::nullopt;
                return library(*p->source);
            },
            [&](const SerializationError* e) -> Next {
                return std::visit(
                    Overload{
                        [&](const SerializationError::Other&) -> Next { return std::nullopt; },
                        [&](const auto& x) -> Next { return library(x.source); },
                    },
                    e->v);
            },
            [&](const ParseError* e) -> Next {
                return std::visit(
                    Overload{
                        [&](const ParseError::Custom&) -> Next { return std::nullopt; },
                        [&](const auto& x) -> Next { return library(x.source); },
                    },
                    e->v);
            },
            [](const auto*) -> Next { return std::nullopt; },
        },
        ref_);
}

}  // namespace tavik
