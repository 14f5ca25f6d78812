#include "params/yaml_write.hpp"

#include <fmt/format.h>

#include "params/text_file.hpp"
#include "params/utf8.hpp"
#include "params/yaml_scalar.hpp"

namespace tavik {
namespace {

// Readers refuse implicit keys longer than 1024 characters: a longer key is
// written in the explicit form "? key" / ": value".
constexpr size_t kLongKey = 1000;

bool is_ascii_letter(uint32_t cp) { return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z'); }
bool is_ascii_digit(uint32_t cp) { return cp >= '0' && cp <= '9'; }

// A code point beyond ASCII that is written as itself: printable and visibly
// not white space. Invisible, spacing, bidirectional-control and special code
// points are escaped instead, so the file shows what the text holds.
bool is_raw_printable(uint32_t cp) {
    if (cp < 0xA1 || is_noncharacter(cp)) return false;
    return cp != 0xAD && cp != 0x1680 && !(cp >= 0x2000 && cp <= 0x200F) && !(cp >= 0x2028 && cp <= 0x202F) &&
           !(cp >= 0x205F && cp <= 0x206F) && cp != 0x3000 && cp != 0xFEFF && !(cp >= 0xFFF0 && cp <= 0xFFFB) &&
           !(cp >= 0xE0000 && cp <= 0xE007F);
}

// Whether `s` (valid UTF-8) may be written as a plain scalar.
bool plain_ok(std::string_view s) {
    if (s.empty() || s.back() == ' ') return false;
    for (size_t i = 0; i < s.size();) {
        const CodePoint c = *decode_utf8(s, i);
        const uint32_t cp = c.value;
        const bool first = i == 0;
        i += c.length;
        if (is_ascii_letter(cp) || cp == '_' || cp == '/' || is_raw_printable(cp)) continue;
        if (first) return false;
        if (is_ascii_digit(cp)) continue;
        switch (cp) {
            case '-': case '.': case '+': case '(': case ')': case ',': case '=': case '~': case ' ': continue;
            default: return false;
        }
    }
    // Words that read as null or a boolean, in this reader or in YAML 1.1 readers.
    static constexpr std::string_view kWords[] = {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO",
                                                  "on", "On", "ON", "off", "Off", "OFF"};
    for (auto w : kWords)
        if (s == w) return false;
    return resolve_plain_scalar(s).type() == JsonValue::Type::String;
}

void append_escape(std::string& out, uint32_t cp) {
    switch (cp) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\t': out += "\\t"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        default: break;
    }
    if (cp <= 0xFF) out += fmt::format("\\x{:02X}", cp);
    else if (cp <= 0xFFFF) out += fmt::format("\\u{:04X}", cp);
    else out += fmt::format("\\U{:08X}", cp);
}

class Writer {
public:
    std::string out;
    std::string error;

    // A text as a plain or double-quoted scalar; false (with `error`) when it
    // is not UTF-8.
    bool text(std::string_view s) {
        if (!is_valid_utf8(s)) return fail("a text is not valid UTF-8");
        if (plain_ok(s)) {
            out.append(s);
            return true;
        }
        out.push_back('"');
        for (size_t i = 0; i < s.size();) {
            const CodePoint c = *decode_utf8(s, i);
            if ((c.value >= 0x20 && c.value < 0x7F && c.value != '"' && c.value != '\\') || is_raw_printable(c.value))
                out.append(s.substr(i, c.length));
            else
                append_escape(out, c.value);
            i += c.length;
        }
        out.push_back('"');
        return true;
    }

    // The entries of a map, each line at `indent`; the first one continues
    // the current line when `inline_first` (after a sequence's "- ").
    bool map_entries(const JsonValue::Object& map, size_t indent, size_t depth, bool inline_first) {
        bool first = true;
        for (const auto& [key, value] : map) {
            if (!(first && inline_first)) out.append(indent, ' ');
            first = false;
            const size_t start = out.size();
            if (!text(key)) return false;
            if (out.size() - start > kLongKey) {
                out.insert(start, "? ");
                out.push_back('\n');
                out.append(indent, ' ');
            }
            out.push_back(':');
            if (!node(value, indent, depth, false)) return false;
        }
        return true;
    }

    bool seq_items(const JsonValue::Array& seq, size_t indent, size_t depth, bool inline_first) {
        bool first = true;
        for (const auto& item : seq) {
            if (!(first && inline_first)) out.append(indent, ' ');
            first = false;
            out.push_back('-');
            if (!node(item, indent, depth, true)) return false;
        }
        return true;
    }

    // A value after a key's ":" or (`after_dash`) an entry's "-" written at
    // `indent`; `depth` collections enclose it below the file's top mapping.
    bool node(const JsonValue& v, size_t indent, size_t depth, bool after_dash) {
        const auto* seq = v.as_array();
        const auto* map = v.as_object();
        if ((seq || map) && depth >= kMaxParamNesting)
            return fail(fmt::format("value nests deeper than {} levels", kMaxParamNesting));
        if ((seq && !seq->empty()) || (map && !map->empty())) {
            // A nested collection starts on the next line, or right after a
            // "- " (the compact form of a collection inside a sequence).
            out.push_back(after_dash ? ' ' : '\n');
            return seq ? seq_items(*seq, indent + 2, depth + 1, after_dash)
                       : map_entries(*map, indent + 2, depth + 1, after_dash);
        }
        out.push_back(' ');
        if (!scalar(v)) return false;
        out.push_back('\n');
        return true;
    }

private:
    bool fail(std::string why) {
        error = std::move(why);
        return false;
    }

    bool scalar(const JsonValue& v) {
        switch (v.type()) {
            case JsonValue::Type::Null: out += "null"; return true;
            case JsonValue::Type::Bool: out += *v.as_bool() ? "true" : "false"; return true;
            case JsonValue::Type::Unsigned: out += std::to_string(*v.as_unsigned()); return true;
            case JsonValue::Type::Signed: out += std::to_string(*v.as_signed()); return true;
            case JsonValue::Type::Double: out += yaml_double_text(*v.as_double()); return true;
            case JsonValue::Type::String: return text(*v.as_string());
            case JsonValue::Type::Array: out += "[]"; return true;
            case JsonValue::Type::Object: out += "{}"; return true;
        }
        return true;
    }
};

}  // namespace

Result<std::string, std::string> render_yaml_params(const ParamMap& params) {
    if (params.empty()) return std::string("{}\n");
    Writer w;
    if (!w.map_entries(params, 0, 0, false)) return err(std::move(w.error));
    return std::move(w.out);
}

}  // namespace tavik
