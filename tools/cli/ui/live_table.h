// What the console's page is told about the readers: each reader (device id
// and local interface) as one JSON object, the conflicts among them, and the
// diffs between what the page was last told and what the view holds now,
// coalesced so that a burst of answers reaches the page as one message.
// Pure code, no sockets and no library calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "view.h"

namespace kalmo::cli::ui {

using Json = nlohmann::ordered_json;

// "1001@10.77.0.1": a reader's key in the page's terms.
std::string KeyText(const host::ReaderKey& key);

// The key of a text, nullopt when it is none.
std::optional<host::ReaderKey> ParseKeyText(std::string_view text);

// One reader: key, deviceId, via, then the tool's JSON of it (ReaderToJson)
// with its ports under their port-type names: readerType, lastSeen, lanMac,
// wlanMac, "lan-ipv4": {...}, "wlan-ipv4", "lan-ipv6", "wlan-ipv6".
Json ReaderJson(const host::ReaderEntry& entry);

// A local interface with workers, as the page lists it.
struct InterfaceInfo {
    std::string name;
    std::string address;
    std::string netmask;
};
Json InterfaceJson(const InterfaceInfo& item, const std::vector<uint32_t>& types);

// The conflicts in the view: a device id that readers on two networks use
// (ReaderView::Conflicts), two readers with one IPv4 address on one network,
// and a reader none of whose IPv4 addresses lies in the subnet of the
// interface it was heard on (interfaces: their netmasks by address).
Json FindConflicts(const host::ReaderView& view, const std::vector<InterfaceInfo>& interfaces);

// Whether a change of one reader (before: the entry as it was, now: as the
// view holds it) can change FindConflicts' answer: it can when one of its
// IPv4 addresses came, went or changed, or when its device id is shared.
bool ConflictsMayChange(const host::ReaderView& view, const host::ReaderEntry& before,
                        const host::ReaderEntry& now);

// The leaves of two JSON objects that differ, as dotted paths
// ("lan-ipv4.ipAddress"); a member present on one side only is one path.
std::vector<std::string> ChangedFields(const Json& before, const Json& after);

// Collects the changes of the readers between two messages to the page and
// makes one diff of them: a reader added and removed again in between is no
// news, one changed three times is one change of the fields that differ from
// what the page has, one changed back is none.
class DiffCoalescer {
public:
    // The reader as it is now.
    void Put(const std::string& key, Json reader);

    // The reader is gone, for this reason ("no answer", "interface down").
    void Remove(const std::string& key, std::string reason);

    // An interface came or went: {"op","interface","reason"}.
    void Interface(Json change);

    // Anything waiting to be told.
    bool Pending() const noexcept { return !pending_.empty() || !interfaces_.empty(); }

    // The diff of everything put since the last flush against what the page
    // was told, and that becomes what it was told; nullopt when nothing
    // changed for the page. conflicts (nullptr: not looked for again) and
    // status go in when they differ from the last ones sent.
    std::optional<Json> Flush(uint64_t seq, const Json* conflicts, const Json& status);

    // What the page was last told: every reader in key order.
    Json Readers() const;
    // The same as one line of JSON text (an array).
    std::string ReadersText() const;
    const Json& LastConflicts() const noexcept { return conflicts_; }
    const Json& LastStatus() const noexcept { return status_; }

    std::size_t Size() const noexcept { return told_.size(); }

private:
    struct Change {
        std::optional<Json> reader;  // none: removed
        std::string reason;
    };
    std::map<std::string, Json> told_;
    std::map<std::string, Change> pending_;
    std::vector<Json> interfaces_;
    Json conflicts_ = Json::array();
    Json status_ = Json::object();
};

}  // namespace kalmo::cli::ui
