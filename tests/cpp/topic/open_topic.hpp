// The topic tests' way to open a handle: a failure throws (and fails the test)
// with the error's text.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "topic/topic.hpp"

namespace tavik::test {

template <class T>
Topic<T> open_topic(const std::string& name, uint32_t capacity = 8, std::optional<uint64_t> slot = std::nullopt) {
    auto t = Topic<T>::with_capacity(name, capacity, slot);
    if (!t.ok()) throw std::runtime_error(t.error().to_string());
    return std::move(t).value();
}

// Opens `t` on `name` and takes its role on a thread of its own, first
// making its ring keep its newest values when `keeps_newest` (as pool-backed
// topics do).
template <class T>
void take_part(std::optional<Topic<T>>& t, const std::string& name, bool publisher, uint32_t capacity = 16,
               std::optional<uint64_t> slot = std::nullopt, bool keeps_newest = false) {
    std::thread([&] {
        t.emplace(open_topic<T>(name, capacity, slot));
        if (keeps_newest) t->ring().keep_newest();
        (void)t->ring().ensure_role(publisher);
    }).join();
}

}  // namespace tavik::test
