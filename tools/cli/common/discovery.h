// One discovery window: the library's workers of every (interface, port
// type) asked at the same time, their events folded into the readers found.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "interfaces.h"
#include "kalmo.h"

namespace kalmo::cli {

// The addresses of the interfaces, in their order.
std::vector<std::string> Addresses(const std::vector<LocalInterface>& interfaces);

// "10.0.0.1, 10.0.1.1".
std::string JoinAddresses(const std::vector<LocalInterface>& interfaces);

struct Discovery {
    std::map<uint32_t, _KALMO_READER_ITEM> readers;  // by device id, as the library merged them
    std::map<uint32_t, std::string> texts;           // the library's XML or CSV form, when asked
    std::size_t workers = 0;
    int stopSignal = 0;  // the stop request that cut the window short, 0 if none
};

// How a window listens.
struct WindowOptions {
    uint32_t windowMs = 2000;      // how long to listen
    uint32_t cycleMs = 250;        // pause between the workers' passes
    bool progress = true;          // a progress line on a terminal
    const char* textFormat = nullptr;  // "XML" or "CSV": also collect the library's texts
};

// Runs the workers of every (interface, port type) for one window, all at
// once, and collects the readers they found; done may end the window early.
// A stop request ends the window too, with what was found so far kept and
// out.stopSignal set. Returns 0, or an exit status when the workers could not
// start (the message printed).
int Discover(const std::vector<LocalInterface>& interfaces, const std::vector<uint32_t>& types,
             const WindowOptions& options, Discovery& out,
             const std::function<bool(const Discovery&)>& done = {});

}  // namespace kalmo::cli
