#include "messages/payload_render.hpp"

#include <cmath>
#include <string_view>

#include <nlohmann/json.hpp>

// The unpacker is used header-only; nothing of it appears in our headers.
#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST
#endif
#include <msgpack.hpp>

#include "core/compact.hpp"

namespace tavik::msg {
namespace {

using Json = nlohmann::json;

std::string compact_json(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Deepest nesting of arrays and objects in a JSON text, counting brackets
// outside strings. The parser is only run on texts below the limit.
size_t json_nesting(std::string_view text) {
    size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > deepest) deepest = depth;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return deepest;
}

// Numbers too large for a double parse to infinity; JSON holds no such value.
bool all_finite(const Json& j) {
    if (j.is_number_float()) return std::isfinite(j.get<double>());
    if (j.is_structured())
        for (const auto& e : j)
            if (!all_finite(e)) return false;
    return true;
}

bool valid_utf8(const char* p, size_t n) { return compact::check_utf8(std::string_view(p, n)).valid; }

// Converts a MessagePack value to JSON; fails on what JSON cannot hold (byte
// strings, extensions, non-text map keys, invalid text) and on nesting of
// kMessagePackNestingLimit levels or more.
bool to_json(const msgpack::object& o, size_t depth, Json& out) {
    switch (o.type) {
        case msgpack::type::NIL: out = nullptr; return true;
        case msgpack::type::BOOLEAN: out = o.via.boolean; return true;
        case msgpack::type::POSITIVE_INTEGER: out = o.via.u64; return true;
        case msgpack::type::NEGATIVE_INTEGER: out = o.via.i64; return true;
        case msgpack::type::FLOAT32:
        case msgpack::type::FLOAT64:
            if (std::isfinite(o.via.f64)) out = o.via.f64;
            else out = nullptr;
            return true;
        case msgpack::type::STR:
            if (!valid_utf8(o.via.str.ptr, o.via.str.size)) return false;
            out = std::string(o.via.str.ptr, o.via.str.size);
            return true;
        case msgpack::type::ARRAY: {
            if (depth + 1 >= kMessagePackNestingLimit) return false;
            out = Json::array();
            for (uint32_t i = 0; i < o.via.array.size; ++i) {
                Json e;
                if (!to_json(o.via.array.ptr[i], depth + 1, e)) return false;
                out.push_back(std::move(e));
            }
            return true;
        }
        case msgpack::type::MAP: {
            if (depth + 1 >= kMessagePackNestingLimit) return false;
            out = Json::object();
            for (uint32_t i = 0; i < o.via.map.size; ++i) {
                const msgpack::object_kv& kv = o.via.map.ptr[i];
                if (kv.key.type != msgpack::type::STR || !valid_utf8(kv.key.via.str.ptr, kv.key.via.str.size))
                    return false;
                Json v;
                if (!to_json(kv.val, depth + 1, v)) return false;
                out[std::string(kv.key.via.str.ptr, kv.key.via.str.size)] = std::move(v);
            }
            return true;
        }
        default: return false;  // BIN, EXT
    }
}

}  // namespace

std::optional<std::string> render_json_text(std::span<const uint8_t> payload) {
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (!compact::check_utf8(text).valid) return std::nullopt;
    // A byte-order mark is not white space: such a text is not JSON.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    if (json_nesting(text) >= kJsonNestingLimit) return std::nullopt;
    Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (j.is_discarded() || !all_finite(j)) return std::nullopt;
    return compact_json(j);
}

std::optional<std::string> render_messagepack(std::span<const uint8_t> payload) {
    // No container or string can have more elements than the payload has
    // bytes: the limits stop a forged count from reserving memory for it.
    const size_t n = payload.size();
    const msgpack::unpack_limit limit(n, n, n, n, n, kMessagePackNestingLimit + 1);
    try {
        size_t offset = 0;
        msgpack::object_handle handle = msgpack::unpack(reinterpret_cast<const char*>(payload.data()), n, offset,
                                                        nullptr, nullptr, limit);
        Json j;
        if (!to_json(handle.get(), 0, j)) return std::nullopt;
        return compact_json(j);
    } catch (const std::exception&) {
        // Incomplete input, a byte that starts no value, a limit exceeded.
        return std::nullopt;
    }
}

std::optional<std::string> render_payload(std::span<const uint8_t> payload) {
    if (auto j = render_json_text(payload)) return j;
    return render_messagepack(payload);
}

}  // namespace tavik::msg
