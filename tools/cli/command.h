// The subcommands of the kalmo tool. Each lives in a file of its own
// (command_<name>.cpp) and is listed once, in the table of main.cpp.
#pragma once

#include <functional>
#include <string>

#include <CLI/CLI.hpp>

namespace kalmo::cli {

// What runs a subcommand once its command line is parsed; its exit status.
using Runner = std::function<int()>;

struct Command {
    const char* name;
    const char* summary;
    // Adds the subcommand's options and help to its CLI11 subcommand and
    // returns what runs it; the options live as long as the runner.
    Runner (*define)(CLI::App& command);
};

Command DiscoverCommand();
Command WatchCommand();
Command SetupCommand();
Command InterfacesCommand();
Command UiCommand();

}  // namespace kalmo::cli
