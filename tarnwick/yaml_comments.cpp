// Comments in YAML text: comment lines made from docs and titles, the key line of a field
// path as the YAML library wrote it, and the commented text assembled in one pass.
//
// The commented dump writes every scalar on one line, so a key line is found by reading
// lines: a key of the mapping at the top starts in the first column, a key of the mapping
// under a key line is a data line indented like the first data line below it, and the
// mapping ends at the first data line indented no deeper than its parent.  A key is plain
// (`name: ...`) or, where YAML needs it, single- or double-quoted (`'on': ...`).
#include "yaml_comments.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <type_traits>

namespace tarnwick::comments {
namespace {

const native::Name kStrip{"strip"}, kStartswith{"startswith"}, kJoin{"join"}, kEmpty{""}, kDunderName{"__name__"};

using CodePoint = std::uint32_t;
using Key = std::u32string;

// ---- comment lines ----

bool is_line_break(CodePoint ch) { return ch == '\n' || ch == '\r' || ch == 0x85 || ch == 0x2028 || ch == 0x2029; }

// What the YAML reader accepts in a stream, line breaks aside.
bool is_printable(CodePoint ch) {
    return ch == '\t' || (ch >= 0x20 && ch <= 0x7E) || (ch >= 0xA0 && ch <= 0xD7FF) || (ch >= 0xE000 && ch <= 0xFFFD) ||
           ch >= 0x10000;
}

std::string escape(CodePoint ch) {
    char buffer[16];
    if (ch < 0x100) std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(ch));
    else if (ch < 0x10000) std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(ch));
    else std::snprintf(buffer, sizeof buffer, "\\U%08x", static_cast<unsigned>(ch));
    return buffer;
}

py::object slice(py::handle text, py::ssize_t start, py::ssize_t stop) {
    return text[py::slice(py::int_(start), py::int_(stop), py::none())];
}

// `line` with every character the YAML reader refuses written as its escape; the same
// object when there is none.
py::object printable(py::object line) {
    std::vector<py::ssize_t> refused;
    native::visit_text(line, [&](const auto *units, py::ssize_t length) {
        for (py::ssize_t i = 0; i < length; i++)
            if (!is_printable(units[i])) refused.push_back(i);
        return 0;
    });
    if (refused.empty()) return line;
    py::list parts;
    py::ssize_t from = 0;
    for (py::ssize_t at : refused) {
        parts.append(slice(line, from, at));
        CodePoint ch = native::visit_text(line, [&](const auto *units, py::ssize_t) { return CodePoint(units[at]); });
        parts.append(py::str(escape(ch)));
        from = at + 1;
    }
    parts.append(slice(line, from, py::len(line)));
    return native::call_method(kEmpty, kJoin, {parts});
}

}  // namespace

py::list comment_lines(py::handle text, bool strip_each) {
    std::vector<std::pair<py::ssize_t, py::ssize_t>> pieces;
    native::visit_text(text, [&](const auto *units, py::ssize_t length) {
        py::ssize_t start = 0;
        for (py::ssize_t i = 0; i < length; i++) {
            if (!is_line_break(units[i])) continue;
            pieces.emplace_back(start, i);
            if (units[i] == '\r' && i + 1 < length && units[i + 1] == '\n') i++;
            start = i + 1;
        }
        pieces.emplace_back(start, length);
        return 0;
    });
    py::list lines;
    for (auto [start, stop] : pieces) {
        py::object line = slice(text, start, stop);
        if (strip_each) line = native::call_method(line, kStrip, {});
        lines.append(printable(std::move(line)));
    }
    return lines;
}

namespace {

// ---- reading the lines of a text ----

// One line of the text: [start, end) without its line feed, `content` after the blanks.
struct Line {
    py::ssize_t start, content, end;
};

template <typename Char>
class Lines {
public:
    Lines(const Char *text, py::ssize_t length) : s_(text), n_(length) {}

    py::ssize_t size() const { return n_; }
    Char operator[](py::ssize_t at) const { return s_[at]; }

    Line line_at(py::ssize_t start) const {
        py::ssize_t end = find_line_feed(start);
        py::ssize_t content = start;
        while (content < end && s_[content] == ' ') content++;
        return {start, content, end};
    }
    // Start of the line after `line`, or -1 after the last line.
    py::ssize_t after(const Line &line) const { return line.end < n_ ? line.end + 1 : -1; }

