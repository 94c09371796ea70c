// The options that several subcommands share, and how their values are read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace kalmo::cli {

// The output forms of the tool's results.
enum class Form { Table, Csv, Xml, Json };

// The form that -o names; without -o a table on a terminal, CSV otherwise.
Form ParseForm(const std::string& text);

// -i/--interface ADDRESS|NAME, repeatable.
void AddInterfaceOption(CLI::App& command, std::vector<std::string>& target);

// -t/--type lan-ipv4,... or all.
void AddTypeOption(CLI::App& command, std::vector<std::string>& target);

// -o/--output FORM.
void AddOutputOption(CLI::App& command, std::string& target);

// A millisecond option, checked by the tool's own parser.
CLI::Option* AddMilliseconds(CLI::App& command, const std::string& names, uint32_t& target,
                             const std::string& help);

}  // namespace kalmo::cli
