#include "setup_batch.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "reader_forms.h"
#include "selection.h"
#include "setup_checks.h"
#include "values.h"

namespace kalmo::host {

namespace {

// So that a file that is not a plan at all does not bury the first faults.
constexpr std::size_t kMaxPlanErrors = 50;

std::string OnOff(bool on) { return on ? "on" : "off"; }

bool AnyValue(const SetupRequest& r) {
    return r.ip || r.mask || r.gateway || r.port || r.dhcp || r.enable || r.name;
}

// The settings that differ between the reader's port now and the changes.
std::vector<FieldChange> Diff(const _KALMO_READER_ITEM& reader, SetupPort port,
                              const SetupChanges& changes) {
    const _KALMO_IPV4_SETTINGS& b = PortBlock(reader, port);
    std::vector<FieldChange> out;
    auto field = [&](const char* name, std::string from, const std::string& to) {
        if (from != to) out.push_back({name, std::move(from), to});
    };
    if (changes.ip) field("ip", FieldText(b.ipAddress), *changes.ip);
    if (changes.mask) field("mask", FieldText(b.subnetMask), *changes.mask);
    if (changes.gateway) field("gateway", FieldText(b.gatewayAddress), *changes.gateway);
    if (changes.port) field("port", std::to_string(b.portNumber), std::to_string(*changes.port));
    if (changes.dhcp) field("dhcp", OnOff((b.state & KALMO_STATE_DHCP) != 0), OnOff(*changes.dhcp));
    if (changes.enable) {
        field("enable", OnOff((b.state & KALMO_STATE_ENABLED) != 0), OnOff(*changes.enable));
    }
    // A reader whose answers carry no name shows none: a new name is a change.
    if (changes.name) {
        field("name", (b.fieldMask & KALMO_FIELD_TEXT1) != 0 ? FieldText(b.text1) : std::string(),
              *changes.name);
    }
    return out;
}

// The review of one reader; with others given, the other readers' addresses
// go there instead of into needsForce (the plan judges them as a whole).
SetupReview ReviewOne(const ReaderEntry& target, std::string_view portType,
                      const SetupRequest& request, const ReaderView& view,
                      const HostAddresses& hostAddresses, Wording wording,
                      std::vector<AddressClash>* others) {
    SetupReview out;
    out.key = ReaderKey{target.deviceId, target.via};
    auto word = [wording](std::string text) {
        switch (wording) {
            case Wording::Columns: return InColumnTerms(std::move(text));
            case Wording::RequestKeys: return InRequestKeyTerms(std::move(text));
            case Wording::Options: break;
        }
        return text;
    };
    std::optional<SetupChanges> changes;
    if (AnyValue(request)) {
        // With force every value that may be meant passes: what still fails
        // is refused; what fails only without force needs it.
        std::vector<std::string> errors;
        changes = CheckSetupRequest(request, errors, true);
        for (std::string& e : errors) out.refused.push_back(word(std::move(e)));
        if (changes) {
            std::vector<std::string> unforced;
            if (!CheckSetupRequest(request, unforced, false)) {
                for (std::string& e : unforced) out.needsForce.push_back(word(std::move(e)));
            }
        }
    } else {
        changes = SetupChanges{};  // a row that changes nothing
    }
    const _KALMO_READER_ITEM reader = target.Record();
    auto port = ChooseSetupPort(reader, portType);
    if (!port) {
        out.refused.push_back(word("--port-type: '" + std::string(portType) +
                                   "' is not lan, wlan or auto"));
        return out;
    }
    out.port = *port;
    if (!HasPort(reader, *port)) {
        out.refused.push_back("reader " + std::to_string(target.deviceId) + " reports no " +
                              (*port == SetupPort::Lan ? "LAN" : "WLAN") + " IPv4 settings");
        return out;
    }
    if (!changes) return out;
    out.changes = changes;
    out.diff = Diff(reader, *port, *changes);
    for (std::string& p : CheckResultingSettings(reader, *port, *changes)) {
        out.refused.push_back(word(std::move(p)));
    }
    if (changes->ip) {
        for (const AddressClash& clash :
             FindAddressClashes(*changes->ip, target.deviceId, target.lanMac, view, hostAddresses)) {
            if (clash.kind == AddressClash::Kind::HostAddress) {
                out.refused.push_back(word("--ip: " + *changes->ip + " is this host's own address (" +
                                           clash.interfaceName + ")"));
            } else if (others != nullptr) {
                others->push_back(clash);
            } else {
                out.needsForce.push_back(word("--ip: " + *changes->ip + " is the address of reader " +
                                              std::to_string(clash.deviceId) + " (via " + clash.via +
                                              "); give --force if that reader is about to move"));
            }
        }
    }
    return out;
}

// One record of CSV with the line it starts on.
struct CsvRecord {
    std::size_t line = 0;
    std::vector<std::string> cells;
};

// Splits RFC 4180 text into records; false with error set on a fault of form.
bool SplitCsv(std::string_view text, std::vector<CsvRecord>& records, std::string& error) {
    std::size_t i = 0;
    std::size_t line = 1;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") i = 3;  // a spreadsheet's byte order mark
    while (i < text.size()) {
        CsvRecord record;
        record.line = line;
        bool endOfRecord = false;
        while (!endOfRecord) {
            std::string cell;
            if (i < text.size() && text[i] == '"') {
                ++i;
                bool closed = false;
                while (i < text.size()) {
                    char c = text[i++];
                    if (c == '"') {
                        if (i < text.size() && text[i] == '"') {
                            cell += '"';
                            ++i;
                            continue;
                        }
                        closed = true;
                        break;
                    }
                    if (c == '\n') ++line;
                    cell += c;
                }
                if (!closed) {
                    error = "line " + std::to_string(record.line) + ": a quoted cell is not closed";
                    return false;
                }
                if (i < text.size() && text[i] != ',' && text[i] != '\r' && text[i] != '\n') {
                    error = "line " + std::to_string(line) + ": text after the closing quote of a cell";
                    return false;
                }
            } else {
                while (i < text.size() && text[i] != ',' && text[i] != '\r' && text[i] != '\n') {
                    if (text[i] == '"') {
                        error = "line " + std::to_string(line) +
                                ": a quote inside a cell that does not start with one";
                        return false;
                    }
                    cell += text[i++];
                }
            }
            record.cells.push_back(std::move(cell));
            if (i >= text.size()) {
                endOfRecord = true;
            } else if (text[i] == ',') {
                ++i;
            } else {
                // CR LF, LF or a lone CR ends the record.
                if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
                ++i;
                ++line;
                endOfRecord = true;
            }
        }
        // Blank lines (a trailing one above all) hold no row.
        if (record.cells.size() == 1 && record.cells[0].empty()) continue;
        records.push_back(std::move(record));
        if (records.size() > kMaxPlanRows + 1) {
            error = "the plan has more than " + std::to_string(kMaxPlanRows) + " rows";
            return false;
        }
    }
    return true;
}

std::string Trimmed(std::string_view text) {
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
    return std::string(text.substr(b, e - b));
}

std::string JoinList(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

}  // namespace

std::string_view SetupStateName(SetupState state) noexcept {
    switch (state) {
        case SetupState::Sending: return "sending";
        case SetupState::Verifying: return "verifying";
        case SetupState::Applied: return "applied";
        case SetupState::NotApplied: return "not-applied";
        case SetupState::Refused: return "refused";
        case SetupState::Failed: return "failed";
        case SetupState::Missing: return "missing";
        case SetupState::Unchanged: return "unchanged";
    }
    return "failed";
}

bool IsFinal(SetupState state) noexcept {
    return state != SetupState::Sending && state != SetupState::Verifying;
}

bool SetupReview::Unchanged() const noexcept {
    return changes.has_value() && refused.empty() && diff.empty();
}

bool SetupReview::MaySend(bool force) const noexcept {
    return changes.has_value() && refused.empty() && (force || needsForce.empty()) && !diff.empty();
}

SetupState SetupReview::Verdict(bool force) const noexcept {
    if (!changes || !refused.empty()) return SetupState::Refused;
    if (diff.empty()) return SetupState::Unchanged;
    if (!force && !needsForce.empty()) return SetupState::Refused;
    return SetupState::Sending;
}

std::optional<SetupPort> ChooseSetupPort(const _KALMO_READER_ITEM& reader,
                                         std::string_view portType) {
    std::string text = LowerCase(portType);
    if (text == "auto") return HasPort(reader, SetupPort::Lan) ? SetupPort::Lan : SetupPort::Wlan;
    if (text == "lan" || text == "lan-ipv4") return SetupPort::Lan;
    if (text == "wlan" || text == "wlan-ipv4") return SetupPort::Wlan;
    return std::nullopt;
}

std::vector<const ReaderEntry*> SetupCandidates(const ReaderView& view,
                                                std::optional<uint32_t> deviceId,
                                                const std::string& mac, bool wlanOnly) {
    std::vector<const ReaderEntry*> all;
    if (deviceId) {
        all = view.WithId(*deviceId);
    } else {
        for (const auto& [key, e] : view.Entries()) {
            if (e.lanMac == mac || e.wlanMac == mac) all.push_back(&e);
        }
    }
    std::vector<const ReaderEntry*> out;
    for (const ReaderEntry* e : all) {
        bool lan = e->blocks[PortIndex(KALMO_PORT_LAN_IPV4)].has_value();
        bool wlan = e->blocks[PortIndex(KALMO_PORT_WLAN_IPV4)].has_value();
        if (wlanOnly ? !wlan : !(lan || wlan)) continue;
        if (!mac.empty() && e->lanMac != mac && e->wlanMac != mac) continue;
        out.push_back(e);
    }
    // One reader heard through two interfaces shows the same settings on
    // both: either way reaches it.
    if (out.size() > 1) {
        auto ip = [](const ReaderEntry* e, std::size_t i) {
            return e->blocks[i] ? std::string(e->blocks[i]->Ip()) : std::string();
        };
        bool same = std::all_of(out.begin(), out.end(), [&](const ReaderEntry* e) {
            return e->deviceId == out[0]->deviceId && e->lanMac == out[0]->lanMac &&
                   e->wlanMac == out[0]->wlanMac && ip(e, 0) == ip(out[0], 0) &&
                   ip(e, 1) == ip(out[0], 1);
        });
        if (same) out.resize(1);
    }
    return out;
}

SetupReview ReviewSetup(const ReaderEntry& target, std::string_view portType,
                        const SetupRequest& request, const ReaderView& view,
                        const HostAddresses& hostAddresses, Wording wording) {
    return ReviewOne(target, portType, request, view, hostAddresses, wording, nullptr);
}

std::string InColumnTerms(std::string text) {
    // needsForce says that force is needed; the tool's advice to give it goes.
    if (std::size_t at = text.find("; give --force"); at != std::string::npos) text.erase(at);
    for (const std::string& column : PlanColumnNames()) {
        // Only whole option names: --port, never the start of --port-type.
        const std::string from = "--" + column;
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
            std::size_t end = at + from.size();
            if (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) != 0 ||
                                      text[end] == '-')) {
                continue;
            }
            text.erase(at, 2);
        }
    }
    return text;
}