    // Neither empty nor a comment: a line of the data.
    bool is_data(const Line &line) const { return line.content < line.end && s_[line.content] != '#'; }
    bool is_comment(const Line &line) const { return line.content < line.end && s_[line.content] == '#'; }

    // Whether the line is the plain key `key`: the key, a colon, then a blank or the end.
    bool is_plain_key(const Line &line, const Key &key) const {
        py::ssize_t k = static_cast<py::ssize_t>(key.size());
        if (line.end - line.content < k + 1) return false;
        for (py::ssize_t i = 0; i < k; i++)
            if (static_cast<CodePoint>(s_[line.content + i]) != key[i]) return false;
        return ends_key(line, line.content + k);
    }

    // The plain key of a line: its text up to the first colon followed by a blank or the
    // end.  For a key without ": " in it, the line is that key exactly when this is it.
    std::optional<Key> plain_key(const Line &line) const {
        for (py::ssize_t i = line.content; i < line.end; i++)
            if (ends_key(line, i)) return Key(s_ + line.content, s_ + i);
        return std::nullopt;
    }

    // The quoted key a line opens with, unquoted as the YAML reader reads it.
    std::optional<Key> quoted_key(const Line &line) const {
        if (line.content == line.end) return std::nullopt;
        Char quote = s_[line.content];
        if (quote == '\'') return single_quoted(line);
        if (quote == '"') return double_quoted(line);
        return std::nullopt;
    }

    // Whether every line is empty or a comment.
    bool only_comments() const {
        for (py::ssize_t at = 0; at >= 0;) {
            Line line = line_at(at);
            if (is_data(line)) return false;
            at = after(line);
        }
        return true;
    }

    // Where the comment of a root value at the top goes: above the first data line and
    // above the comment block standing directly on it; -1 without data.
    py::ssize_t above_data() const {
        py::ssize_t block_start = -1;
        for (py::ssize_t at = 0; at >= 0 && at < n_;) {
            Line line = line_at(at);
            if (is_data(line)) return block_start >= 0 ? block_start : line.start;
            if (is_comment(line)) {
                if (block_start < 0) block_start = line.start;
            } else {
                block_start = -1;
            }
            at = after(line);
        }
        return -1;
    }

private:
    // A colon at `colon` that ends a key: followed by a blank or the line's end.
    bool ends_key(const Line &line, py::ssize_t colon) const {
        return colon < line.end && s_[colon] == ':' && (colon + 1 == line.end || s_[colon + 1] == ' ');
    }

    std::optional<Key> single_quoted(const Line &line) const {
        Key key;
        for (py::ssize_t i = line.content + 1; i < line.end; i++) {
            if (s_[i] != '\'') {
                key.push_back(s_[i]);
            } else if (i + 1 < line.end && s_[i + 1] == '\'') {
                key.push_back('\'');
                i++;
            } else {
                return ends_key(line, i + 1) ? std::optional<Key>(std::move(key)) : std::nullopt;
            }
        }
        return std::nullopt;
    }

    std::optional<Key> double_quoted(const Line &line) const {
        Key key;
        for (py::ssize_t i = line.content + 1; i < line.end; i++) {
            CodePoint ch = s_[i];
            if (ch == '"') return ends_key(line, i + 1) ? std::optional<Key>(std::move(key)) : std::nullopt;
            if (ch != '\\') {
                key.push_back(ch);
                continue;
            }
            if (++i == line.end) return std::nullopt;
            CodePoint code = s_[i];
            int digits = code == 'x' ? 2 : code == 'u' ? 4 : code == 'U' ? 8 : 0;
            if (digits) {
                CodePoint value = 0;
                for (int d = 0; d < digits; d++) {
                    if (++i == line.end) return std::nullopt;
                    CodePoint h = s_[i];
                    int v = h >= '0' && h <= '9' ? int(h - '0') : h >= 'a' && h <= 'f' ? int(h - 'a' + 10)
                            : h >= 'A' && h <= 'F' ? int(h - 'A' + 10) : -1;
                    if (v < 0) return std::nullopt;
                    value = value * 16 + CodePoint(v);
                }
                key.push_back(value);
                continue;
            }
            CodePoint replaced = escaped_character(code);
            if (replaced == CodePoint(-1)) return std::nullopt;
            key.push_back(replaced);
        }
        return std::nullopt;
    }

