#include "params/yaml_read.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <fmt/format.h>

#include <algorithm>
#include <istream>
#include <limits>
#include <new>
#include <optional>
#include <streambuf>
#include <unordered_map>
#include <vector>

#include "params/utf8.hpp"
#include "params/yaml_scalar.hpp"
#include "sys/terminal.hpp"

namespace tavik {
namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// A refusal from inside the event handler; it carries its own position.
struct Refusal {
    std::string text;
};

std::string at(const YAML::Mark& mark) {
    if (mark.is_null()) return {};
    return fmt::format(" at line {}, column {}", mark.line + 1, mark.column + 1);
}

// An integer no parameter can hold: refused rather than read as another
// value (a double loses its digits, and a save would write them lost).
Refusal too_wide(std::string_view text, const YAML::Mark& mark) {
    constexpr size_t kShown = 40;
    const std::string shown = text.size() <= kShown
                                  ? std::string(text)
                                  : fmt::format("{}... ({} characters)", text.substr(0, kShown), text.size());
    return Refusal{fmt::format("integer {} does not fit in 64 bits{} (integers run from {} to {}; quote it for a "
                               "text, or write it with a fraction for a float)",
                               shown, at(mark), std::numeric_limits<int64_t>::min(),
                               std::numeric_limits<uint64_t>::max())};
}

// An explicitly tagged scalar: !!str, !!int, !!float, !!bool, !!null.
JsonValue tagged_scalar(const std::string& tag, const std::string& text, const YAML::Mark& mark) {
    const std::string_view name = std::string_view(tag).substr(kTagPrefix.size());
    if (name == "str") return JsonValue(text);
    if (name == "int" && is_wide_integer(text)) throw too_wide(text, mark);
    const JsonValue v = resolve_plain_scalar(text);
    const auto t = v.type();
    if (name == "float" && v.is_number()) return JsonValue(*v.numeric_view());
    const bool fits = (name == "null" && t == JsonValue::Type::Null) ||
                      (name == "bool" && t == JsonValue::Type::Bool) ||
                      (name == "int" && (t == JsonValue::Type::Unsigned || t == JsonValue::Type::Signed));
    if (fits) return v;
    throw Refusal{fmt::format("invalid value '{}' for tag !!{}{}", sys::escape_control_chars(text), name, at(mark))};
}

// Whether the quoted scalar that opens at `at` (a '"' or a '\'') is closed
// before the text ends.
bool is_closed(std::string_view text, size_t at) {
    const char quote = text[at];
    for (size_t i = at + 1; i < text.size(); ++i) {
        if (quote == '"' && text[i] == '\\') {
            ++i;  // an escape: the next character is never the closing quote
        } else if (text[i] == quote) {
            if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
                ++i;  // '' stands for one quote inside a single-quoted scalar
                continue;
            }
            return true;
        }
    }
    return false;
}

// Where the scalar whose event carries `mark` begins: past its anchor and tag.
size_t scalar_start(std::string_view text, size_t at) {
    while (at < text.size() && (text[at] == '&' || text[at] == '!')) {
        while (at < text.size() && text[at] != ' ' && text[at] != '\t' && text[at] != '\n' && text[at] != '\r') ++at;
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    }
    return at;
}

// Whether YAML lets `cp` stand in a stream as it is: tab, line feed, carriage
// return, the printable ASCII characters, NEL and the rest of Unicode but the
// C1 controls, surrogates, U+FFFE and U+FFFF. Any other character can only be
// written as an escape inside a double-quoted scalar.
bool yaml_printable(uint32_t cp) {
    if (cp < 0x80) return cp == '\t' || cp == '\n' || cp == '\r' || (cp >= 0x20 && cp != 0x7F);
    if (cp < 0xA0) return cp == 0x85;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    return cp != 0xFFFE && cp != 0xFFFF;
}

