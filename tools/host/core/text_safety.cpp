#include "text_safety.h"

namespace kalmo::host {

Utf8Step DecodeUtf8(std::string_view text, std::size_t at) noexcept {
    if (at >= text.size()) return {};
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t codePoint = 0;
    char32_t smallest = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1Fu;
        smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0Fu;
        smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07u;
        smallest = 0x10000;
    } else {
        return {};
    }
    if (text.size() - at < length) return {};
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80) return {};
        codePoint = (codePoint << 6) | (next & 0x3Fu);
    }
    if (codePoint < smallest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return {};
    }
    return {codePoint, length};
}

bool IsControlCodePoint(char32_t c) noexcept {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

namespace {

// "\x1B" for a byte or a code point below U+0080, "\u202E" (upper) or
// "\u202e" (lower) above.
void AppendEscape(std::string& out, char kind, unsigned value, bool upper = true) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    const int count = kind == 'x' ? 2 : 4;
    out += '\\';
    out += kind;
    for (int shift = 4 * (count - 1); shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xFu];
}

}  // namespace

std::string SafeText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const Utf8Step step = DecodeUtf8(text, i);
        if (step.length == 0) {
            AppendEscape(out, 'x', static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        if (step.codePoint == '\\') {
            out += "\\\\";
        } else if (!IsControlCodePoint(step.codePoint)) {
            out.append(text.substr(i, step.length));
        } else if (step.codePoint < 0x80) {
            AppendEscape(out, 'x', static_cast<unsigned>(step.codePoint));
        } else {
            AppendEscape(out, 'u', static_cast<unsigned>(step.codePoint));
        }
        i += step.length;
    }
    return out;
}

std::string SafeLines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (true) {
        const std::size_t end = text.find('\n');
        out += SafeText(text.substr(0, end));
        if (end == std::string_view::npos) return out;
        out += '\n';
        text.remove_prefix(end + 1);
    }
}

std::string EscapeJsonControls(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    std::size_t i = 0;
    while (i < json.size()) {
        const Utf8Step step = DecodeUtf8(json, i);
        // Outside strings JSON is ASCII without DEL, so every control found is
        // inside a string, where an escape stands for the same character.
        if (step.length != 0 && step.codePoint >= 0x7F && IsControlCodePoint(step.codePoint)) {
            AppendEscape(out, 'u', static_cast<unsigned>(step.codePoint), false);
            i += step.length;
        } else {
            out += json[i];
            ++i;
        }
    }
    return out;
}

std::string GuardCsvCell(std::string_view cell) {
    if (cell.empty() || cell == "-") return std::string(cell);
    switch (cell.front()) {
        case '\0':
        case '=':
        case '+':
        case '-':
        case '@':
        case '\t':
        case '\r':
            return "'" + std::string(cell);
        default:
            return std::string(cell);
    }
}

}  // namespace kalmo::host
