// Result<T, E>: the value-or-error return type of the core. Errors are values;
// nothing in the core throws across an API boundary.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavik {

// Marks a value as an error so Result's converting constructor can tell it from a T; `return
// err(e);` builds the error alternative.
template <class E>
struct Err {
    E error;
};
template <class E>
Err(E) -> Err<E>;

// Decays the argument, so a const reference or array argument still yields an Err holding a plain
// value type.
template <class E>
[[nodiscard]] Err<std::decay_t<E>> err(E&& e) {
    return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    // Takes Err<U> for any U convertible to E, so TAVIK_TRY can pass on an error from a Result
    // whose error type differs but converts.
    template <class U, class = std::enable_if_t<std::is_convertible_v<U, E>>>
    Result(Err<U> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    // The checks are asserts and vanish under NDEBUG; a wrong access then reaches std::get, which
    // throws std::bad_variant_access.
    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { assert(!ok()); return std::get<1>(v_); }
    const E& error() const& { assert(!ok()); return std::get<1>(v_); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

    // Returns a copy of the value, or a T built from `fallback` when an error is held.
    template <class U>
    T value_or(U&& fallback) const& { return ok() ? std::get<0>(v_) : T(std::forward<U>(fallback)); }

private:
    // Index 0 holds the value and 1 the error; construction uses in_place_index, so T and E may
    // even be the same type.
    std::variant<T, E> v_;
};

// Result<void, E>: success carries nothing.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    template <class U, class = std::enable_if_t<std::is_convertible_v<U, E>>>
    Result(Err<U> e) : error_(E(std::move(e.error))) {}

    bool ok() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    void value() const { assert(ok()); }

    E& error() & { assert(!ok()); return *error_; }
    const E& error() const& { assert(!ok()); return *error_; }
    E&& error() && { assert(!ok()); return std::move(*error_); }

private:
    // Empty means success, so a default-constructed Result<void, E> is ok.
    std::optional<E> error_;
};

}  // namespace tavik

// Propagate the error of an expression returning a Result; yields its value.
#define TAVIK_TRY(expr)                                                  \
    ({                                                                   \
        auto _tavik_r = (expr);                                          \
        if (!_tavik_r.ok()) return ::tavik::err(std::move(_tavik_r).error()); \
        std::move(_tavik_r).value();                                     \
    })
// Same for Result<void, E>.
#define TAVIK_TRY_VOID(expr)                                             \
    do {                                                                 \
        auto _tavik_r = (expr);                                          \
        if (!_tavik_r.ok()) return ::tavik::err(std::move(_tavik_r).error()); \
    } while (0)