// Refuses the first character YAML does not allow in a stream, at its line
// and column (counted from 1, in characters, a leading byte-order mark not
// counted). The YAML reader reads some of them, a NUL among them, as part of
// an escape or as the end of a scalar, and would change the value it reads.
void check_printable(std::string_view text) {
    size_t line = 1;
    size_t column = 1;
    size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    while (i < text.size()) {
        const auto c = decode_utf8(text, i);
        if (!c) throw Refusal{fmt::format("the text is not UTF-8 at line {}, column {}", line, column)};
        if (!yaml_printable(c->value))
            throw Refusal{fmt::format("character U+{:04X} is not allowed in YAML at line {}, column {}", c->value,
                                      line, column)};
        if (c->value == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
        i += c->length;
    }
}

// The text of a scalar as the YAML reader hands it over, with its \N and \_
// escapes read as their characters. The reader gives every other escape as
// UTF-8 but these two as single raw bytes: 0x85 for \N (next line, U+0085)
// and 0xA0 for \_ (no-break space, U+00A0). The file was checked to be UTF-8,
// so a byte that starts no UTF-8 sequence in a scalar is one of them.
std::string scalar_text(const std::string& raw, const YAML::Mark& mark) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size();) {
        if (const auto c = decode_utf8(raw, i)) {
            out.append(raw, i, c->length);
            i += c->length;
            continue;
        }
        const auto byte = static_cast<unsigned char>(raw[i]);
        if (byte != 0x85 && byte != 0xA0) throw Refusal{"a scalar does not read as UTF-8" + at(mark)};
        append_utf8(out, byte);
        ++i;
    }
    return out;
}

// Builds one document from parser events.
class Builder : public YAML::EventHandler {
public:
    explicit Builder(std::string_view text) : text_(text) {}

    std::optional<JsonValue> root;
    size_t documents = 0;

    void OnDocumentStart(const YAML::Mark& mark) override {
        if (++documents > 1) throw Refusal{"more than one YAML document" + at(mark)};
    }
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        complete(JsonValue(), anchor, mark, /*key_text=*/std::nullopt);
    }

    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        auto it = anchors_.find(anchor);
        if (it == anchors_.end() || !it->second.done)
            throw Refusal{"alias refers to a node that contains it" + at(mark)};
        const size_t n = it->second.values;
        if (n > kMaxAliasValues - alias_values_)
            throw Refusal{fmt::format("aliases expand to more than {} values{}", kMaxAliasValues, at(mark))};
        if (value_depth() + it->second.depth > kMaxParamNesting) throw too_deep(mark);
        alias_values_ += n;
        if (!it->second.wide_integer.empty() && !key_is_next()) throw too_wide(it->second.wide_integer, mark);
        const JsonValue& v = it->second.value;
        std::optional<std::string> key_text;
        if (const auto* s = v.as_string()) key_text = *s;
        complete(JsonValue(v), 0, mark, key_text);
    }

    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& raw) override {
        check_closed(mark);
        const std::string text = scalar_text(raw, mark);
        JsonValue v;
        const bool wide = tag == "?" && is_wide_integer(text);
        if (wide && !key_is_next()) throw too_wide(text, mark);
        if (tag == "?") {
            v = resolve_plain_scalar(text);
        } else if (tag == "!") {
            v = JsonValue(text);  // quoted: always text
        } else if (tag.starts_with(kTagPrefix)) {
            v = tagged_scalar(tag, text, mark);
        } else {
            throw Refusal{fmt::format("unsupported tag '{}'{}", sys::escape_control_chars(tag), at(mark))};
        }
        // A scalar key stands for its own text, whatever it would resolve to.
        complete(std::move(v), anchor, mark, text);
        if (wide && anchor != 0) anchors_[anchor].wide_integer = text;  // refused where an alias makes it a value
    }

    void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        check_collection_tag(tag, "seq", mark);
        open(JsonValue(JsonValue::Array{}), anchor, mark);
    }
    void OnSequenceEnd() override { close(); }

    void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        check_collection_tag(tag, "map", mark);
        open(JsonValue(JsonValue::Object{}), anchor, mark);
    }
    void OnMapEnd() override { close(); }

