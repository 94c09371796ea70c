// One discovery window: the library's workers of every (interface, port
// type) asked at the same time, their events folded into the readers found.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "interfaces.h"
#include "kalmo.h"
#include "view.h"

namespace kalmo::host {

// The addresses of the interfaces, in their order.
std::vector<std::string> Addresses(const std::vector<LocalInterface>& interfaces);

// "10.0.0.1, 10.0.1.1".
std::string JoinAddresses(const std::vector<LocalInterface>& interfaces);

struct Discovery {
    ReaderView view;                        // by device id and local interface
    std::map<uint32_t, std::string> texts;  // the library's XML or CSV form, when asked
    std::size_t workers = 0;
    int stopSignal = 0;        // the stop request that cut the window short, 0 if none
    bool stillArriving = false;  // news came in until the window closed
    uint32_t lastNewsMs = 0;   // when the last news came, from the window's start
    uint32_t elapsedMs = 0;    // how long the window lasted
    bool reachedExpected = false;
    uint64_t droppedAnswers = 0;  // datagrams the host dropped for a full receive buffer
    std::size_t lostEvents = 0;   // worker events that found the queue full
};

// How a window listens.
struct WindowOptions {
    uint32_t windowMs = 2000;  // how long to listen; the minimum when settleMs is set
    uint32_t settleMs = 0;     // end once this long passed without news (after windowMs)
    uint32_t maxMs = 0;        // with settleMs: the longest window (0: ten times windowMs)
    std::size_t expect = 0;    // end once this many readers are in (0: no such end)
    uint32_t cycleMs = 250;    // pause between the workers' passes
    bool progress = true;      // a progress line on a terminal
    std::size_t readerLimit = kDefaultReaderLimit;  // readers kept; as many events may wait
    const char* textFormat = nullptr;  // "XML" or "CSV": also collect the library's texts
    // Called with every sighting, after the view took it; may print.
    std::function<void(const Sighting&, ViewChange)> onSighting;
};

// The window is over early when this says so (checked after every batch of events).
using DonePredicate = std::function<bool(const Discovery&)>;

// Runs the workers of every (interface, port type) for one window, the port
// types paced one after the other (Workers::Start), and collects the readers
// they found; done may end the window early. A stop request ends the window
// too, with what was found so far kept and out.stopSignal set. Unless the
// library's texts are wanted, the library's list is emptied every few hundred
// milliseconds: it never holds more than the answers of a moment (the view
// keeps what the tool shows), and a reader whose device id another reader
// on another network already holds there with another MAC address or reader
// type, whose answers the library refuses without a word, is heard too once
// the list is empty. (One with the same MAC comes as a change of the stored
// reader, its block naming the interface it came through, and needs no
// emptying.) Returns 0, or an exit status when the workers could not start
// (the message printed).
int Discover(const std::vector<LocalInterface>& interfaces, const std::vector<uint32_t>& types,
             const WindowOptions& options, Discovery& out,
             const DonePredicate& done = {});

}  // namespace kalmo::host
