/*
 * Builds the per-type constants a topic handle uses: a short type name with module paths removed,
 * a 32-bit FNV-1a fingerprint of the full path, and whether a plain type is co-located, which
 * picks 64-byte slots.
 */
#include "topic/topic_type.hpp"

#include "topic/header.hpp"

namespace tavik {

bool TopicTypeInfo::co_located() const noexcept { return is_co_located(plain, size, align); }

std::string strip_module_paths(std::string_view path) {
    constexpr std::string_view delimiters = " &(),;<>[]";
    std::string out;
    out.reserve(path.size());
    size_t i = 0;
    while (i < path.size()) {
        if (delimiters.find(path[i]) != std::string_view::npos) {
            out.push_back(path[i++]);
            continue;
        }
        size_t end = path.find_first_of(delimiters, i);
        if (end == std::string_view::npos) end = path.size();
        std::string_view run = path.substr(i, end - i);
        size_t sep = run.rfind("::");
        // "std::vector<a::B>" gives runs "std::vector" → "vector" and "a::B" → "B", with "<" and
        // ">" kept: "vector<B>".
        out.append(sep == std::string_view::npos ? run : run.substr(sep + 2));
        i = end;
    }
    return out;
}

uint32_t fnv1a32(std::string_view bytes) noexcept {
    uint32_t h = 0x811C9DC5u;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x01000193u;
    }
    return h;
}

TopicTypeInfo make_topic_type_info(std::string_view type_path, uint32_t size, uint32_t align, bool plain) {
    return TopicTypeInfo{type_path, strip_module_paths(type_path), size, align, plain, fnv1a32(type_path)};
}

}  // namespace tavik
