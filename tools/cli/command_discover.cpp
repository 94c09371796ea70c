// kalmo discover: every reader on the chosen networks, in one window.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "discovery.h"
#include "interfaces.h"
#include "interrupt.h"
#include "kalmo.h"
#include "options.h"
#include "output.h"
#include "render.h"
#include "system.h"
#include "values.h"
#include "workers.h"

namespace kalmo::cli {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct DiscoverOptions {
    std::vector<std::string> interfaces;
    std::vector<std::string> types{"all"};
    std::string output;
    uint32_t windowMs = 2000;
    bool quiet = false;
};

std::string RenderReaders(const Discovery& found, Form form) {
    std::string out;
    switch (form) {
        case Form::Table: {
            Table table(ReaderTableHeadings());
            for (const auto& entry : found.readers) {
                for (auto& row : ReaderRows(entry.second)) {
                    table.AddRow(std::move(row));
                }
            }
            if (!found.readers.empty()) {
                out = table.Render();
            }
            break;
        }
        case Form::Json: {
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            for (const auto& entry : found.readers) {
                list.push_back(ReaderToJson(entry.second));
            }
            out = DumpJson(list, 2) + "\n";
            break;
        }
        case Form::Csv:
            for (const auto& entry : found.texts) {
                out += entry.second + "\n";
            }
            break;
        case Form::Xml:
            // One document: the library's element of each reader under one root.
            out = "<readers>\n";
            for (const auto& entry : found.texts) {
                out += entry.second + "\n";
            }
            out += "</readers>\n";
            break;
    }
    return out;
}

int RunDiscover(const DiscoverOptions& options) {
    std::string error;
    auto types = ParsePortTypes(options.types, error);
    if (!types) {
        Error(error);
        return kExitUsage;
    }
    bool usage = false;
    auto interfaces = SelectInterfaces(options.interfaces, error, usage);
    if (!interfaces) {
        Error(error);
        return usage ? kExitUsage : kExitFailure;
    }
    Form form = ParseForm(options.output);
    const char* textFormat = form == Form::Csv ? "CSV" : form == Form::Xml ? "XML" : nullptr;
    Discovery found;
    WindowOptions window;
    window.windowMs = options.windowMs;
    window.progress = !options.quiet;
    window.textFormat = textFormat;
    int status = Discover(*interfaces, *types, window, found);
    if (status != kExitOk) {
        return status;
    }
    // Interrupted or not, what was found is printed.
    Emit(RenderReaders(found, form));
    if (found.stopSignal != 0) {
        Warn("interrupted after " + Plural(found.readers.size(), "reader", "readers") +
             "; the list may be incomplete");
        return FinishOutput(128 + found.stopSignal);
    }
    if (!options.quiet && IsTerminal(Stream::Errors)) {
        std::fprintf(stderr, "%s on %s (%s)\n",
                     Plural(found.readers.size(), "reader", "readers").c_str(),
                     JoinAddresses(*interfaces).c_str(), JoinPortTypes(*types).c_str());
    }
    return FinishOutput(kExitOk);
}

Runner Define(CLI::App& command) {
    auto options = std::make_shared<DiscoverOptions>();
    command.footer(
        "\nAll (interface, port type) pairs are asked at the same time, by library\n"
        "workers, for one window; the readers they found are merged by device id and\n"
        "listed in ascending device id. Table: one row per IPv4 or IPv6 block of a\n"
        "reader's LAN and WLAN ports. JSON: an array of reader records. CSV and XML:\n"
        "the library's own forms.");
    AddInterfaceOption(command, options->interfaces);
    AddTypeOption(command, options->types);
    AddOutputOption(command, options->output);
    AddMilliseconds(command, "-w,--window", options->windowMs, "How long to listen for answers");
    command.add_flag("-q,--quiet", options->quiet, "No progress line");
    return [options] { return RunDiscover(*options); };
}

}  // namespace

Command DiscoverCommand() { return {"discover", "Find the readers and list them", &Define}; }

}  // namespace kalmo::cli
