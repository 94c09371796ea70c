// kalmo interfaces: where the other subcommands ask.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "discovery_window.h"
#include "interfaces.h"
#include "interrupt.h"
#include "kalmo.h"
#include "options.h"
#include "output.h"
#include "reader_forms.h"
#include "system.h"
#include "values.h"
#include "worker_fan_in.h"

namespace kalmo::cli {

using namespace host;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct InterfacesOptions {
    std::string output;
    bool all = false;
};

int RunInterfaces(const InterfacesOptions& options) {
    std::string error;
    auto all = ListIpv4Interfaces(error);
    if (!all) {
        Error(error);
        return kExitFailure;
    }
    std::vector<LocalInterface> used = DefaultInterfaces(*all);
    std::vector<LocalInterface> shown = options.all ? *all : used;
    auto isUsed = [&](const LocalInterface& item) {
        return std::any_of(used.begin(), used.end(), [&](const LocalInterface& u) {
            return u.name == item.name && u.address == item.address;
        });
    };
    auto flags = [](const LocalInterface& item) {
        std::string f = item.up ? "up" : "down";
        if (item.loopback) f += ",loopback";
        if (item.multicast) f += ",multicast";
        return f;
    };
    Form form = ParseForm(options.output);
    std::string out;
    switch (form) {
        case Form::Table: {
            std::vector<std::string> headings{"NAME", "ADDRESS", "NETMASK"};
            if (options.all) {
                headings.insert(headings.end(), {"FLAGS", "USED"});
            }
            Table table(headings);
            for (const LocalInterface& item : shown) {
                std::vector<std::string> row{item.name, item.address, item.netmask};
                if (options.all) {
                    row.insert(row.end(), {flags(item), isUsed(item) ? "yes" : "no"});
                }
                table.AddRow(std::move(row));
            }
            if (!shown.empty()) {
                out = table.Render();
            }
            break;
        }
        case Form::Json: {
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            for (const LocalInterface& item : shown) {
                list.push_back({{"name", item.name},
                                {"address", item.address},
                                {"netmask", item.netmask},
                                {"up", item.up},
                                {"loopback", item.loopback},
                                {"multicast", item.multicast},
                                {"used", isUsed(item)}});
            }
            out = DumpJson(list, 2) + "\n";
            break;
        }
        case Form::Csv:
            out = CsvRow({"name", "address", "netmask", "flags", "used"});
            for (const LocalInterface& item : shown) {
                out += CsvRow({item.name, item.address, item.netmask, flags(item),
                               isUsed(item) ? "yes" : "no"},
                              IsTerminal(Stream::Output));
            }
            break;
        case Form::LibraryCsv:
            // The library has no text form of interfaces: its key=value style.
            for (const LocalInterface& item : shown) {
                out += "name=" + item.name + ";address=" + item.address + ";netmask=" +
                       item.netmask + ";flags=" + flags(item) + ";used=" +
                       (isUsed(item) ? "yes" : "no") + ";\n";
            }
            break;
        case Form::LibraryXml:
            out = "<interfaces>\n";
            for (const LocalInterface& item : shown) {
                out += "<interface>\n<name>" + item.name + "</name>\n<address>" + item.address +
                       "</address>\n<netmask>" + item.netmask + "</netmask>\n<flags>" +
                       flags(item) + "</flags>\n<used>" + (isUsed(item) ? "yes" : "no") +
                       "</used>\n</interface>\n";
            }
            out += "</interfaces>\n";
            break;
    }
    Emit(out);
    if (used.empty() && !options.all) {
        Error("no IPv4 interface is up (loopback aside); see kalmo interfaces --all");
        return FinishOutput(kExitFailure);
    }
    return FinishOutput(kExitOk);
}

Runner Define(CLI::App& command) {
    auto options = std::make_shared<InterfacesOptions>();
    command.footer(
        "\nThe IPv4 interfaces that are up, multicast-capable and not loopback, one address\n"
        "each: where discover, watch and setup ask without -i. --all lists every IPv4\n"
        "address with its flags and whether it is used.");
    AddOutputOption(command, options->output);
    command.add_flag("-a,--all", options->all, "List every IPv4 address");
    return [options] { return RunInterfaces(*options); };
}

}  // namespace

Command InterfacesCommand() {
    return {"interfaces", "List the interfaces kalmo uses", &Define};
}

}  // namespace kalmo::cli
