// Warnings about device ids that more than one reader uses.
#pragma once

#include <string>

#include "view.h"

namespace kalmo::cli {

// One line per reader of a device id: "10.77.0.10 (02:00:00:00:03:E9) via 10.77.0.1".
std::string DescribeEntry(const host::ReaderEntry& entry);

// Warns once per device id that the view shows on two interfaces with
// different settings; true when there was one.
bool WarnAboutConflicts(const host::ReaderView& view);

}  // namespace kalmo::cli
