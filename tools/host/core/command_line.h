// The command-line options that every host program reads alike (kalmo,
// kalmo-agent): the interfaces to work on and millisecond values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace kalmo::host {

// -i/--interface ADDRESS|NAME, repeatable.
void AddInterfaceOption(CLI::App& command, std::vector<std::string>& target);

// A millisecond option, checked by the tool's own parser.
CLI::Option* AddMilliseconds(CLI::App& command, const std::string& names, uint32_t& target,
                             const std::string& help);

}  // namespace kalmo::host
