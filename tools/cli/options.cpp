#include "options.h"

#include "selection.h"
#include "system.h"
#include "values.h"

namespace kalmo::cli {

using namespace host;

Form ParseForm(const std::string& text) {
    std::string form = LowerCase(text);
    if (form == "csv") return Form::Csv;
    if (form == "json") return Form::Json;
    if (form == "table") return Form::Table;
    if (form == "library-csv") return Form::LibraryCsv;
    if (form == "library-xml" || form == "xml") return Form::LibraryXml;
    // Without -o: a table for a person at a terminal; for a pipe or a file
    // CSV with a header row, which every spreadsheet and script reads.
    return IsTerminal(Stream::Output) ? Form::Table : Form::Csv;
}

const char* LibraryFormat(Form form) {
    return form == Form::LibraryCsv ? "CSV" : form == Form::LibraryXml ? "XML" : nullptr;
}

void AddFilterOptions(CLI::App& command, FilterOptions& target) {
    command.add_option("--id", target.ids, "Only these device ids (comma-separated)")
        ->type_name("ID")
        ->allow_extra_args(false);
    command.add_option("--mac", target.macs, "Only readers with this MAC address")
        ->type_name("MAC")
        ->allow_extra_args(false);
    command.add_option("--name", target.names, "Only readers whose name matches (glob)")
        ->type_name("GLOB")
        ->allow_extra_args(false);
    command.add_option("--subnet", target.subnets, "Only readers with an IPv4 address in it")
        ->type_name("CIDR")
        ->allow_extra_args(false);
}

void AddTypeOption(CLI::App& command, std::vector<std::string>& target) {
    command
        .add_option("-t,--type", target,
                    "lan-ipv4, wlan-ipv4, lan-ipv6, wlan-ipv6, all")
        ->type_name("TYPE")
        ->allow_extra_args(false)
        ->default_str("all");
}

void AddOutputOption(CLI::App& command, std::string& target) {
    command
        .add_option("-o,--output", target, "table, csv, json, library-csv, library-xml")
        ->type_name("FORM")
        ->transform(CLI::IsMember({"table", "csv", "json", "library-csv", "library-xml", "xml"},
                                  CLI::ignore_case)
                        .description(""));
}

}  // namespace kalmo::cli
