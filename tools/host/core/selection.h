// Which readers a listing shows and how: filters by device id, MAC address,
// name and subnet; the columns and the sort order of the rows. Pure code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "view.h"

namespace kalmo::host {

// A glob as the shell has it: * any run, ? one character, [abc] [a-z] [!a]
// one of a set; everything else literal, case-sensitive.
bool GlobMatch(std::string_view pattern, std::string_view text);

struct ReaderFilter {
    std::vector<uint32_t> ids;
    std::vector<std::string> macs;   // upper case, colon-separated
    std::vector<std::string> names;  // globs over the names of the IPv4 blocks
    std::vector<std::pair<uint32_t, uint32_t>> subnets;  // network, mask (host order)

    // True when the reader passes every kind of filter given (any value of a kind).
    bool Matches(const ReaderEntry& entry) const;
    bool Empty() const noexcept { return ids.empty() && macs.empty() && names.empty() && subnets.empty(); }
};

// Builds a filter from the option values (each may hold a comma-separated
// list, except names); nullopt with error set on the first bad value.
std::optional<ReaderFilter> ParseFilter(const std::vector<std::string>& ids,
                                        const std::vector<std::string>& macs,
                                        const std::vector<std::string>& names,
                                        const std::vector<std::string>& subnets,
                                        std::string& error);

// The column names of a reader listing, in the order of ReaderRows:
// device-id, type, port-type, mac, address, mask, gateway, port, dhcp,
// enabled, via, name.
const std::vector<std::string>& ReaderColumnNames();

// Parses -O (comma-separated column names, any case); their indices, or
// nullopt with error set.
std::optional<std::vector<std::size_t>> ParseColumns(const std::vector<std::string>& words,
                                                     std::string& error);

// Parses --sort (one column name, any case); its index, or nullopt.
std::optional<std::size_t> ParseSortKey(std::string_view word, std::string& error);

// Sorts rows by one column, keeping the order of equal rows: device ids and
// ports as numbers, IPv4 addresses by value, everything else as text.
void SortRows(std::vector<std::vector<std::string>>& rows, std::size_t column);

// The chosen columns of a row.
std::vector<std::string> PickColumns(const std::vector<std::string>& row,
                                     const std::vector<std::size_t>& columns);

// Lower-case copy of text (ASCII).
std::string LowerCase(std::string_view text);

}  // namespace kalmo::host
