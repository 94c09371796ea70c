// The running simulator: its sockets, its answering loop, the odd datagrams
// that tests ask for, the control channel and the event log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fleet.h"

namespace kalmo::sim {

// A datagram length: absolute, or relative to the correct answer's length.
struct OddLength {
    bool relative = false;
    long value = 0;
};

// Extra datagrams sent with the answers to every request.
struct OddDatagrams {
    std::vector<OddLength> badLengths;       // one answer of each length
    std::optional<std::uint8_t> badByte1;     // one answer with this byte 1
    std::vector<std::uint8_t> unknownTypes;   // one answer with each type byte
    unsigned garbage = 0;                     // random datagrams
    enum class Where { First, Last, After } where = Where::First;
    std::size_t after = 0;                    // with After: behind this many good answers
    std::uint32_t phantomId = 0x0BADBAD0u;    // device id the odd answers carry

    // True when any odd datagram is asked for.
    bool any() const {
        return !badLengths.empty() || badByte1 || !unknownTypes.empty() || garbage > 0;
    }
};

// Readers that change while the simulator runs, with a log of what happened
// (the ground truth that a soak checks a host's events against).
struct Churn {
    double share = 0;               // of the fleet per second: changed, switched off or back on
    unsigned gapMs = 5000;          // a reader churns again only after this long
    unsigned offMinMs = 1000;       // a reader switched off comes back after MIN to MAX ms
    unsigned offMaxMs = 12000;
    unsigned changePercent = 60;    // of the churns of an online reader: a new port number
    std::string truthPath;          // the truth log (appended); empty: none

    bool any() const { return share > 0; }
};

// Unsolicited answers of a hostile or broken device, sent to the source of the
// last request of each code (the worker that asked). Nothing is sent before
// the first request.
struct Attack {
    unsigned pinMs = 0;                 // every pinMs ms, the fleet's answers again, unchanged
    double floodRate = 0;               // answers of ever-new device ids per second, per source
    std::uint32_t floodFirstId = 0x70000000u;
    double flipRate = 0;                // renames (text1) of one reader per second
    std::optional<std::uint32_t> flipId;  // that reader; none: the fleet's first
    std::string flipText = "flip {n}";  // its new text1: {n} the flip count, {id}, {hexid}

    bool any() const { return pinMs > 0 || floodRate > 0 || flipRate > 0; }
};

// Everything the command line decides.
struct SimOptions {
    std::string interfaceAddress = "127.0.0.1";
    std::vector<Reader> fleet;
    FleetDefaults defaults;  // for readers added at run time and the odd answers
    unsigned delayMs = 0;
    unsigned jitterMs = 0;
    unsigned duplicate = 1;
    bool answerAll = false;
    OddDatagrams odd;
    Churn churn;
    Attack attack;
    std::string controlPath;  // empty: none; "-": standard input
    std::string logPath = "-";
    std::uint64_t seed = 1;
};

// Joins the group on the interface and answers until quit, a signal or the end
// of a standard-input control channel. Returns the process exit status: 0 on a
// clean end, 1 when the sockets or files cannot be set up (message on stderr).
int RunSimulator(SimOptions options);

}  // namespace kalmo::sim
