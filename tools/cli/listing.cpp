#include "listing.h"

#include "output.h"
#include "reader_forms.h"

namespace kalmo::cli {

using namespace host;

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

namespace {

// Collects text and hands it on in pieces.
class Chunks {
public:
    explicit Chunks(const Sink& sink) : sink_(sink) {}
    ~Chunks() { Flush(); }
    Chunks(const Chunks&) = delete;
    Chunks& operator=(const Chunks&) = delete;
    void Add(const std::string& text) {
        buffer_ += text;
        if (buffer_.size() >= 64 * 1024) Flush();
    }
    void Flush() {
        if (!buffer_.empty()) sink_(buffer_);
        buffer_.clear();
    }

private:
    const Sink& sink_;
    std::string buffer_;
};

// A JSON value as an element of an array printed with an indent of two.
std::string ArrayElement(const nlohmann::ordered_json& item) {
    std::string text = DumpJson(item, 2);
    std::string out = "  ";
    for (char c : text) {
        out += c;
        if (c == '\n') out += "  ";
    }
    return out;
}

}  // namespace

void RenderListing(const std::vector<const ReaderEntry*>& entries, Form form, const Shape& shape,
                   const Sink& sink) {
    Chunks out(sink);
    if (form == Form::Json) {
        if (shape.jsonLines) {
            for (const ReaderEntry* e : entries) out.Add(DumpJson(ReaderToJson(*e), -1) + "\n");
            return;
        }
        if (entries.empty()) {
            out.Add("[]\n");
            return;
        }
        out.Add("[\n");
        for (std::size_t i = 0; i < entries.size(); ++i) {
            out.Add(ArrayElement(ReaderToJson(*entries[i])) +
                    (i + 1 < entries.size() ? ",\n" : "\n"));
        }
        out.Add("]\n");
        return;
    }
    std::vector<std::string> headings =
        PickColumns(form == Form::Csv ? ReaderColumnNames() : ReaderTableHeadings(), shape.columns);
    if (form == Form::Csv && !shape.sort) {
        if (shape.header) out.Add(CsvRow(headings));
        for (const ReaderEntry* e : entries) {
            for (const auto& row : ReaderRows(*e)) {
                std::vector<std::string> cells = PickColumns(row, shape.columns);
                cells.resize(headings.size());
                out.Add(CsvRow(cells, shape.terminal));
            }
        }
        return;
    }
    std::vector<std::vector<std::string>> rows;
    for (const ReaderEntry* e : entries) {
        for (auto& row : ReaderRows(*e)) rows.push_back(PickColumns(row, {}));
    }
    if (shape.sort) SortRows(rows, *shape.sort);
    if (form == Form::Csv) {
        if (shape.header) out.Add(CsvRow(headings));
        for (const auto& row : rows) {
            std::vector<std::string> cells = PickColumns(row, shape.columns);
            cells.resize(headings.size());
            out.Add(CsvRow(cells, shape.terminal));
        }
        return;
    }
    if (rows.empty()) return;
    Table table(shape.header ? headings : std::vector<std::string>{});
    for (auto& row : rows) table.AddRow(PickColumns(row, shape.columns));
    rows.clear();
    std::string text = table.Render();
    if (!shape.header) text.erase(0, text.find('\n') + 1);
    out.Add(text);
}

std::string RenderListing(const std::vector<const ReaderEntry*>& entries, Form form,
                          const Shape& shape) {
    std::string all;
    RenderListing(entries, form, shape, [&all](const std::string& piece) { all += piece; });
    return all;
}

}  // namespace kalmo::cli
