// What the kalmo tool prints: aligned tables, the JSON mirror of a reader
// record, the description of a change between two states of a reader, and
// timestamps. A reader comes as the view's entry, the form it has from the
// worker's callback on; a record of the library's is shown as the entry it
// makes (EntryOf). Pure code; the XML and CSV forms are the library's own and
// come from it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kalmo.h"
#include "text_safety.h"
#include "view.h"

namespace kalmo::host {

// A table whose columns are as wide as their widest cell, separated by two
// spaces, with no padding after the last column.
class Table {
public:
    // Starts a table with these column headings.
    explicit Table(std::vector<std::string> headings);

    // Appends a row; cells are made safe for a terminal, missing cells are empty.
    void AddRow(std::vector<std::string> cells);

    // The heading line and every row, each ended by a line feed.
    std::string Render() const;

    // Number of rows added.
    std::size_t Rows() const noexcept { return rows_.size(); }

private:
    std::vector<std::vector<std::string>> rows_;  // the headings first
};

// Display width of text in a terminal, counting UTF-8 sequences as one column.
std::size_t DisplayWidth(std::string_view text) noexcept;

// The column headings of a reader table, matching ReaderRows.
std::vector<std::string> ReaderTableHeadings();

// One row per IPv4 or IPv6 block of each port the reader reported, in the
// order lan-ipv4, lan-ipv6, wlan-ipv4, wlan-ipv6; a reader without any block
// still gets one row.
std::vector<std::vector<std::string>> ReaderRows(const ReaderEntry& reader);
std::vector<std::vector<std::string>> ReaderRows(const _KALMO_READER_ITEM& reader);

// The library's 39-character IPv6 text in the usual short form (fe80::1); the
// text unchanged when it does not parse.
std::string ShortIpv6(std::string_view text);

// An IPv6 mask text as a prefix length ("/64") when its ones are contiguous,
// else the mask in short form.
std::string Ipv6Prefix(std::string_view maskText);

// The reader as a JSON object: every field of the record that the library
// fills, the blocks it has only; lastSeen in ISO 8601 UTC, the reader type as
// a number, IPv6 values in their standard form (RFC 5952) with the record's
// own texts beside them ("ipAddressText").
nlohmann::ordered_json ReaderToJson(const ReaderEntry& reader);
nlohmann::ordered_json ReaderToJson(const _KALMO_READER_ITEM& reader);

// Serialises JSON; bytes that are not UTF-8 (a reader's name may hold any)
// become U+FFFD instead of failing, and no control character is left raw
// (EscapeJsonControls), so the text is safe on a terminal too. indent < 0
// gives one line.
std::string DumpJson(const nlohmann::ordered_json& value, int indent);

// What differs between an earlier and a later state of one reader, one short
// phrase per difference ("lan-ipv4 address 10.0.0.5 -> 10.0.0.9", "+wlan-ipv4").
std::vector<std::string> DescribeChange(const ReaderEntry& before, const ReaderEntry& after);
std::vector<std::string> DescribeChange(const _KALMO_READER_ITEM& before,
                                        const _KALMO_READER_ITEM& after);

// The address of the block that a port type selects ("" when absent), shown
// in short form for IPv6.
std::string PortAddress(const ReaderEntry& reader, uint32_t portType);

// The local interface address the block of a port type was seen on.
std::string PortVia(const ReaderEntry& reader, uint32_t portType);

// seconds since 1970 as ISO 8601 UTC: "2024-05-01T10:00:00Z".
std::string FormatUtcTime(int64_t secondsSince1970);

// An event's time in UTC with milliseconds: "2024-05-01 10:00:00.123", or
// with iso set "2024-05-01T10:00:00.123Z".
std::string FormatEventTime(std::chrono::system_clock::time_point when, bool iso);

// One field of RFC 4180 CSV: guarded against spreadsheet formulas
// (GuardCsvCell), then quoted when it holds a comma, a quote, a line break or
// edge blanks, quotes doubled. For a terminal the text is made safe first
// (SafeText); otherwise its bytes stay as they are.
std::string CsvField(std::string_view text, bool terminal = false);

// One CSV record, ended by CR LF as RFC 4180 has it.
std::string CsvRow(const std::vector<std::string>& cells, bool terminal = false);

// "new", "removed", "changed", or the number for any other event.
std::string EventName(int32_t event);

}  // namespace kalmo::host
