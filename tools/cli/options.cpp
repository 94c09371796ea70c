#include "options.h"

#include "system.h"
#include "values.h"

namespace kalmo::cli {

Form ParseForm(const std::string& text) {
    if (text == "csv") return Form::Csv;
    if (text == "xml") return Form::Xml;
    if (text == "json") return Form::Json;
    if (text == "table") return Form::Table;
    // Without -o: a table for a person at a terminal; for a pipe or a file the
    // library's CSV form, one reader per line with stable keys.
    return IsTerminal(Stream::Output) ? Form::Table : Form::Csv;
}

void AddInterfaceOption(CLI::App& command, std::vector<std::string>& target) {
    command
        .add_option("-i,--interface", target,
                    "Interface by IPv4 address or name; repeatable")
        ->type_name("ADDRESS")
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
        .add_option("-o,--output", target,
                    "Default: table on a terminal, csv otherwise")
        ->type_name("FORM")
        ->check(CLI::IsMember({"table", "csv", "xml", "json"}));
}

CLI::Option* AddMilliseconds(CLI::App& command, const std::string& names, uint32_t& target,
                             const std::string& help) {
    return command
        .add_option_function<std::string>(
            names,
            [&target, names](const std::string& text) {
                auto value = ParseMilliseconds(text);
                if (!value) {
                    std::string longName = names.substr(names.find("--"));
                    throw CLI::ValidationError(longName + ": '" + text +
                                               "' is not a number of milliseconds");
                }
                target = *value;
            },
            help)
        ->type_name("MS")
        ->default_str(std::to_string(target));
}

}  // namespace kalmo::cli
