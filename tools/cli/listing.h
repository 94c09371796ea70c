// A listing of readers in the tool's own forms, shared by discover and the
// snapshot that watch --no-initial prints.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "options.h"
#include "selection.h"
#include "view.h"

namespace kalmo::cli {

// How a listing is shaped: -O, --sort, --no-header, --json-lines, filters.
struct ShapeOptions {
    FilterOptions filter;
    std::vector<std::string> columns;
    std::string sort;
    bool noHeader = false;
    bool jsonLines = false;
};

void AddShapeOptions(CLI::App& command, ShapeOptions& target);

// The shape options checked; nullopt with error set.
struct Shape {
    host::ReaderFilter filter;
    std::vector<std::size_t> columns;  // empty: all
    std::optional<std::size_t> sort;
    bool header = true;
    bool jsonLines = false;
    // The listing goes to a terminal: CSV cells are made safe for it too
    // (tables always are, JSON needs nothing more).
    bool terminal = false;
};
std::optional<Shape> CheckShape(const ShapeOptions& options, std::string& error);

// The entries of a view that pass the filter, in the view's order.
std::vector<const host::ReaderEntry*> Selected(const host::ReaderView& view,
                                              const host::ReaderFilter& filter);

// Receives a listing in pieces of some tens of kilobytes.
using Sink = std::function<void(const std::string&)>;

// The entries as a table, CSV or JSON (not the library's forms), handed to
// sink piece by piece, so that a listing of many thousand readers is never
// held whole (a table is, for its column widths).
void RenderListing(const std::vector<const host::ReaderEntry*>& entries, Form form,
                   const Shape& shape, const Sink& sink);

// The same into one string.
std::string RenderListing(const std::vector<const host::ReaderEntry*>& entries, Form form,
                          const Shape& shape);

}  // namespace kalmo::cli