std::string InRequestKeyTerms(std::string text) {
    auto replace = [&](const std::string& from, const std::string& to) {
        for (std::size_t at = text.find(from); at != std::string::npos;
             at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    };
    replace("give --force", "set \"force\": true");
    for (const char* option : {"ip", "mask", "gateway", "port", "dhcp", "enable", "name"}) {
        // Only whole option names: --port, never the start of --port-type.
        const std::string from = std::string("--") + option;
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
            std::size_t end = at + from.size();
            if (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) != 0 ||
                                      text[end] == '-')) {
                continue;
            }
            text.replace(at, from.size(), std::string("'") + option + "'");
        }
    }
    return text;
}

const std::vector<std::string>& PlanColumnNames() {
    static const std::vector<std::string> names{"device-id", "mac",     "port-type", "ip",
                                                "mask",      "gateway", "port",      "dhcp",
                                                "enable",    "name"};
    return names;
}

std::string PlanRow::Describe() const {
    if (deviceId && !mac.empty()) return "reader " + std::to_string(*deviceId) + " (" + mac + ")";
    if (deviceId) return "reader " + std::to_string(*deviceId);
    return "reader " + mac;
}

Plan ParsePlan(std::string_view text) {
    Plan plan;
    std::vector<CsvRecord> records;
    std::string error;
    if (!SplitCsv(text, records, error)) {
        plan.errors.push_back(error);
        return plan;
    }
    if (records.empty()) {
        plan.errors.push_back("the plan is empty: it needs a heading row (" +
                              JoinList(PlanColumnNames()) + ") and a row per reader");
        return plan;
    }
    // Which setting each column holds, by its index in PlanColumnNames.
    const std::vector<std::string>& names = PlanColumnNames();
    std::vector<std::size_t> column;
    std::vector<std::string> unknown;
    std::set<std::size_t> seen;
    const std::size_t line = records.front().line;
    for (const std::string& cell : records.front().cells) {
        plan.headings.push_back(cell);
        std::string name = LowerCase(Trimmed(cell));
        auto it = std::find(names.begin(), names.end(), name);
        if (it == names.end()) {
            unknown.push_back("'" + SafeText(cell) + "'");
            column.push_back(names.size());
            continue;
        }
        std::size_t index = static_cast<std::size_t>(it - names.begin());
        if (!seen.insert(index).second) {
            plan.errors.push_back("line " + std::to_string(line) + ": column " + name +
                                  " is given twice");
        }
        column.push_back(index);
    }
    if (!unknown.empty()) {
        plan.errors.push_back("line " + std::to_string(line) + ": unknown " +
                              (unknown.size() == 1 ? "column " : "columns ") + JoinList(unknown) +
                              " (a plan has " + JoinList(names) + ")");
    }
    if (seen.count(0) == 0 && seen.count(1) == 0) {
        plan.errors.push_back("line " + std::to_string(line) +
                              ": the heading names neither device-id nor mac");
    }
    if (!plan.errors.empty()) return plan;
    if (records.size() == 1) {
        plan.errors.push_back("the plan has no rows, only its heading");
        return plan;
    }
    if (records.size() > kMaxPlanRows + 1) {
        plan.errors.push_back("the plan has more than " + std::to_string(kMaxPlanRows) + " rows");
        return plan;
    }
    auto fault = [&plan](std::size_t at, const std::string& what) {
        if (plan.errors.size() < kMaxPlanErrors) {
            plan.errors.push_back("line " + std::to_string(at) + ": " + what);
        } else if (plan.errors.size() == kMaxPlanErrors) {
            plan.errors.push_back("and more faults after these");
        }
    };
    for (std::size_t r = 1; r < records.size(); ++r) {
        CsvRecord& record = records[r];
        if (record.cells.size() != column.size()) {
            fault(record.line, std::to_string(record.cells.size()) + " cells, but the heading has " +
                                   std::to_string(column.size()));
            continue;
        }
        PlanRow row;
        row.line = record.line;
        bool good = true;
        for (std::size_t c = 0; c < column.size(); ++c) {
            const std::string& cell = record.cells[c];
            if (cell.empty()) continue;  // left as it is
            const std::string& name = names[column[c]];
            if (name == "device-id") {
                row.deviceId = ParseDeviceId(cell);
                if (!row.deviceId) {
                    fault(record.line, "device-id: '" + SafeText(cell) +
                                           "' is not a device id (a decimal number up to 4294967295)");
                    good = false;
                }
            } else if (name == "mac") {
                std::string why;
                auto filter = ParseFilter({}, {cell}, {}, {}, why);
                if (!filter || filter->macs.size() != 1) {
                    fault(record.line, "mac: '" + SafeText(cell) +
                                           "' is not a MAC address (like 02:00:00:2B:3C:4D)");
                    good = false;
                } else {
                    row.mac = filter->macs.front();
                }
            } else if (name == "port-type") {
                std::string type = LowerCase(cell);
                if (type == "lan-ipv4") type = "lan";
                if (type == "wlan-ipv4") type = "wlan";
                if (type != "lan" && type != "wlan" && type != "auto") {
                    fault(record.line, "port-type: '" + SafeText(cell) + "' is not lan, wlan or auto");
                    good = false;
                }
                row.portType = type;
            } else if (name == "ip") {
                row.request.ip = cell;
            } else if (name == "mask") {
                row.request.mask = cell;
            } else if (name == "gateway") {
                row.request.gateway = cell;
            } else if (name == "port") {
                row.request.port = cell;
            } else if (name == "dhcp") {
                row.request.dhcp = cell;
            } else if (name == "enable") {
                row.request.enable = cell;
            } else if (name == "name") {
                row.request.name = cell;
            }
        }
        if (good && !row.deviceId && row.mac.empty()) {
            fault(record.line, "neither device-id nor mac given");
            good = false;
        }
        row.cells = std::move(record.cells);
        if (good) plan.rows.push_back(std::move(row));
    }
    return plan;
}

