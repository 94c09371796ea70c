// What --exec may say to cmd.exe. cmd.exe replaces %NAME% before it parses a
// command, so a reader's text in such a variable would become syntax there
// (a name "x & del ..." runs del); with delayed expansion (!NAME!) it is
// replaced after parsing and stays text. Pure code.
#pragma once

#include <string>
#include <vector>

namespace kalmo::host {

// The variables of --exec that carry text a reader sent (its name, what
// changed, its JSON); the others hold numbers, addresses and words that the
// tool writes itself.
const std::vector<std::string>& ReaderTextVariables();

// The reader-text variables that command expands with cmd.exe's %NAME% form
// (also %NAME:~1,4% and %NAME:a=b%), in any letter case, as cmd.exe reads
// variable names; empty when there is none.
std::vector<std::string> PercentExpansions(const std::string& command);

}  // namespace kalmo::host
