#include "command_line.h"

#include "values.h"

namespace kalmo::host {

void AddInterfaceOption(CLI::App& command, std::vector<std::string>& target) {
    command
        .add_option("-i,--interface", target,
                    "Interface by IPv4 address or name; repeatable")
        ->type_name("ADDRESS")
        ->allow_extra_args(false);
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

}  // namespace kalmo::host
