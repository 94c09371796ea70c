// Address texts of the reader record: the forms the answer parse writes and
// the conversions the setup telegram reads them back with. Every text of a
// record is read within its field, whether or not it ends with a NUL there.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kalmo::protocol {

// Length of the text in a field of size bytes: up to its first NUL, or the
// whole field when it holds none.
size_t BoundedLength(const char* field, size_t size) noexcept;

// BoundedLength over a whole character array field of the record.
template <size_t N>
size_t BoundedLength(const char (&field)[N]) noexcept {
    return BoundedLength(field, N);
}

// Writes six bytes as "02:00:00:2B:3C:4D" (upper-case, two digits each).
void FormatMac(const uint8_t* bytes, char (&out)[18]) noexcept;

// Writes four bytes as dotted decimal without leading zeros, "192.168.10.10".
void FormatIpv4(const uint8_t* bytes, char (&out)[16]) noexcept;

// Writes sixteen bytes as eight colon-separated groups of four upper-case hex
// digits, no shortening: always 39 characters.
void FormatIpv6(const uint8_t* bytes, char (&out)[40]) noexcept;

// Reads up to count numbers in base 10 or 16, separated by separator, from the
// length bytes of text, the way sscanf reads "%hhu.%hhu..." or "%hhX:%hhX...":
// leading white space, a sign and (base 16) a 0x prefix are taken, values
// wrap to their low byte, and out is filled from the left until the text stops
// matching. Bytes past the last converted value are left untouched. Returns the
// number of values converted. Never reads past text + length.
size_t ScanBytes(const char* text, size_t length, int base, char separator, uint8_t* out,
                 size_t count) noexcept;

}  // namespace kalmo::protocol
