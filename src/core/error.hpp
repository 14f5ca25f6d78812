// TavikError: the one error type of the core runtime.
//
// Each variant names the area that failed and, for most areas, carries a
// sub-error whose fields name what failed. From an error derive its display
// text (one line per cause), an optional static help hint, a Severity class and
// its cause chain. Errors are values: fallible core operations return
// Result<T> (see below) and never throw.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sys/result.hpp"

namespace tavik {

using Duration = std::chrono::nanoseconds;

// An error produced by a library or the platform (JSON reader, number parser,
// ...), kept as its display text and its debug text.
struct LibraryError {
    std::string display;
    std::string debug;
};

// Sub-error records: one struct per area, holding a variant of records. Each
// record can be handed straight to the TavikError constructor.
#define TAVIK_SUB_ERROR(Name, ...)                                           \
    using Variant = std::variant<__VA_ARGS__>;                               \
    Variant v;                                                               \
    template <class T>                                                       \
        requires std::is_constructible_v<Variant, T&&> &&                    \
                 (!std::is_same_v<std::remove_cvref_t<T>, Name>)             \
    Name(T&& x) : v(std::forward<T>(x)) {}                                   \
    Name(const Name&) = default;                                             \
    Name(Name&&) noexcept = default;                                         \
    Name& operator=(const Name&) = default;                                  \
    Name& operator=(Name&&) noexcept = default;

struct ConfigError {
    struct ParseFailed { std::string format; std::string reason; std::optional<LibraryError> source; };
    struct MissingField { std::string field; std::optional<std::string> context; };
    struct ValidationFailed { std::string field; std::string expected; std::string actual; };
    struct InvalidValue { std::string key; std::string reason; };
    struct Other { std::string text; };
    TAVIK_SUB_ERROR(ConfigError, ParseFailed, MissingField, ValidationFailed, InvalidValue, Other)
};

struct CommunicationError {
    struct TopicFull { std::string topic; };
    struct TopicNotFound { std::string topic; };
    struct TopicCreationFailed { std::string topic; std::string reason; };
    struct HeaderInitTimeout { std::string topic; Duration waited; };
    struct NetworkFault { std::string peer; std::string reason; };
    struct SerializationFailed { std::string reason; };
    struct ActionFailed { std::string reason; };
    TAVIK_SUB_ERROR(CommunicationError, TopicFull, TopicNotFound, TopicCreationFailed, HeaderInitTimeout,
                    NetworkFault, SerializationFailed, ActionFailed)
};

struct NodeError {
    struct InitPanic { std::string node; };
    struct ReInitPanic { std::string node; };
    struct ShutdownPanic { std::string node; };
    struct InitFailed { std::string node; std::string reason; };
    struct TickFailed { std::string node; std::string reason; };
    struct Other { std::string node; std::string message; };
    TAVIK_SUB_ERROR(NodeError, InitPanic, ReInitPanic, ShutdownPanic, InitFailed, TickFailed, Other)
};

struct MemoryError {
    struct PoolExhausted { std::string reason; };
    // `os_code`: the operating-system error behind the failure (0: none), so
    // a caller can say what to do about it; the text already names it.
    struct AllocationFailed { std::string reason; int os_code = 0; };
    struct ShmCreateFailed { std::string path; std::string reason; };
    struct MmapFailed { std::string reason; };
    struct OffsetOverflow {};
    TAVIK_SUB_ERROR(MemoryError, PoolExhausted, AllocationFailed, ShmCreateFailed, MmapFailed, OffsetOverflow)
};

struct SerializationError {
    struct Json { LibraryError source; };
    struct Yaml { LibraryError source; };
    struct Toml { LibraryError source; };
    struct Other { std::string format; std::string reason; };
    TAVIK_SUB_ERROR(SerializationError, Json, Yaml, Toml, Other)
};

struct NotFoundError {
    struct Frame { std::string name; };
    struct ParentFrame { std::string name; };
    struct Topic { std::string name; };
    struct Node { std::string name; };
    struct Service { std::string name; };
    struct Action { std::string name; };
    struct Parameter { std::string name; };
    struct Other { std::string kind; std::string name; };
    struct WithSuggestion { std::string kind; std::string name; std::string suggestion; };
    TAVIK_SUB_ERROR(NotFoundError, Frame, ParentFrame, Topic, Node, Service, Action, Parameter, Other,
                    WithSuggestion)
};

struct ResourceError {
    struct AlreadyExists { std::string resource_type; std::string name; };
    struct PermissionDenied { std::string resource; std::string required_permission; };
    struct Unsupported { std::string feature; std::string reason; };
    // A scheduler whose emergency stop is latched (`reason`: why it was
    // triggered): an emergency stop is final, so it ticks no node again.
    struct EmergencyStopLatched { std::string scheduler; std::string reason; };
    TAVIK_SUB_ERROR(ResourceError, AlreadyExists, PermissionDenied, Unsupported, EmergencyStopLatched)
};

struct ValidationError {
    struct OutOfRange { std::string field; std::string min; std::string max; std::string actual; };
    struct InvalidFormat { std::string field; std::string expected_format; std::string actual; };
    struct InvalidEnum { std::string field; std::string valid_options; std::string actual; };
    struct MissingRequired { std::string field; };
    struct ConstraintViolation { std::string field; std::string constraint; };
    struct InvalidValue { std::string field; std::string value; std::string reason; };
    struct Conflict { std::string field_a; std::string field_b; std::string reason; };
    struct Other { std::string text; };
    TAVIK_SUB_ERROR(ValidationError, OutOfRange, InvalidFormat, InvalidEnum, MissingRequired,
                    ConstraintViolation, InvalidValue, Conflict, Other)
};

struct ParseError {
    struct Int { std::string input; LibraryError source; };
    struct Float { std::string input; LibraryError source; };
    struct Bool { std::string input; LibraryError source; };
    struct Custom { std::string type_name; std::string input; std::string reason; };
    TAVIK_SUB_ERROR(ParseError, Int, Float, Bool, Custom)
};

struct TransformError {
    // `frame` is the frame's id in decimal; `name`, when known, is shown
    // after the range.
    struct Extrapolation {
        std::string frame;
        uint64_t requested_ns;
        uint64_t oldest_ns;
        uint64_t newest_ns;
        std::string name = {};
    };
    struct Stale { std::string frame; Duration age; Duration threshold; };
    TAVIK_SUB_ERROR(TransformError, Extrapolation, Stale)
};

#undef TAVIK_SUB_ERROR

// A single record, not a union.
struct TimeoutError {
    std::string resource;
    Duration elapsed;
    std::optional<Duration> deadline;
    // The hint of the one who waited, when it knows why the wait could not
    // end (empty: the generic hint on contention and load).
    std::string hint{};
};

enum class Severity : uint8_t { Transient = 0, Permanent = 1, Fatal = 2 };
std::string_view severity_name(Severity s);

class ErrorCause;

class TavikError {
public:
    // Variant 0: an operating-system I/O error. `text` is its own display
    // text, e.g. "No such file or directory (os error 2)".
    struct Io { std::string text; int os_code = 0; };
    struct InvalidDescriptor { std::string message; };
    struct Internal { std::string message; std::string file; uint32_t line = 0; };
    struct Contextual { std::string message; std::shared_ptr<const TavikError> source; };