SetupState PlanRowReview::Verdict(bool force) const noexcept {
    return present ? setup.Verdict(force) : SetupState::Missing;
}

std::vector<PlanRowReview> ReviewPlan(const Plan& plan, const ReaderView& view,
                                      const HostAddresses& hostAddresses) {
    std::vector<PlanRowReview> out(plan.rows.size());
    std::vector<std::vector<AddressClash>> others(plan.rows.size());
    for (std::size_t r = 0; r < plan.rows.size(); ++r) {
        const PlanRow& row = plan.rows[r];
        PlanRowReview& review = out[r];
        auto found = SetupCandidates(view, row.deviceId, row.mac, row.portType == "wlan");
        if (found.empty()) {
            review.missing = row.Describe() + " not found";
            // Its values are still worth judging, so that the plan can be mended.
            std::vector<std::string> errors;
            if (AnyValue(row.request) && !CheckSetupRequest(row.request, errors, true)) {
                for (std::string& e : errors) review.setup.refused.push_back(InColumnTerms(std::move(e)));
            }
            continue;
        }
        review.present = true;
        if (found.size() > 1) {
            std::string where;
            for (const ReaderEntry* e : found) {
                where += (where.empty() ? "" : ", ") + std::to_string(e->deviceId) + " " +
                         std::string(e->lanMac.empty() ? e->wlanMac : e->lanMac) + " via " + e->via;
            }
            review.setup.refused.push_back(
                std::to_string(found.size()) + " readers answer as " + row.Describe() + " (" + where +
                ")" + (row.mac.empty() ? "; give the row's mac to choose one" : ""));
            continue;
        }
        review.setup = ReviewOne(*found.front(), row.portType, row.request, view, hostAddresses,
                                 Wording::Columns, &others[r]);
    }

    // The plan as a whole: one row per reader, one reader per address.
    auto lineOf = [&](std::size_t r) { return std::to_string(plan.rows[r].line); };
    std::map<ReaderKey, std::size_t> readerRow;
    std::map<std::string, std::size_t> addressRow;
    std::vector<std::string> extra;
    for (std::size_t r = 0; r < out.size(); ++r) {
        const SetupReview& s = out[r].setup;
        if (!out[r].present || !s.key) continue;
        auto [it, fresh] = readerRow.emplace(*s.key, r);
        if (!fresh) {
            const std::string who = "reader " + std::to_string(s.key->first) + " (via " + s.key->second + ")";
            out[it->second].setup.refused.push_back(who + " is also the reader of line " + lineOf(r));
            out[r].setup.refused.push_back(who + " is also the reader of line " + lineOf(it->second));
        }
        if (s.changes && s.changes->ip) {
            auto [at, first] = addressRow.emplace(*s.changes->ip, r);
            if (!first) {
                const std::string& ip = *s.changes->ip;
                out[at->second].setup.refused.push_back("ip: " + ip + " is also given on line " + lineOf(r));
                out[r].setup.refused.push_back("ip: " + ip + " is also given on line " + lineOf(at->second));
            }
        }
    }
    // Another reader's address is free once an earlier row has moved that
    // reader away; until then two readers would answer on it.
    for (std::size_t r = 0; r < out.size(); ++r) {
        for (const AddressClash& clash : others[r]) {
            const std::string& ip = *out[r].setup.changes->ip;
            const ReaderEntry* holder = view.Find({clash.deviceId, clash.via});
            std::optional<std::size_t> mover;
            for (std::size_t o = 0; o < out.size() && holder != nullptr; ++o) {
                const SetupReview& s = out[o].setup;
                if (o == r || !out[o].present || !s.key || s.key->first != clash.deviceId) continue;
                const ReaderEntry* moved = view.Find(*s.key);
                if (moved == nullptr || moved->lanMac != holder->lanMac) continue;
                if (s.refused.empty() && s.changes && s.changes->ip && *s.changes->ip != ip) mover = o;
            }
            const std::string who = "ip: " + ip + " is the address of reader " +
                                    std::to_string(clash.deviceId) + " (via " + clash.via + ")";
            // An earlier row is judged already: if it needs force itself, so
            // does this one.
            if (!mover) {
                out[r].setup.needsForce.push_back(who);
            } else if (*mover > r) {
                out[r].setup.needsForce.push_back(who + " until line " + lineOf(*mover) +
                                                  " moves it; put that line first");
            } else if (!out[*mover].setup.needsForce.empty()) {
                out[r].setup.needsForce.push_back(who + " until line " + lineOf(*mover) +
                                                  " moves it, which needs force");
            }
        }
    }
    return out;
}

std::string PlanResultCsv(const Plan& plan, const std::vector<RowOutcome>& outcomes, bool terminal) {
    std::vector<std::string> heading = plan.headings;
    heading.push_back("status");
    heading.push_back("reason");
    std::string out = CsvRow(heading, terminal);
    for (std::size_t r = 0; r < plan.rows.size(); ++r) {
        std::vector<std::string> cells = plan.rows[r].cells;
        cells.resize(plan.headings.size());
        if (r < outcomes.size()) {
            cells.emplace_back(SetupStateName(outcomes[r].state));
            cells.push_back(outcomes[r].reason);
        } else {
            cells.emplace_back("failed");
            cells.emplace_back("not sent");
        }
        out += CsvRow(cells, terminal);
    }
    return out;
}

}  // namespace kalmo::host
