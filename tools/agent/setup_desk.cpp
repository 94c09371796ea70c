// Remote setup on the agent: a request is checked as the tool checks its
// command line (the same rules, in the request's terms), sent by the
// interface the reader was seen on, and answered once the reader shows the
// new settings, or its time is up, or the agent stops.
#include "setup_desk.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "interfaces.h"
#include "output.h"
#include "reader_forms.h"
#include "setup_checks.h"
#include "text_safety.h"
#include "worker_fan_in.h"

namespace kalmo::agent {
namespace {

bool EqualNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

std::string Join(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : "; ") + InRequestTerms(p);
    return out;
}

int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void SetupDesk::Answer(uint32_t id, const ReplyTo& reply, const std::string& status,
                       const std::string& error) {
    // The error may quote what the request carried, which anyone allowed to
    // publish there chose; a text that is safe already stays as it is.
    const bool unsafe = host::InvalidUtf8At(error) || host::ControlCharacterAt(error);
    host::Note("setup of reader " + std::to_string(id) + ": " + status + (error.empty() ? "" : ": ") +
               (unsafe ? host::SafeText(error) : error));
    PublishExtras extras;
    extras.correlation = reply.correlation;
    extras.expirySeconds = 300;  // an answer nobody fetched in five minutes is nobody's
    const std::string result = SetupResult(reply.transaction, id, status, error);
    const std::string topic = readerPrefix_ + std::to_string(id) + "/set/result";
    publish_(topic, result, false, extras);
    if (!reply.responseTopic.empty() && reply.responseTopic != topic) {
        publish_(reply.responseTopic, result, false, extras);
    }
}

void SetupDesk::OnRequest(uint32_t id, const MqttEvent& e, const Inventory& inventory) {
    if (e.payload.empty()) {
        return;  // the clearing of a retained request
    }
    std::string error;
    ReplyTo reply{nullptr, e.responseTopic, e.correlation};
    auto request = ParseRemoteSetup(e.payload, error, reply.transaction);
    if (e.retained) {
        // A request kept by the broker may be any age; only a live one
        // counts. The subscription keeps the sender's retain flag, so a
        // retained request is told apart even when the agent listens
        // already; it is cleared, so that no reconnect meets it again.
        Answer(id, reply, "refused", "retained request ignored; send it without retain");
        publish_(e.topic, "", true, {});
        return;
    }
    if (!allowed_) {
        Answer(id, reply, "refused", "remote setup is off on this agent (started without --allow-setup)");
        return;
    }
    if (!request) {
        Answer(id, reply, "refused", error);
        return;
    }
    if (std::string stale = StaleReason(request->time, UnixNow()); !stale.empty()) {
        Answer(id, reply, "refused", stale);
        return;
    }
    if (!transactions_.Note(id, request->transaction)) {
        Answer(id, reply, "refused",
               "transaction " + request->transaction.dump() +
                   " came before; every request needs a transaction of its own");
        return;
    }
    host::SetupPort port = host::SetupPort::Lan;
    host::SetupChanges changes;
    _KALMO_READER_ITEM reader{};
    if (std::string why = Refusal(id, *request, inventory, reader, port, changes); !why.empty()) {
        Answer(id, reply, "refused", why);
        return;
    }
    _KALMO_READER_ITEM record = host::BuildSetupRecord(reader, port, changes);
    int32_t result = KALMO_Setup(static_cast<uint32_t>(port), &record);
    if (result != KALMO_OK) {
        Answer(id, reply, "failed", host::ErrorText(result) + " (" + std::to_string(result) + ")");
        return;
    }
    host::Note("setup of reader " + std::to_string(id) + " sent by " +
               host::FieldText(host::PortBlock(reader, port).interfaceAddress));
    pending_[id] = Pending{reply, port, changes, Clock::now() + verify_};
}

std::string SetupDesk::Refusal(uint32_t id, const RemoteSetup& request, const Inventory& inventory,
                               _KALMO_READER_ITEM& record, host::SetupPort& port,
                               host::SetupChanges& changes) const {
    const host::ReaderView& view = inventory.View();
    if (view.HasConflict(id)) {
        return "more than one reader answers with device id " + std::to_string(id);
    }
    if (pending_.count(id) != 0) {
        return "a setup of this reader is still being verified";
    }
    const host::ReaderEntry* entry = inventory.Find(id);
    if (entry == nullptr) {
        return "reader " + std::to_string(id) + " not found";
    }
    record = entry->Record();
    const _KALMO_READER_ITEM* reader = &record;
    std::vector<std::string> errors;
    auto checked = host::CheckSetupRequest(request.request, errors, request.force);
    if (!checked) {
        return Join(errors);
    }
    changes = *checked;
    if (request.portType == "auto") {
        port = host::HasPort(*reader, host::SetupPort::Lan) ? host::SetupPort::Lan
                                                            : host::SetupPort::Wlan;
    } else {
        port = request.portType == "lan" ? host::SetupPort::Lan : host::SetupPort::Wlan;
    }
    const char* portName = port == host::SetupPort::Lan ? "LAN" : "WLAN";
    if (!host::HasPort(*reader, port)) {
        return std::string("reader reports no ") + portName + " IPv4 settings";
    }
    const _KALMO_INTERFACE_BLOCK& block = port == host::SetupPort::Lan ? reader->lan : reader->wlan;
    if (!EqualNoCase(host::FieldText(block.macAddress), request.mac)) {
        return std::string("the ") + portName + " MAC address is not " + request.mac;
    }
    auto problems = host::CheckResultingSettings(*reader, port, changes);
    if (changes.ip) {
        // The host's own addresses and the other readers', as the tool checks them.
        std::vector<std::pair<std::string, std::string>> own;
        std::string error;
        if (auto all = host::ListIpv4Interfaces(error)) {
            for (const host::LocalInterface& item : *all) own.emplace_back(item.name, item.address);
        }
        for (const host::AddressClash& clash :
             host::FindAddressClashes(*changes.ip, id, host::FieldText(reader->lan.macAddress),
                                      view, own)) {
            if (clash.kind == host::AddressClash::Kind::HostAddress) {
                problems.push_back("'ip': " + *changes.ip + " is this host's own address (" +
                                   clash.interfaceName + ")");
            } else if (!request.force) {
                problems.push_back("'ip': " + *changes.ip + " is the address of reader " +
                                   std::to_string(clash.deviceId) + " (via " + clash.via +
                                   "); set \"force\": true if that reader is about to move");
            }
        }
    }
    return Join(problems);
}

void SetupDesk::OnReader(uint32_t id, const Inventory& inventory) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    const host::ReaderEntry* entry = inventory.Find(id);
    if (entry == nullptr) return;
    if (host::UnmetChanges(entry->Record(), it->second.port, it->second.changes).empty()) {
        // The topic first, so that whoever reads the answer finds the new settings.
        publish_(readerPrefix_ + std::to_string(id), inventory.ReaderPayload(id), true, {});
        Answer(id, it->second.reply, "applied", "");
        pending_.erase(it);
    }
}

void SetupDesk::CheckDeadlines(const Inventory& inventory) {
    auto now = Clock::now();
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (now < it->second.deadline) {
            ++it;
            continue;
        }
        const host::ReaderEntry* entry = inventory.Find(it->first);
        std::string why = "the reader did not answer again";
        if (entry != nullptr) {
            auto unmet = host::UnmetChanges(entry->Record(), it->second.port, it->second.changes);
            why = unmet.empty() ? "" : "the reader does not show the new settings: " + Join(unmet);
        }
        Answer(it->first, it->second.reply, why.empty() ? "applied" : "not-applied", why);
        it = pending_.erase(it);
    }
}

void SetupDesk::Abandon(const std::string& why) {
    for (const auto& [id, pending] : pending_) {
        Answer(id, pending.reply, "failed", why);
    }
    pending_.clear();
}

}  // namespace kalmo::agent
