// Comments in YAML text: comment lines made from docs and titles, and the commented text
// that the walk of the commented dump builds, block by block, above each field's key line.
#pragma once

#include "native/native.hpp"

#include <string>
#include <unordered_map>
#include <vector>

namespace tarnwick::comments {

namespace py = pybind11;

// The lines of a text as comment lines can carry them: split at every line break that the
// YAML reader recognises (line feed, carriage return, both together, U+0085, U+2028,
// U+2029), each line stripped first when `strip_each` is set, and every character that
// the YAML reader refuses in a stream (control characters, U+FFFE, lone surrogates...)
// written as an escape (`\x1b`, `\ufffe`).  A text of printable characters and line feeds
// gives what `text.split("\n")` gives.
py::list comment_lines(py::handle text, bool strip_each);

// The text that one walk comments.  A block goes directly above the key line of its field
// path (the keys as the YAML library wrote them, plain or quoted), and the text is stripped
// after each placement, whether or not the key was found.
//
// Blocks made of comment lines are not put in at once: they are kept as insertions into
// the text as it was given, and the text is assembled once, when it is asked for.  Key
// lines are searched in the given text, which comment lines never change, so the result
// is that of inserting each block as it comes, in time that grows with the text rather
// than with the text times the blocks.  Anything else (a block that holds data lines, a
// text that does not begin with its data) is put in at once, as it comes.
class CommentedText {
public:
    explicit CommentedText(py::object text) : text_(std::move(text)) {}

    // Places `block` above the key line of `path`, a list of texts (empty: above the first
    // data line, for the root value of a root-value node at the top), and strips the text.
    void place(const py::list &path, py::handle block);

    // The text as it stands now.
    py::object text();

    // The text is replaced by one made elsewhere (an override of the walk returned it).
    void replace(py::object text);

private:
    struct Insertion {
        py::ssize_t at;
        py::object piece;
    };
    // The keys of one mapping of the text, read line by line as far as a search needed:
    // the first key line of each key, plain and quoted keys apart.
    struct Mapping {
        py::ssize_t parent_indent = -1;  // -1: the mapping at the top of the text
        py::ssize_t next = 0;            // start of the next line to read; -1: all read
        py::ssize_t child_indent = -1;
        std::unordered_map<std::u32string, py::ssize_t> plain, quoted;
    };

    py::ssize_t key_line(const std::vector<std::u32string> &path);
    py::ssize_t key_in(py::ssize_t parent, const std::u32string &key);
    Mapping &mapping(py::ssize_t parent);
    void put_in_now(const std::vector<std::u32string> &path, const py::object &piece);
    void assemble();
    void forget_positions();

    py::object text_;                 // the text, without the pending insertions
    std::vector<Insertion> pending_;  // comment blocks not yet put in, in placing order
    bool stripped_ = false;           // text_ is known to have nothing to strip
    std::unordered_map<py::ssize_t, Mapping> mappings_;  // by the parent's key line; -1: top
};

}  // namespace tarnwick::comments
