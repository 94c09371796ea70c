// One rule for reader data wherever the tools show it: a reader's name may
// hold any byte that a device on the network cares to send, so what reaches
// a terminal cannot steer it, JSON stays valid and free of raw controls, and
// a spreadsheet never reads a CSV cell as a formula. Pure code.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kalmo::host {

// One step through UTF-8 text: the code point that begins at a position and
// its length in bytes; length 0 when the bytes there are not well-formed
// UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing past U+10FFFF).
struct Utf8Step {
    char32_t codePoint = 0;
    std::size_t length = 0;
};
Utf8Step DecodeUtf8(std::string_view text, std::size_t at) noexcept;

// Code points that steer a terminal or the order in which text shows: C0
// controls, DEL, C1 controls, and the bidirectional marks, embeddings,
// overrides and isolates (U+061C, U+200E, U+200F, U+202A-U+202E,
// U+2066-U+2069).
bool IsControlCodePoint(char32_t codePoint) noexcept;

// Text for a terminal, as plain visible text: well-formed UTF-8 passes except
// control code points, which become \xNN below U+0080 and \uNNNN above; every
// byte of malformed UTF-8 becomes \xNN, and a backslash is doubled, so that
// the escapes cannot be forged.
std::string SafeText(std::string_view text);

// SafeText line by line: the line feeds of a text of many lines stay.
std::string SafeLines(std::string_view text);

// Serialised JSON with C1 controls, DEL and the bidirectional controls as
// \u escapes (JSON escapes the C0 controls itself), so that it is the same
// JSON value with no control left raw. json must be well-formed UTF-8.
std::string EscapeJsonControls(std::string_view json);

// A CSV cell as a spreadsheet may safely read it: one that begins with = + -
// @ TAB, CR or NUL, which spreadsheets may take for a formula, gets a single
// quote in front. A lone "-", the tools' mark for "none", is no formula and stays.
std::string GuardCsvCell(std::string_view cell);

}  // namespace kalmo::host