    // The character a one-letter escape of a double-quoted scalar stands for; -1 for none.
    static CodePoint escaped_character(CodePoint code) {
        switch (code) {
            case '0': return 0;
            case 'a': return 0x07;
            case 'b': return 0x08;
            case 't': case '\t': return 0x09;
            case 'n': return 0x0A;
            case 'v': return 0x0B;
            case 'f': return 0x0C;
            case 'r': return 0x0D;
            case 'e': return 0x1B;
            case ' ': return ' ';
            case '"': return '"';
            case '\\': return '\\';
            case '/': return '/';
            case 'N': return 0x85;
            case '_': return 0xA0;
            case 'L': return 0x2028;
            case 'P': return 0x2029;
            default: return CodePoint(-1);
        }
    }

    py::ssize_t find_line_feed(py::ssize_t from) const {
        if constexpr (sizeof(Char) == 1) {
            const void *hit = std::memchr(s_ + from, '\n', static_cast<size_t>(n_ - from));
            return hit ? static_cast<const Char *>(hit) - s_ : n_;
        } else {
            return std::find(s_ + from, s_ + n_, Char('\n')) - s_;
        }
    }

    const Char *s_;
    py::ssize_t n_;
};

// `visit(lines)` with the lines of the str `text`.
template <typename Visit>
auto with_lines(py::handle text, Visit &&visit) {
    return native::visit_text(text, [&](const auto *units, py::ssize_t length) {
        using Char = std::remove_const_t<std::remove_pointer_t<decltype(units)>>;
        return visit(Lines<Char>(units, length));
    });
}

Key key_text(py::handle text) {
    return native::visit_text(text, [](const auto *units, py::ssize_t length) { return Key(units, units + length); });
}

bool holds_key_colon(const Key &key) {
    for (size_t i = 0; i + 1 < key.size(); i++)
        if (key[i] == ':' && key[i + 1] == ' ') return true;
    return false;
}

std::string type_name(py::handle value) { return py::str(py::getattr(py::type::of(value), kDunderName)); }

// The text must be a text before a block goes in: anything else fails as joining it to
// the line feed in front of it does.
void require_text(py::handle value) {
    if (py::isinstance<py::str>(value)) return;
    py::object joined = py::str("\n") + native::borrow(value);  // raises for most operands
    throw py::type_error("expected str instance, " + type_name(value) + " found");
}

py::object stripped(const py::object &text) { return native::call_method(text, kStrip); }

}  // namespace

// ---- the commented text ----

void CommentedText::place(const py::list &path_elements, py::handle block) {
    require_text(text_);
    std::vector<Key> path;
    for (py::handle element : path_elements) {
        if (!py::isinstance<py::str>(element))
            throw py::type_error("can only concatenate str (not \"" + type_name(element) + "\") to str");
        path.push_back(key_text(element));
    }
    auto block_object = native::borrow(block);
    py::str line_feed("\n");
    // At depth 0 the block stands directly above the key line; deeper, it has a line feed
    // in front of it, which makes one empty line above it once runs of line feeds are
    // reduced.
    py::object piece = path.empty()        ? block_object + py::str("\n\n")
                       : path.size() == 1 ? block_object + line_feed
                                          : line_feed + block_object + line_feed;
    if (path.empty()) return put_in_now(path, piece);
    if (!stripped_) {
        // The first strip only takes the line feeds after the data, which moves no key line.
        py::object text = stripped(text_);
        if (!py::isinstance<py::str>(text) || !native::truthy(native::call_method(text_, kStartswith, {text})))
            return put_in_now(path, piece);
        text_ = text;
        stripped_ = true;
    }
    py::ssize_t at = key_line(path);
    if (at < 0) return;
    require_text(piece);
    bool comment_lines_only =
        with_lines(piece, [&](const auto &lines) {
            return lines.only_comments() && (at > 0 || (lines.size() > 0 && lines[0] == '#'));
        });
    if (!comment_lines_only) {
        assemble();
        return put_in_now(path, piece);
    }
    pending_.push_back({at, piece});
}

py::object CommentedText::text() {
    assemble();
    return text_;
}

void CommentedText::replace(py::object text) {
    pending_.clear();
    text_ = std::move(text);
    stripped_ = false;
    forget_positions();
}

