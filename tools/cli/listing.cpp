#include "listing.h"

#include "output.h"
#include "render.h"

namespace kalmo::cli {

void AddShapeOptions(CLI::App& command, ShapeOptions& target) {
    AddFilterOptions(command, target.filter);
    command.add_option("-O,--columns", target.columns, "Columns to show (comma-separated)")
        ->type_name("COLS")
        ->allow_extra_args(false);
    command.add_option("--sort", target.sort, "Sort rows by this column (default device-id)")
        ->type_name("COL");
    command.add_flag("--no-header", target.noHeader, "No heading row (table, csv)");
    command.add_flag("--json-lines", target.jsonLines, "JSON: one object per line");
}

std::optional<Shape> CheckShape(const ShapeOptions& options, std::string& error) {
    Shape shape;
    auto filter = ParseFilter(options.filter.ids, options.filter.macs, options.filter.names,
                              options.filter.subnets, error);
    if (!filter) return std::nullopt;
    shape.filter = *filter;
    auto columns = ParseColumns(options.columns, error);
    if (!columns) return std::nullopt;
    shape.columns = *columns;
    if (!options.sort.empty()) {
        shape.sort = ParseSortKey(options.sort, error);
        if (!shape.sort) {
            error = "--sort: " + error;
            return std::nullopt;
        }
    }
    shape.header = !options.noHeader;
    shape.jsonLines = options.jsonLines;
    return shape;
}

std::vector<const ReaderEntry*> Selected(const ReaderView& view, const ReaderFilter& filter) {
    std::vector<const ReaderEntry*> out;
    for (const auto& [key, entry] : view.Entries()) {
        if (filter.Matches(entry)) out.push_back(&entry);
    }
    return out;
}

std::string RenderListing(const std::vector<const ReaderEntry*>& entries, Form form,
                          const Shape& shape) {
    if (form == Form::Json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        std::string lines;
        for (const ReaderEntry* e : entries) {
            nlohmann::ordered_json item = ReaderToJson(e->Record());
            if (shape.jsonLines) {
                lines += DumpJson(item, -1) + "\n";
            } else {
                list.push_back(std::move(item));
            }
        }
        return shape.jsonLines ? lines : DumpJson(list, 2) + "\n";
    }
    std::vector<std::vector<std::string>> rows;
    for (const ReaderEntry* e : entries) {
        for (auto& row : ReaderRows(e->Record())) rows.push_back(std::move(row));
    }
    if (shape.sort) SortRows(rows, *shape.sort);
    std::vector<std::string> headings =
        PickColumns(form == Form::Csv ? ReaderColumnNames() : ReaderTableHeadings(), shape.columns);
    std::string out;
    if (form == Form::Csv) {
        if (shape.header) out += CsvRow(headings);
        for (const auto& row : rows) {
            std::vector<std::string> cells = PickColumns(row, shape.columns);
            cells.resize(headings.size());
            out += CsvRow(cells);
        }
        return out;
    }
    if (rows.empty()) return out;
    Table table(shape.header ? headings : std::vector<std::string>{});
    for (auto& row : rows) table.AddRow(PickColumns(row, shape.columns));
    out = table.Render();
    if (!shape.header) out.erase(0, out.find('\n') + 1);
    return out;
}

}  // namespace kalmo::cli