    enum class Kind : uint8_t {
        Io, Config, Communication, Node, Memory, Serialization, NotFound, Resource,
        InvalidInput, Parse, InvalidDescriptor, Transform, Timeout, Internal, Contextual,
    };

    using Payload = std::variant<Io, ConfigError, CommunicationError, NodeError, MemoryError,
                                 SerializationError, NotFoundError, ResourceError, ValidationError,
                                 ParseError, InvalidDescriptor, TransformError, TimeoutError, Internal,
                                 Contextual>;

    template <class T>
        requires std::is_constructible_v<Payload, T&&> &&
                 (!std::is_same_v<std::remove_cvref_t<T>, TavikError>)
    TavikError(T&& payload) : payload_(std::forward<T>(payload)) {}

    // A sub-error record (e.g. ConfigError::MissingField) converts through its
    // area's union.
    template <class T>
        requires (!std::is_constructible_v<Payload, T&&>) &&
                 (std::is_constructible_v<ConfigError, T&&> || std::is_constructible_v<CommunicationError, T&&> ||
                  std::is_constructible_v<NodeError, T&&> || std::is_constructible_v<MemoryError, T&&> ||
                  std::is_constructible_v<SerializationError, T&&> || std::is_constructible_v<NotFoundError, T&&> ||
                  std::is_constructible_v<ResourceError, T&&> || std::is_constructible_v<ValidationError, T&&> ||
                  std::is_constructible_v<ParseError, T&&> || std::is_constructible_v<TransformError, T&&>)
    TavikError(T&& record) : payload_(wrap(std::forward<T>(record))) {}