private:
    struct Frame {
        JsonValue::Array array;
        JsonValue::Object object;
        bool is_map = false;
        std::optional<std::string> key;  // a map's key waiting for its value
        YAML::anchor_t anchor = 0;
        YAML::Mark mark;
    };
    struct Anchored {
        JsonValue value;
        size_t values = 0;
        size_t depth = 0;  // nesting_depth of the value
        bool done = false;
        std::string wide_integer;  // the text of an integer beyond 64 bits, anchored as a key
    };

    // Lists and maps open around the next value, the file's top mapping not
    // counted (it holds the parameters, it is not part of a value).
    size_t value_depth() const { return stack_.empty() ? 0 : stack_.size() - 1; }

    // Whether the next value completed is a mapping's key.
    bool key_is_next() const { return !stack_.empty() && stack_.back().is_map && !stack_.back().key; }

    static Refusal too_deep(const YAML::Mark& mark) {
        return Refusal{fmt::format("collections nest deeper than {} levels{}", kMaxParamNesting, at(mark))};
    }

    // The YAML reader ends a quoted scalar that is never closed at the end of
    // the text, after a line break, and takes everything up to there as its
    // value; such a file is refused at the line of the opening quote.
    void check_closed(const YAML::Mark& mark) const {
        if (mark.is_null() || mark.pos < 0) return;
        // The reader's positions count bytes after a byte-order mark.
        const size_t bom = text_.starts_with("\xEF\xBB\xBF") ? 3 : 0;
        const size_t open = scalar_start(text_, bom + static_cast<size_t>(mark.pos));
        if (open >= text_.size() || (text_[open] != '"' && text_[open] != '\'')) return;
        if (is_closed(text_, open)) return;
        // Line and column of the opening quote, counted as the reader counts (from 1, in characters).
        const std::string_view before = text_.substr(0, open);
        const size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
        size_t column = 1;
        for (size_t i = std::max(line_start, bom); i < open; ++i)
            if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++column;
        throw Refusal{fmt::format("a {}-quoted scalar opened at line {}, column {} is never closed",
                                  text_[open] == '"' ? "double" : "single",
                                  std::count(before.begin(), before.end(), '\n') + 1, column)};
    }

    void check_collection_tag(const std::string& tag, std::string_view kind, const YAML::Mark& mark) {
        if (tag == "?" || tag == "!" || tag.empty()) return;
        if (tag.starts_with(kTagPrefix) && std::string_view(tag).substr(kTagPrefix.size()) == kind) return;
        throw Refusal{fmt::format("unsupported tag '{}'{}", sys::escape_control_chars(tag), at(mark))};
    }

    void open(JsonValue empty, YAML::anchor_t anchor, const YAML::Mark& mark) {
        if (!stack_.empty() && stack_.back().is_map && !stack_.back().key)
            throw Refusal{"mapping keys must be text" + at(mark)};
        if (value_depth() + 1 > kMaxParamNesting) throw too_deep(mark);
        Frame f;
        f.is_map = empty.as_object() != nullptr;
        f.anchor = anchor;
        f.mark = mark;
        if (anchor != 0) anchors_[anchor] = Anchored{};  // known, not yet complete
        stack_.push_back(std::move(f));
    }

    void close() {
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        JsonValue v = f.is_map ? JsonValue(std::move(f.object)) : JsonValue(std::move(f.array));
        complete(std::move(v), f.anchor, f.mark, std::nullopt);
    }

    // Hands a finished value to its parent (or makes it the document root).
    // `key_text` is what the value stands for in a key position (none: it
    // cannot be a key).
    void complete(JsonValue v, YAML::anchor_t anchor, const YAML::Mark& mark,
                  std::optional<std::string> key_text) {
        if (anchor != 0) {
            Anchored& a = anchors_[anchor];
            a.values = count_values(v);
            a.depth = nesting_depth(v);
            a.value = v;
            a.done = true;
        }
        if (stack_.empty()) {
            root = std::move(v);
            return;
        }
        Frame& top = stack_.back();
        if (!top.is_map) {
            top.array.push_back(std::move(v));
            return;
        }
        if (!top.key) {
            if (!key_text) throw Refusal{"mapping keys must be text" + at(mark)};
            top.key = std::move(key_text);
            return;
        }
        auto [it, inserted] = top.object.emplace(std::move(*top.key), std::move(v));
        if (!inserted)
            throw Refusal{fmt::format("duplicate key '{}'{}", sys::escape_control_chars(it->first), at(top.mark))};
        top.key.reset();
    }

    std::string_view text_;
    std::vector<Frame> stack_;
    std::unordered_map<YAML::anchor_t, Anchored> anchors_;
    size_t alias_values_ = 0;
};

// The text as a stream, without a copy.
class ViewBuf : public std::streambuf {
public:
    explicit ViewBuf(std::string_view text) {
        char* begin = const_cast<char*>(text.data());  // only ever read
        setg(begin, begin, begin + text.size());
    }
};

}  // namespace

Result<ParamMap, std::string> parse_yaml_params(std::string_view text) {
    Builder builder(text);
    try {
        check_printable(text);
        ViewBuf buf(text);
        std::istream in(&buf);
        YAML::Parser parser(in);
        while (parser.HandleNextDocument(builder)) {
        }
    } catch (const Refusal& r) {
        return err(r.text);
    } catch (const YAML::Exception& e) {
        return err(e.msg + at(e.mark));
    } catch (const std::bad_alloc&) {
        throw;  // memory exhausted: not a fault of the text
    } catch (const std::exception& e) {
        return err(std::string(e.what()));
    }
    if (!builder.root || builder.root->is_null()) return ParamMap{};
    auto* object = builder.root->as_object();
    if (object == nullptr) return err(std::string("the top level is not a mapping of parameter names to values"));
    return ParamMap(std::move(*object));
}

}  // namespace tavik