// The piece goes into the text as it stands, and the text is stripped.
void CommentedText::put_in_now(const std::vector<Key> &path, const py::object &piece) {
    assemble();
    forget_positions();
    py::ssize_t at = path.empty() ? with_lines(text_, [](const auto &lines) { return lines.above_data(); })
                                  : key_line(path);
    py::object result = text_;
    if (at >= 0) {
        require_text(piece);
        result = native::spliced(text_, {{at, piece}});
    }
    text_ = stripped(result);
    stripped_ = true;
    forget_positions();
}

void CommentedText::assemble() {
    if (pending_.empty()) return;
    // Blocks placed later above the same key line stand below the earlier ones.
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const Insertion &a, const Insertion &b) { return a.at < b.at; });
    std::vector<std::pair<py::ssize_t, py::handle>> insertions;
    insertions.reserve(pending_.size());
    for (const Insertion &insertion : pending_) insertions.emplace_back(insertion.at, insertion.piece);
    text_ = native::spliced(text_, insertions);
    pending_.clear();
    forget_positions();
}

void CommentedText::forget_positions() { mappings_.clear(); }

py::ssize_t CommentedText::key_line(const std::vector<Key> &path) {
    py::ssize_t parent = -1;
    for (const Key &key : path) {
        parent = key_in(parent, key);
        if (parent < 0) return -1;
    }
    return parent;
}

CommentedText::Mapping &CommentedText::mapping(py::ssize_t parent) {
    auto [it, made] = mappings_.try_emplace(parent);
    if (made && parent >= 0) {
        with_lines(text_, [&](const auto &lines) {
            Line line = lines.line_at(parent);
            it->second.parent_indent = line.content - line.start;
            it->second.next = lines.after(line);
            return 0;
        });
    }
    return it->second;
}

// The first key line of `key` in the mapping under the key line at `parent` (-1: the
// mapping at the top), a plain key line before a quoted one; -1 when there is none.
py::ssize_t CommentedText::key_in(py::ssize_t parent, const Key &key) {
    const bool top = parent < 0;
    // A key in the first column that is empty or opens with "#" is never plain.
    const bool plain_allowed = !(top && (key.empty() || key[0] == '#'));
    return with_lines(text_, [&](const auto &lines) -> py::ssize_t {
        // Whether `line` is a line of the mapping's own keys; `past_end` once a line ends it.
        auto member = [&](py::ssize_t parent_indent, py::ssize_t &child_indent, const Line &line, bool &past_end) {
            if (top) return line.start < line.end && lines[line.start] != ' ';
            if (!lines.is_data(line)) return false;
            py::ssize_t indent = line.content - line.start;
            if (indent <= parent_indent) {
                past_end = true;
                return false;
            }
            if (child_indent < 0) child_indent = indent;
            return indent == child_indent;
        };
        if (plain_allowed && holds_key_colon(key)) {
            // The YAML library never writes such a key plain, and the key table holds only
            // the text before a line's first ": "; the lines are read as the test reads them.
            py::ssize_t parent_indent = -1, child_indent = -1, at = 0;
            if (!top) {
                Line parent_line = lines.line_at(parent);
                parent_indent = parent_line.content - parent_line.start;
                at = lines.after(parent_line);
            }
            for (bool past_end = false; at >= 0 && !past_end;) {
                Line line = lines.line_at(at);
                if (member(parent_indent, child_indent, line, past_end) && lines.is_plain_key(line, key))
                    return line.start;
                at = lines.after(line);
            }
        }
        Mapping &m = mapping(parent);
        if (plain_allowed) {
            if (auto hit = m.plain.find(key); hit != m.plain.end()) return hit->second;
        }
        while (m.next >= 0) {
            Line line = lines.line_at(m.next);
            bool past_end = false;
            bool is_member = member(m.parent_indent, m.child_indent, line, past_end);
            m.next = past_end ? -1 : lines.after(line);
            if (!is_member) continue;
            std::optional<Key> plain = lines.plain_key(line);
            if (plain) m.plain.try_emplace(*plain, line.start);
            if (std::optional<Key> quoted = lines.quoted_key(line)) m.quoted.try_emplace(std::move(*quoted), line.start);
            if (plain_allowed && plain && *plain == key) return line.start;
        }
        if (auto hit = m.quoted.find(key); hit != m.quoted.end()) return hit->second;
        return -1;
    });
}

}  // namespace tarnwick::comments
