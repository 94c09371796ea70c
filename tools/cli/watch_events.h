// The events of kalmo watch and their forms: a line of a table, CSV, JSON
// or the library's texts, and what an --exec command is told of one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "options.h"
#include "system.h"
#include "view.h"

namespace kalmo::cli {

// One event as the tool reports it.
struct ToolEvent {
    std::chrono::system_clock::time_point when;
    std::string name;  // new, changed, removed, snapshot
    uint32_t portType = 0;  // the worker's
    host::ReaderEntry entry;      // after the event; as it was for a removal
    std::vector<std::string> details;
    std::string text;  // the library's form, when asked for
};

// The port type of the first block a reader has, in the order lan-ipv4,
// lan-ipv6, wlan-ipv4, wlan-ipv6: the one its removal is reported under.
uint32_t FirstPortType(const host::ReaderEntry& entry);

// The headings of -o csv.
const std::vector<std::string>& CsvHeadings();

// The heading line of the table.
std::string WatchHeading();

// One event in a form; terminal: the output goes to one, so every form is
// made safe for it.
std::string RenderEvent(const ToolEvent& e, Form form, bool terminal);

// The environment of the --exec command of an event.
host::ShellCommand::Environment EventEnvironment(const ToolEvent& e);

}  // namespace kalmo::cli
