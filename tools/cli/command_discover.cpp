// kalmo discover: every reader on the chosen networks, in one window.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "conflicts.h"
#include "discovery_window.h"
#include "interfaces.h"
#include "listing.h"
#include "options.h"
#include "output.h"
#include "system.h"
#include "text_safety.h"
#include "values.h"

namespace kalmo::cli {

using namespace host;

namespace {

struct DiscoverOptions {
    std::vector<std::string> interfaces;
    std::vector<std::string> types{"all"};
    std::string output;
    ShapeOptions shape;
    uint32_t windowMs = 2000;
    uint32_t settleMs = 0;
    uint32_t maxWindowMs = 0;
    uint32_t expect = 0;
    std::size_t maxReaders = kDefaultReaderLimit;
    bool quiet = false;
};

std::string RenderLibraryForm(const Discovery& found, const std::vector<const ReaderEntry*>& entries,
                              Form form, bool terminal) {
    // The library's texts exist once per device id: its list holds one record each.
    std::string out = form == Form::LibraryXml ? "<readers>\n" : "";
    uint32_t previous = 0;
    bool first = true;
    for (const ReaderEntry* e : entries) {
        if (!first && e->deviceId == previous) continue;
        first = false;
        previous = e->deviceId;
        auto text = found.texts.find(e->deviceId);
        if (text != found.texts.end()) out += (terminal ? SafeLines(text->second) : text->second) + "\n";
    }
    if (form == Form::LibraryXml) out += "</readers>\n";
    return out;
}

int RunDiscover(const DiscoverOptions& options) {
    std::string error;
    auto types = ParsePortTypes(options.types, error);
    if (!types) {
        Error(error);
        return kExitUsage;
    }
    if (options.windowMs == 0) {
        Error("--window 0: a window of no time hears no reader; give at least 1 ms");
        return kExitUsage;
    }
    auto shape = CheckShape(options.shape, error);
    if (!shape) {
        Error(error);
        return kExitUsage;
    }
    bool usage = false;
    auto interfaces = SelectInterfaces(options.interfaces, error, usage);
    if (!interfaces) {
        Error(error);
        return usage ? kExitUsage : kExitFailure;
    }
    if (options.maxReaders == 0) {
        Error("--max-readers 0: a list that may keep no reader shows nothing; give at least 1");
        return kExitUsage;
    }
    Form form = ParseForm(options.output);
    Discovery found;
    WindowOptions window;
    window.windowMs = options.windowMs;
    window.settleMs = options.settleMs;
    window.maxMs = options.maxWindowMs;
    window.expect = options.expect;
    window.progress = !options.quiet;
    window.textFormat = LibraryFormat(form);
    window.readerLimit = options.maxReaders;
    int status = Discover(*interfaces, *types, window, found);
    if (status != kExitOk) {
        return status;
    }
    std::vector<const ReaderEntry*> entries = Selected(found.view, shape->filter);
    shape->terminal = IsTerminal(Stream::Output);
    // Interrupted or not, what was found is printed.
    if (LibraryFormat(form) != nullptr) {
        Emit(RenderLibraryForm(found, entries, form, shape->terminal));
    } else {
        RenderListing(entries, form, *shape, [](const std::string& piece) { Emit(piece); });
    }
    WarnAboutConflicts(found.view);
    if (found.stillArriving) {
        Warn("answers were still arriving when the window closed (the last news " +
             std::to_string(found.elapsedMs - found.lastNewsMs) +
             " ms before its end): the list may be incomplete; use a longer -w, --expect N or "
             "--settle MS");
    }
    if (found.droppedAnswers != 0 && !found.reachedExpected) {
        Warn("this host dropped " + std::to_string(found.droppedAnswers) +
             " datagrams for a full receive buffer during the window: readers may be missing; "
             "ask fewer port types or interfaces at once, or use --settle MS");
        const std::string advice = ReceiveBufferAdvice();
        if (!advice.empty()) Warn(advice);
    }
    // A flood of readers costs a bounded list and says so.
    if (found.view.Refused() != 0) {
        Warn("kalmo keeps at most " + Plural(found.view.Limit(), "reader", "readers") +
             " (--max-readers): " + Plural(found.view.Refused(), "report", "reports") +
             " of further readers left out; the list is incomplete");
    }
    if (found.lostEvents != 0) {
        Warn(Plural(found.lostEvents, "event", "events") + " lost: they came faster than kalmo took "
             "them; the list may be incomplete");
    }
    if (options.expect != 0 && !found.reachedExpected && found.stopSignal == 0) {
        Warn("only " + Plural(found.view.Size(), "reader", "readers") + " of the " +
             std::to_string(options.expect) + " expected answered");
    }
    if (found.stopSignal != 0) {
        Warn("interrupted after " + Plural(found.view.Size(), "reader", "readers") +
             "; the list may be incomplete");
        return FinishOutput(128 + found.stopSignal);
    }
    if (!options.quiet && IsTerminal(Stream::Errors)) {
        std::fprintf(stderr, "%s on %s (%s)\n",
                     Plural(found.view.Size(), "reader", "readers").c_str(),
                     JoinAddresses(*interfaces).c_str(), JoinPortTypes(*types).c_str());
    }
    return FinishOutput(kExitOk);
}

Runner Define(CLI::App& command) {
    auto options = std::make_shared<DiscoverOptions>();
    command.footer(
        "\nAll (interface, port type) pairs are asked by library workers for one window,\n"
        "one after the other as the answers to each stop. Readers are listed by\n"
        "device id and local interface, so two readers that share a device id on\n"
        "two networks both show (with a warning). Table and CSV: one row per\n"
        "IPv4 or IPv6 block of a reader's LAN and WLAN ports. JSON: an array of reader\n"
        "records. library-csv and library-xml: the library's own texts, one per\n"
        "device id.\n"
        "The window: -w long; --expect N ends it once N readers are in; --settle MS\n"
        "makes -w a minimum and ends once MS pass without news (at most --max-window).\n"
        "However short, it lasts until every pair has been asked once.\n"
        "A warning says when answers were still arriving as the window closed.\n"
        "The request leaves with a multicast time-to-live of 128 (the library's, fixed).");
    AddInterfaceOption(command, options->interfaces);
    AddTypeOption(command, options->types);
    AddOutputOption(command, options->output);
    AddShapeOptions(command, options->shape);
    AddMilliseconds(command, "-w,--window", options->windowMs, "How long to listen for answers");
    command.add_option("--expect", options->expect, "End as soon as this many readers are in")
        ->type_name("N");
    AddMilliseconds(command, "--settle", options->settleMs,
                    "End once no news came for this long (after -w)");
    AddMilliseconds(command, "--max-window", options->maxWindowMs,
                    "Longest window with --settle (0: ten times -w)");
    command.add_option("--max-readers", options->maxReaders,
                       "Keep at most N readers (65536); more are counted, left out")
        ->type_name("N");
    command.add_flag("-q,--quiet", options->quiet, "No progress line");
    return [options] { return RunDiscover(*options); };
}

}  // namespace

Command DiscoverCommand() { return {"discover", "Find the readers and list them", &Define}; }

}  // namespace kalmo::cli
