// TelemetryEndpoint: where the telemetry manager sends its snapshots.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace tavik {

struct TelemetryEndpoint {
    // Indented JSON written over the file's content.
    struct File { std::string path; };
    // One compact JSON datagram to "host:port".
    struct Udp { std::string address; };
    // A POST of compact JSON to the whole URL (scheme included).
    struct Http { std::string url; };
    // A text block on standard output.
    struct Stdout {};
    // Nothing is exported.
    struct Disabled {};

    std::variant<File, Udp, Http, Stdout, Disabled> v = Disabled{};

    // Never fails. Case-sensitive, first rule that matches:
    //   "" or "disabled"       -> Disabled
    //   "local" or "stdout"    -> Stdout
    //   "file://..."           -> File, every leading "file://" removed
    //   "/..."                 -> File with the whole text
    //   "udp://..."            -> Udp, every leading "udp://" removed
    //   "http://", "https://"  -> Http with the whole text
    //   anything else          -> File relative to the working directory
    static TelemetryEndpoint from_string(std::string_view text);

    bool disabled() const noexcept { return std::holds_alternative<Disabled>(v); }
};

// `text` without every leading repetition of `prefix`.
std::string_view strip_repeated_prefix(std::string_view text, std::string_view prefix) noexcept;

}  // namespace tavik
