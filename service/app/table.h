// The stored memories as a plain-text table, for --list and the demo.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "service/store/store.h"

namespace service {

/// Width of a UTF-8 text on a terminal, counted as one column per character.
std::size_t displayWidth(const std::string& text);

/// `text` with every control character written as a visible escape: "\n", "\t", "\r", "\xNN"
/// for the other bytes below 0x20 and 0x7f, "\u00NN" for the C1 controls U+0080 to U+009F. What
/// comes out prints on one line and cannot steer the terminal.
std::string escapeControls(const std::string& text);

/// The first characters of `text` with every run of white space made one blank and the other
/// control characters escaped as `escapeControls` does, at most `maxWidth` characters in all; a
/// shortened text ends in "…".
std::string firstWords(const std::string& text, std::size_t maxWidth);

/// A table of `rows` in the given order, with the columns ID, PROJECT, TYPE, TAGS and TEXT
/// (the first words of the content), and a closing line with the number of rows. Every byte of
/// a memory shows: control characters are escaped, so the table never stops or breaks early.
std::string formatMemoryTable(const std::vector<StoredMemory>& rows);

}  // namespace service
