// Address texts: formatting for the answer parse, scanning for the setup telegram.
#include "protocol/address_text.h"

#include <cstring>

namespace kalmo::protocol {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Digit value of c in base (10 or 16), or -1 when c is none; ASCII only, as
// in the "C" locale that readers' texts are written in.
int DigitValue(char c, int base) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (base == 16) {
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    }
    return -1;
}

bool IsSpace(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One "%hhu" or "%hhX" conversion starting at pos. On success stores the low
// byte of the value, moves pos behind the number and returns true.
bool ScanOneByte(const char* text, size_t length, size_t& pos, int base, uint8_t& out) noexcept {
    while (pos < length && IsSpace(text[pos])) ++pos;
    if (pos >= length) return false;
    bool negative = false;
    if (text[pos] == '+' || text[pos] == '-') {
        negative = text[pos] == '-';
        ++pos;
    }
    bool anyDigit = false;
    if (pos < length && text[pos] == '0') {
        // A leading zero counts as a digit; in base 16 an "x" after it is a
        // prefix and is taken even when no hex digit follows it.
        anyDigit = true;
        ++pos;
        if (base == 16 && pos < length && (text[pos] == 'x' || text[pos] == 'X')) ++pos;
    }
    const auto ubase = static_cast<uint64_t>(base);
    uint64_t value = 0;
    bool overflow = false;
    while (pos < length) {
        const int digit = DigitValue(text[pos], base);
        if (digit < 0) break;
        const auto udigit = static_cast<uint64_t>(digit);
        if (value > (UINT64_MAX - udigit) / ubase) {
            overflow = true;
        } else {
            value = value * ubase + udigit;
        }
        anyDigit = true;
        ++pos;
    }
    if (!anyDigit) return false;
    // The conversion behind sscanf saturates on overflow and negates in
    // unsigned arithmetic; the byte stored is the low byte of that.
    if (overflow) {
        value = UINT64_MAX;
    } else if (negative) {
        value = 0 - value;
    }
    out = static_cast<uint8_t>(value & 0xFFu);
    return true;
}

}  // namespace

size_t BoundedLength(const char* field, size_t size) noexcept {
    const void* end = std::memchr(field, '\0', size);
    return end == nullptr ? size : static_cast<size_t>(static_cast<const char*>(end) - field);
}

void FormatMac(const uint8_t* bytes, char (&out)[18]) noexcept {
    size_t at = 0;
    for (size_t i = 0; i < 6; ++i) {
        if (i != 0) out[at++] = ':';
        out[at++] = kHexDigits[bytes[i] >> 4];
        out[at++] = kHexDigits[bytes[i] & 0x0F];
    }
    out[at] = '\0';
}

void FormatIpv4(const uint8_t* bytes, char (&out)[16]) noexcept {
    size_t at = 0;
    for (size_t i = 0; i < 4; ++i) {
        if (i != 0) out[at++] = '.';
        const unsigned value = bytes[i];
        if (value >= 100) out[at++] = static_cast<char>('0' + value / 100);
        if (value >= 10) out[at++] = static_cast<char>('0' + value / 10 % 10);
        out[at++] = static_cast<char>('0' + value % 10);
    }
    out[at] = '\0';
}

void FormatIpv6(const uint8_t* bytes, char (&out)[40]) noexcept {
    size_t at = 0;
    for (size_t i = 0; i < 16; ++i) {
        if (i != 0 && i % 2 == 0) out[at++] = ':';
        out[at++] = kHexDigits[bytes[i] >> 4];
        out[at++] = kHexDigits[bytes[i] & 0x0F];
    }
    out[at] = '\0';
}

size_t ScanBytes(const char* text, size_t length, int base, char separator, uint8_t* out,
                 size_t count) noexcept {
    size_t pos = 0;
    size_t converted = 0;
    while (converted < count) {
        if (converted != 0) {
            if (pos >= length || text[pos] != separator) break;
            ++pos;
        }
        if (!ScanOneByte(text, length, pos, base, out[converted])) break;
        ++converted;
    }
    return converted;
}

}  // namespace kalmo::protocol