    TavikError(const TavikError&) = default;
    TavikError(TavikError&&) noexcept = default;
    TavikError& operator=(const TavikError&) = default;
    TavikError& operator=(TavikError&&) noexcept = default;

    // Io from an errno value: "<strerror text> (os error N)".
    static TavikError io_errno(int os_code);
    // Io from a plain text (no operating-system code).
    static TavikError io(std::string text);
    static TavikError internal(std::string message, const char* file = __builtin_FILE(),
                               uint32_t line = __builtin_LINE());
    // Wrap `cause` with a sentence of the caller's own.
    static TavikError context(std::string message, TavikError cause);
    // The error of a lock left poisoned by a panicking holder.
    static TavikError lock_poisoned(const char* file = __builtin_FILE(), uint32_t line = __builtin_LINE());

    Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
    // The operating-system error number behind this error: an Io error's,
    // an allocation failure's, or the source's of a Contextual error; 0 when
    // there is none.
    int os_code() const noexcept;
    const Payload& payload() const noexcept { return payload_; }
    template <class T> const T* get_if() const noexcept { return std::get_if<T>(&payload_); }

    // Display text (one line per distinct cause for Contextual chains).
    std::string to_string() const;
    // Debug form, for diagnosis.
    std::string debug() const;
    // Static help hint, when one exists for this variant.
    std::optional<std::string_view> help() const;
    Severity severity() const;
    // Next link of the cause chain: the sub-error (or the I/O error) this
    // error carries, the source of a Contextual error; nothing for
    // InvalidDescriptor and Internal.
    std::optional<ErrorCause> cause() const noexcept;

private:
    template <class T>
    static Payload wrap(T&& r) {
        using R = std::remove_cvref_t<T>;
        if constexpr (std::is_constructible_v<ConfigError, R>) return ConfigError(std::forward<T>(r));
        else if constexpr (std::is_constructible_v<CommunicationError, R>) return CommunicationError(std::forward<T>(r));
        else if constexpr (std::is_constructible_v<NodeError, R>) return NodeError(std::forward<T>(r));
        else if constexpr (std::is_constructible_v<MemoryError, R>) return MemoryError(std::forward<T>(r));
        else if constexpr (std::is_constructible_v<SerializationError, R>) return SerializationError(std::forward<T>(r));
        else if constexpr (std::is_constructible_v<NotFoundError, R>) return NotFoundError(std::forward<T>(r));
        else if constexpr (std::is_constructible_v<ResourceError, R>) return ResourceError(std::forward<T>(r));
        else if constexpr (std::is_constructible_v<ValidationError, R>) return ValidationError(std::forward<T>(r));
        else if constexpr (std::is_constructible_v<ParseError, R>) return ParseError(std::forward<T>(r));
        else return TransformError(std::forward<T>(r));
    }

    Payload payload_;
};

// One link of an error's cause chain: another TavikError (the source of a
// Contextual error), a sub-error record, the I/O error of Io, or a wrapped
// library error (JSON, YAML or TOML reader, number or boolean parser). A view
// into the error it was taken from, valid while that error lives.
//
//   for (auto c = e.cause(); c; c = c->cause()) std::cerr << c->to_string();
class ErrorCause {
public:
    enum class Kind : uint8_t { Error, Io, SubError, Library };
    using Ref = std::variant<const TavikError*, const TavikError::Io*, const ConfigError*,
                             const CommunicationError*, const NodeError*, const MemoryError*,
                             const SerializationError*, const NotFoundError*, const ResourceError*,
                             const ValidationError*, const ParseError*, const TransformError*,
                             const TimeoutError*, const LibraryError*>;

    explicit ErrorCause(Ref ref) noexcept : ref_(ref) {}

    Kind kind() const noexcept;
    // Its own display text: a TavikError's full text, a sub-error's without
    // the area prefix, an I/O or library error's own text.
    std::string to_string() const;
    std::string debug() const;
    // The next link: a sub-error's library error (Json, Yaml, Toml; Int,
    // Float, Bool; ParseFailed when it has one), a TavikError's own cause;
    // nothing otherwise.
    std::optional<ErrorCause> cause() const noexcept;
    // The link as a TavikError, when it is one.
    const TavikError* error() const noexcept;
    const Ref& ref() const noexcept { return ref_; }

private:
    Ref ref_;
};

// The core's result type.
template <class T = void>
using TResult = Result<T, TavikError>;

}  // namespace tavik
