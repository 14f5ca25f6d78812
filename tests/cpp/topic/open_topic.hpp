// The topic tests' way to open a handle: a failure throws (and fails the test)
// with the error's text.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "topic/topic.hpp"

namespace tavik::test {

template <class T>
Topic<T> open_topic(const std::string& name, uint32_t capacity = 8, std::optional<uint64_t> slot = std::nullopt) {
    auto t = Topic<T>::with_capacity(name, capacity, slot);
    if (!t.ok()) throw std::runtime_error(t.error().to_string());
    return std::move(t).value();
}

}  // namespace tavik::test
