#include "params/toml_nesting.hpp"

#include <vector>

namespace tavik {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// A character that may continue a bare key (more than TOML allows: the
// reader refuses the rest, and each name still counts once).
bool is_bare(char c) {
    switch (c) {
        case ' ': case '\t': case '\r': case '\n': case '.': case '=': case '[': case ']':
        case '{': case '}': case ',': case '#': case '"': case '\'': case '\0':
            return false;
        default:
            return true;
    }
}

// A character that ends a number, boolean, date or time.
bool ends_bare_value(char c) {
    switch (c) {
        case ' ': case '\t': case '\r': case '\n': case ',': case '[': case ']':
        case '{': case '}': case '#': case '"': case '\'': case '\0':
            return true;
        default:
            return false;
    }
}

class Scanner {
public:
    Scanner(std::string_view text, size_t limit) : t_(text), limit_(limit) {}

    // Where the text first nests deeper than the limit, as a byte offset.
    std::optional<size_t> run() {
        // The reader drops one byte-order mark at the very start, and only there.
        if (t_.substr(0, kByteOrderMark.size()) == kByteOrderMark) i_ = kByteOrderMark.size();
        size_t header = 0;          // levels of the current table header
        bool table_arrays = false;  // a [[...]] header came before
        while (true) {
            skip_space();
            if (at_end()) return std::nullopt;
            if (peek() == '[') {
                const bool array = peek(1) == '[';
                i_ += array ? 2 : 1;
                // A name of a header may name an array of tables made by an
                // earlier [[...]]: the header then goes on from that array's
                // last table, two levels below the name. Once there is such
                // an array every name counts two, more than the reader may
                // build but never less; before, every name is a table.
                const size_t per_name = table_arrays ? 2 : 1;
                // The table a [[...]] header adds below its array, when the
                // count per name does not hold it already.
                const size_t below = array && !table_arrays ? 1 : 0;
                const size_t names = key(below, per_name);
                if (where_) return where_;
                header = names * per_name + below;
                table_arrays = table_arrays || array;
                skip_line();
                continue;
            }
            const size_t names = key(header);
            if (where_) return where_;
            skip_blanks();
            if (names > 0 && peek() == '=') {
                ++i_;
                if (value(header + names)) return where_;
            }
            skip_line();
        }
    }

private:
    bool at_end() const { return i_ >= t_.size(); }
    char peek(size_t k = 0) const { return i_ + k < t_.size() ? t_[i_ + k] : '\0'; }

    void skip_blanks() {
        while (!at_end() && is_blank(peek())) ++i_;
    }
    // Blanks, comments and line breaks.
    void skip_space() {
        while (!at_end()) {
            skip_blanks();
            if (peek() == '#') skip_line();
            else if (peek() == '\n') ++i_;
            else return;
        }
    }
    // To the start of the next line.
    void skip_line() {
        while (!at_end() && peek() != '\n') ++i_;
        if (!at_end()) ++i_;
    }

    // A string of any of the four kinds, at its opening quote.
    void skip_string() {
        const char q = peek();
        const bool escapes = q == '"';
        if (peek(1) == q && peek(2) == q) {  // multi-line
            i_ += 3;
            while (!at_end()) {
                if (escapes && peek() == '\\') {
                    i_ += 2;
                } else if (peek() == q && peek(1) == q && peek(2) == q) {
                    i_ += 3;
                    // Up to two quotes before the closing three belong to the string.
                    for (int extra = 0; extra < 2 && peek() == q; ++extra) ++i_;
                    return;
                } else {
                    ++i_;
                }
            }
            return;
        }
        ++i_;
        while (!at_end() && peek() != '\n') {
            if (escapes && peek() == '\\') {
                i_ += 2;
            } else if (peek() == q) {
                ++i_;
                return;
            } else {
                ++i_;
            }
        }
    }

    // Records `at` when `level` passes the limit.
    bool deeper(size_t level, size_t at) {
        if (level <= limit_) return false;
        where_ = at;
        return true;
    }

    // The names of the (dotted) key at the position, each counted `per_name`
    // levels below the one before, the first below `base`; 0 when there is
    // no key.
    size_t key(size_t base, size_t per_name = 1) {
        size_t names = 0;
        while (true) {
            skip_blanks();
            const char c = peek();
            const size_t start = i_;
            if (at_end()) break;
            if (c == '"' || c == '\'') {
                skip_string();
            } else if (is_bare(c)) {
                while (!at_end() && is_bare(peek())) ++i_;
            } else {
                break;
            }
            ++names;
            if (deeper(base + names * per_name, start)) return names;
            skip_blanks();
            if (peek() != '.') break;
            ++i_;
        }
        return names;
    }

    struct Open {
        bool table;    // an inline table, else an array
        size_t level;  // its own level
    };

    // One value at `level`: skipped when it is a string or a bare value,
    // opened (pushed) when it is an array or an inline table. True when that
    // goes too deep.
    bool one_value(size_t level) {
        skip_blanks();
        const char c = peek();
        if (c == '"' || c == '\'') {
            skip_string();
        } else if (c == '[' || c == '{') {
            if (deeper(level + 1, i_)) return true;
            ++i_;
            open_.push_back({c == '{', level + 1});
        } else {
            while (!at_end() && !ends_bare_value(peek())) ++i_;
        }
        return false;
    }

    // The value after a key's "=", with everything it holds. True when it
    // goes too deep.
    bool value(size_t level) {
        open_.clear();
        if (one_value(level)) return true;
        while (!open_.empty()) {
            skip_space();
            if (at_end()) return false;
            const Open top = open_.back();
            const char c = peek();
            if (c == (top.table ? '}' : ']')) {
                ++i_;
                open_.pop_back();
                continue;
            }
            if (c == ',') {
                ++i_;
                continue;
            }
            const size_t before = i_;
            if (top.table) {
                const size_t names = key(top.level);
                if (where_) return true;
                skip_blanks();
                if (names > 0 && peek() == '=') {
                    ++i_;
                    if (one_value(top.level + names)) return true;
                }
            } else if (one_value(top.level)) {
                return true;
            }
            if (i_ == before) ++i_;  // nothing a value can start with: the reader refuses it
        }
        return false;
    }

    std::string_view t_;
    size_t limit_;
    size_t i_ = 0;
    std::optional<size_t> where_;
    std::vector<Open> open_;  // at most `limit` entries
};

}  // namespace

std::optional<TomlPosition> toml_too_deep_at(std::string_view text, size_t limit) {
    const auto where = Scanner(text, limit).run();
    if (!where) return std::nullopt;
    TomlPosition pos{1, 1};
    const size_t from = text.substr(0, kByteOrderMark.size()) == kByteOrderMark ? kByteOrderMark.size() : 0;
    for (size_t i = from; i < *where && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++pos.line;
            pos.column = 1;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++pos.column;
        }
    }
    return pos;
}

}  // namespace tavik
