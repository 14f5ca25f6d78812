// Internal diagnostics facade.
//
// Some lower layers report conditions (a pool nearly exhausted, an endpoint
// refused, ...) at debug, info or warning level to a facade that has no sink in
// the product, so they are silent. Tests install a sink to assert them.
// Formatting is skipped entirely while no sink is installed.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

namespace tavik::diag {

enum class Level { Debug, Info, Warning };

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

// Install (or, with an empty function, remove) the process-wide sink.
void set_sink(Sink sink);
bool has_sink() noexcept;
void emit(Level level, std::string_view target, std::string_view message);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (!has_sink()) return;
    emit(level, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tavik::diag
