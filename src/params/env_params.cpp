#include "params/env_params.hpp"

#include <locale.h>
#include <wctype.h>

#include "params/number_text.hpp"
#include "params/text_file.hpp"

extern char** environ;

namespace tavik {
namespace {

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

JsonValue type_env_value(std::string_view text) {
    if (auto i = parse_signed_decimal(text)) return JsonValue(*i);
    if (auto d = parse_env_double(text)) return JsonValue(*d);  // null when not finite
    if (text == "true") return JsonValue(true);
    if (text == "false") return JsonValue(false);
    return JsonValue(std::string(text));
}

std::string env_param_name(std::string_view rest) {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::string out;
    out.reserve(rest.size());
    size_t i = 0;
    while (i < rest.size()) {
        const auto c = static_cast<unsigned char>(rest[i]);
        if (c < 0x80) {
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
            ++i;
            continue;
        }
        // Valid UTF-8 (checked by the caller): decode one code point.
        const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        uint32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
        for (size_t k = 1; k < len && i + k < rest.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(rest[i + k]) & 0x3F);
        if (utf8 != static_cast<locale_t>(nullptr)) cp = static_cast<uint32_t>(::towlower_l(static_cast<wint_t>(cp), utf8));
        append_utf8(out, cp);
        i += len;
    }
    return out;
}

void apply_env_params(ParamMap& params) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view name = entry.substr(0, eq);
        const std::string_view value = entry.substr(eq + 1);
        if (!name.starts_with(kEnvParamPrefix)) continue;
        if (!is_valid_utf8(name) || !is_valid_utf8(value)) continue;
        params.insert_or_assign(env_param_name(name.substr(kEnvParamPrefix.size())), type_env_value(value));
    }
}

}  // namespace tavik
