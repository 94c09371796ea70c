// kalmo: find the readers on the local networks, watch them come and go, and
// give one new IPv4 settings. A host program of the library like any other:
// it uses only the public header and the shared library.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "command.h"
#include "interrupt.h"
#include "kalmo.h"
#include "output.h"
#include "system.h"

#ifndef KALMO_TOOL_VERSION
#define KALMO_TOOL_VERSION "0.0.0"
#endif

namespace kalmo::cli {

using namespace host;

namespace {

const char* kMainFooter = R"(
Networks and port types:
  discover and setup start one library worker per (interface, port type) and
  listen to all of them at the same time for one window (-w), so every network
  and port type is asked in parallel. One-shot discoveries could not do this
  side by side: each one empties the reader list and listens for 3 to 4 s.
  Without -i, every IPv4 interface that is up, multicast-capable and not
  loopback is used, with its first address (see kalmo interfaces).
  Readers are told apart by device id and local interface, so two readers
  that share a device id on two networks both show, with a warning.

What the library does not tell:
  Its aging removes whole readers only: a reader that stops answering on one
  port type but answers on another keeps that port's last settings. Requests
  leave with a multicast time-to-live of 128, fixed in the library.

Output:
  Results go to standard output; messages, warnings and errors to standard
  error. With no -o, output is an aligned table on a terminal and CSV (RFC
  4180, with a header) when standard output is a pipe or a file; library-csv
  and library-xml are the library's own texts. A progress line appears on
  standard error only when it is a terminal.

Exit status:
  0 success; 1 failure (library error, reader not found, no interface, output
  not written); 2 bad command line or value (nothing was sent); 3 setup sent,
  but the reader does not show the new settings; 128+N interrupted by signal N.

Examples:
  kalmo interfaces
  kalmo discover
  kalmo discover -i 192.168.10.1 -t lan-ipv4 -o json
  kalmo watch -t lan-ipv4,wlan-ipv4
  kalmo ui
  kalmo setup 30127546 --ip 192.168.10.50 --gateway 192.168.10.1)";

int Main(int argc, char** argv) {
    // Every subcommand, in the order the help lists them.
    const std::vector<Command> commands{DiscoverCommand(), WatchCommand(), SetupCommand(),
                                        InterfacesCommand(), UiCommand()};

    CLI::App app{"kalmo: find the readers on the local networks, watch them, set them up.",
                 "kalmo"};
    app.set_version_flag("--version", [] {
        return std::string("kalmo ") + KALMO_TOOL_VERSION + " (library " + KALMO_GetDLLVersion() +
               ")";
    });
    app.require_subcommand(1);
    app.footer(kMainFooter);
    app.get_formatter()->column_width(34);
    app.failure_message([](const CLI::App* failing, const CLI::Error& e) {
        std::string where = "kalmo";
        for (const CLI::App* sub : failing->get_subcommands()) {
            where += " " + sub->get_name();
        }
        return std::string("kalmo: ") + e.what() + "\nRun '" + where +
               " --help' for more information.\n";
    });

    std::vector<std::pair<CLI::App*, Runner>> runners;
    std::string names;
    for (const Command& command : commands) {
        CLI::App* sub = app.add_subcommand(command.name, command.summary);
        runners.emplace_back(sub, command.define(*sub));
        names += (names.empty() ? "" : ", ") + std::string(command.name);
    }
    app.add_subcommand("help", "This help, or a command's: kalmo help COMMAND");

    // "kalmo help [command]" is "kalmo [command] --help".
    std::vector<std::string> words = CommandLineArguments(argc, argv);
    if (words.size() >= 2 && words[1] == "help") {
        words.erase(words.begin() + 1);
        words.insert(words.begin() + (words.size() >= 2 ? 2 : 1), "--help");
    }
    std::vector<char*> args;
    for (std::string& w : words) args.push_back(w.data());
    argc = static_cast<int>(args.size());
    argv = args.data();

    // CLI11 would only say that a subcommand is required.
    bool known = argc > 1 && std::string(argv[1]) == "help";
    for (const Command& command : commands) {
        known = known || (argc > 1 && std::string(argv[1]) == command.name);
    }
    if (argc > 1 && argv[1][0] != '-' && !known) {
        std::fprintf(stderr,
                     "kalmo: unknown command '%s' (%s)\n"
                     "Run 'kalmo --help' for more information.\n",
                     argv[1], names.c_str());
        return kExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        return code == 0 ? FinishOutput(kExitOk) : kExitUsage;
    }

    std::string error;
    if (!Wakeup::Install(error)) {
        Error(error);
        return kExitFailure;
    }
    for (const auto& [sub, run] : runners) {
        if (sub->parsed()) {
            return run();
        }
    }
    return kExitUsage;
}

}  // namespace
}  // namespace kalmo::cli

int main(int argc, char** argv) {
    try {
        return kalmo::cli::Main(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kalmo: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "kalmo: unexpected failure\n");
    }
    return 1;
}
