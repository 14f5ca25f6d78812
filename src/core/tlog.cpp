/*
 * Turns a typed message into a line on standard error and an entry on the shared log rings.
 * needed_level drives both steps: gated_out compares it with max_level(), and emit builds a
 * console line only for a type that has one, so Publish and Subscribe pass the gate and only reach
 * publish_log. Both public entry points build a Context (node, tick number, microseconds since
 * tick start) from the thread's node log context and hand it to emit. Any exception thrown while
 * formatting is swallowed.
 */
#include "core/tlog.hpp"

#include <cstdio>

#include "core/log_buffer.hpp"
#include "core/log_level.hpp"
#include "core/node_context.hpp"
#include "sys/terminal.hpp"

namespace tavik {

// Publish and Subscribe get no level, which gated_out reads as never dropped and emit reads as no
// console line.
std::optional<uint8_t> needed_level(LogType type) {
    switch (type) {
        case LogType::Info: return kLevelInfo;
        case LogType::Warning: return kLevelWarn;
        case LogType::Error: return kLevelError;
        case LogType::Debug: return kLevelDebug;
        case LogType::Publish:
        case LogType::Subscribe: break;
    }
    return std::nullopt;
}

std::string_view console_label(LogType type, bool colour) {
    switch (type) {
        case LogType::Info: return colour ? "\x1b[34m[INFO]\x1b[0m" : "[INFO]";
        case LogType::Warning: return colour ? "\x1b[33m[WARN]\x1b[0m" : "[WARN]";
        case LogType::Error: return colour ? "\x1b[31m[ERROR]\x1b[0m" : "[ERROR]";
        case LogType::Debug: return colour ? "\x1b[90m[DEBUG]\x1b[0m" : "[DEBUG]";
        case LogType::Publish:
        case LogType::Subscribe: break;
    }
    return {};
}

// Example without colour: Info, node "cam", message "ok", ending "\n" gives "[INFO] [cam] ok\n".
// The extra 16 reserved bytes cover the separators, whose coloured form is 13 bytes.
std::string console_line(LogType type, std::string_view node, std::string_view message, std::string_view ending,
                         bool colour) {
    std::string line;
    std::string_view label = console_label(type, colour);
    line.reserve(label.size() + node.size() + message.size() + ending.size() + 16);
    line.append(label).append(colour ? " \x1b[33m[" : " [").append(node).append(colour ? "]\x1b[0m " : "] ");
    line.append(message).append(ending);
    return line;
}

namespace {

struct Context {
    std::string node;
    uint64_t tick_number;
    uint64_t tick_us;
};

void emit(LogType type, Context ctx, std::string message) {
    std::string timestamp = local_timestamp();
    std::string_view ending = sys::line_ending();
    std::optional<std::string> line;
    // The console line is formatted while message is still whole, because publish_log below takes
    // it by move. It is written to stderr only after the entry is published.
    if (needed_level(type)) line = console_line(type, ctx.node, message, ending, sys::stderr_in_colour());
    publish_log(LogEntry{std::move(timestamp), ctx.tick_number, std::move(ctx.node), type, std::nullopt,
                         std::move(message), ctx.tick_us, 0});
    if (line) sys::write_whole(stderr, *line);
}

// A type is dropped when its needed level is above max_level(). A type with no level is never
// dropped.
bool gated_out(LogType type) {
    auto needed = needed_level(type);
    return needed && *needed > max_level();
}

}  // namespace

void log_with_context(LogType type, std::string message) {
    if (gated_out(type)) return;
    try {
        const NodeLogContext* c = node_context();
        // Only an active context supplies the node and tick. Otherwise the entry reads "unknown",
        // tick 0, 0 µs.
        Context ctx = c && c->active() ? Context{c->node_name, c->tick_number, micros_since(*c->tick_start)}
                                       : Context{"unknown", 0, 0};
        emit(type, std::move(ctx), std::move(message));
    } catch (...) {
        // Out of memory while formatting: logging never fails its caller.
    }
}

void log_as_node(LogType type, std::string_view node_name, std::string_view message) {
    if (gated_out(type)) return;
    try {
        const NodeLogContext* c = node_context();
        // The tick number is taken from any existing context, active or not. Elapsed microseconds
        // are taken only when tick_start is present.
        Context ctx{std::string(node_name), c ? c->tick_number : 0,
                    c && c->tick_start ? micros_since(*c->tick_start) : 0};
        emit(type, std::move(ctx), std::string(message));
    } catch (...) {
    }
}

}  // namespace tavik
