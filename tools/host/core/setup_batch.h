// The review of a setup before anything is sent, for one reader and for a
// plan of many: which reader a device id or MAC address means, what the
// setup changes (field, from, to), what refuses it and what needs force,
// with exactly the tool's checks; the plan file itself (CSV) and the result
// file. Pure code, no sockets and no library calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "setup_plan.h"
#include "view.h"

namespace kalmo::host {

// ---- one reader ---------------------------------------------------------------

// Where a setup of one reader stands, from the first look to the end. A
// review ends in Refused, Missing or Unchanged, or leaves the reader to be
// sent to; the sending ends in Applied, NotApplied or Failed.
enum class SetupState {
    Sending,     // the telegram is being handed to the library
    Verifying,   // sent; waiting for the reader to show the new settings
    Applied,     // the reader shows every new setting
    NotApplied,  // sent, but the reader did not show them within the verify window
    Refused,     // a check refused it; nothing sent
    Failed,      // the library could not send it, or the run stopped first
    Missing,     // no reader of the view is the one meant; nothing sent
    Unchanged,   // the reader shows every setting already; nothing sent
};

// "sending", "verifying", "applied", "not-applied", "refused", "failed",
// "missing", "unchanged".
std::string_view SetupStateName(SetupState state) noexcept;

// True for the states a setup ends in.
bool IsFinal(SetupState state) noexcept;

// One setting as a review shows it.
struct FieldChange {
    std::string field;  // ip, mask, gateway, port, dhcp, enable, name
    std::string from;   // as the reader shows it now ("" when it shows none)
    std::string to;
};

// The host's IPv4 interfaces as (name, address), as FindAddressClashes takes them.
using HostAddresses = std::vector<std::pair<std::string, std::string>>;

// How the reasons of a review name the settings: as the tool's options
// ("--ip: ...; give --force if ..."), as the plan's columns ("ip: ..."), or
// as the JSON keys of a setup request that kalmo-agent takes from the broker
// ("'ip': ...; set \"force\": true if ...").
enum class Wording { Options, Columns, RequestKeys };

// One reader's setup, checked against the reader as the view has it.
struct SetupReview {
    std::optional<ReaderKey> key;         // the reader, when one was chosen
    SetupPort port = SetupPort::Lan;      // the port the telegram is for
    std::optional<SetupChanges> changes;  // the values, checked; none when one is bad
    std::vector<FieldChange> diff;        // the settings that differ from the reader's now
    std::vector<std::string> refused;     // never sent, whatever force says
    std::vector<std::string> needsForce;  // sent only with force

    // The values are good and the reader shows every one of them already.
    bool Unchanged() const noexcept;
    // Nothing refuses it (with force, needsForce neither) and something changes.
    bool MaySend(bool force) const noexcept;
    // Refused, Unchanged or (nothing stopping it) Sending, as the review sees it.
    SetupState Verdict(bool force) const noexcept;
};

// The port a setup of this reader goes to: "lan", "wlan" (also "lan-ipv4",
// "wlan-ipv4") or "auto" (LAN when the reader has it), any case; nullopt for
// another text.
std::optional<SetupPort> ChooseSetupPort(const _KALMO_READER_ITEM& reader,
                                         std::string_view portType);

// The readers of the view that a device id and a MAC address (either may be
// absent, "" for no MAC, not both) could mean, with a port to set up: with
// wlanOnly a WLAN IPv4 block, else any IPv4 block. One reader heard through
// two interfaces shows the same settings on both and is given once.
std::vector<const ReaderEntry*> SetupCandidates(const ReaderView& view,
                                                std::optional<uint32_t> deviceId,
                                                const std::string& mac, bool wlanOnly);

// Reviews the setup of one reader of the view with the tool's checks: the
// values on their own (CheckSetupRequest; a /31 or /32 mask needs force),
// the reader's port, the settings as a whole (CheckResultingSettings), the
// host's own addresses (refused) and the other readers' (needs force).
SetupReview ReviewSetup(const ReaderEntry& target, std::string_view portType,
                        const SetupRequest& request, const ReaderView& view,
                        const HostAddresses& hostAddresses, Wording wording = Wording::Columns);

// The tool's text of a reason in the plan's terms: "--ip:" becomes "ip:",
// and the advice to give --force goes (needsForce says it).
std::string InColumnTerms(std::string text);

// The tool's text of a reason in a setup request's terms: each setting's
// option (--ip) becomes its key ('ip'), "give --force" becomes
// "set \"force\": true".
std::string InRequestKeyTerms(std::string text);

// ---- a plan ---------------------------------------------------------------------

// The columns a plan may have, in this order when written by the tool.
const std::vector<std::string>& PlanColumnNames();

// The most rows a plan may have.
constexpr std::size_t kMaxPlanRows = 65536;

// One row of a plan.
struct PlanRow {
    std::size_t line = 0;            // where its record starts in the file, from 1
    std::vector<std::string> cells;  // as given, one per heading
    std::optional<uint32_t> deviceId;
    std::string mac;                 // upper case, colon-separated; "" when not given
    std::string portType = "auto";   // lan, wlan or auto
    SetupRequest request;            // the settings of its non-empty cells

    // "reader 1002", "reader 02:00:00:00:03:EA", "reader 1002 (02:00:...)".
    std::string Describe() const;
};

// A plan as read from its CSV text.
struct Plan {
    std::vector<std::string> headings;  // as the file has them
    std::vector<PlanRow> rows;
    // "line 3: ..." for each fault of the file itself (its form, headings,
    // device ids, MAC addresses, port types); a plan with any sends nothing.
    std::vector<std::string> errors;
};

// Reads a plan: RFC 4180 CSV (CR LF or LF, a UTF-8 byte order mark allowed),
// a heading row of PlanColumnNames in any order and case, device-id or mac
// (or both) in every row; an empty cell leaves that setting as it is. The
// values of the settings are the review's to judge, not the file's.
Plan ParsePlan(std::string_view text);

// A row of a plan as reviewed against the view.
struct PlanRowReview {
    bool present = false;  // a reader of the view is the one meant (or more: refused)
    SetupReview setup;     // refused also holds what the plan as a whole refuses
    std::string missing;   // when not present: why, as "reader 1002 not found"

    // Missing, or the setup's verdict.
    SetupState Verdict(bool force) const noexcept;
};

// Reviews every row of a plan (one review per row, in order): the row's
// reader (a device id that two readers use needs the row's MAC), its setup
// as ReviewSetup has it, and the plan as a whole: two rows for one reader,
// two rows giving one address, and an address that another reader keeps
// (needs force) unless an earlier row of the plan moves that reader away.
std::vector<PlanRowReview> ReviewPlan(const Plan& plan, const ReaderView& view,
                                      const HostAddresses& hostAddresses);

// How one row ended.
struct RowOutcome {
    SetupState state = SetupState::Refused;
    std::string reason;  // empty for applied and unchanged
};

// The result file: the plan's columns as given, then status and reason; one
// row per plan row, every cell guarded against spreadsheet formulas, and made
// safe for a terminal when it goes to one.
std::string PlanResultCsv(const Plan& plan, const std::vector<RowOutcome>& outcomes,
                          bool terminal = false);

}  // namespace kalmo::host
