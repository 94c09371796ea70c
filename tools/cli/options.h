// The options that several subcommands share, and how their values are read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "command_line.h"

namespace kalmo::cli {

// The output forms of the tool's results: the tool's own (a table, CSV of
// RFC 4180, JSON) and the library's two texts, as the library renders them.
enum class Form { Table, Csv, Json, LibraryCsv, LibraryXml };

// The form that -o names (already checked, any case); without -o a table on
// a terminal, CSV otherwise.
Form ParseForm(const std::string& text);

// The library's format text for a form ("CSV", "XML"), nullptr for the tool's own.
const char* LibraryFormat(Form form);

// The filter options every listing takes.
struct FilterOptions {
    std::vector<std::string> ids, macs, names, subnets;
};

// --id, --mac, --name, --subnet.
void AddFilterOptions(CLI::App& command, FilterOptions& target);

// -t/--type lan-ipv4,... or all.
void AddTypeOption(CLI::App& command, std::vector<std::string>& target);

// -o/--output FORM.
void AddOutputOption(CLI::App& command, std::string& target);

}  // namespace kalmo::cli
