// Remote setup on the agent: a request is checked as the tool checks its
// command line, sent by the interface the reader was seen on, and answered
// once the reader shows the new settings, or its time is up.
#include "setup_desk.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

#include "reader_forms.h"
#include "remote_setup.h"
#include "text_safety.h"
#include "worker_fan_in.h"

namespace kalmo::agent {
namespace {

bool EqualNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

std::string Join(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : "; ") + p;
    return out;
}

}  // namespace

void SetupDesk::Answer(uint32_t id, const nlohmann::json& transaction, const std::string& status,
            const std::string& error) {
    // The error may quote what the request carried, which anyone allowed
    // to publish there chose; a text that is safe already stays as it is.
    const bool unsafe = host::InvalidUtf8At(error) || host::ControlCharacterAt(error);
    std::fprintf(stderr, "kalmo-agent: setup of reader %u: %s%s%s\n", id, status.c_str(),
                 error.empty() ? "" : ": ", (unsafe ? host::SafeText(error) : error).c_str());
    publish_(readerPrefix_ + std::to_string(id) + "/set/result",
             SetupResult(transaction, id, status, error), false);
}

void SetupDesk::OnRequest(uint32_t id, const MqttEvent& e, const Inventory& inventory,
                          const host::ReaderView& view) {
    if (e.payload.empty()) {
        return;  // the clearing of a retained request
    }
    std::string error;
    nlohmann::json transaction;
    auto request = ParseRemoteSetup(e.payload, error, transaction);
    if (e.retained) {
        // A request kept by the broker may be any age; only a live one counts.
        Answer(id, transaction, "refused", "retained request ignored; send it without retain");
        return;
    }
    if (!allowed_) {
        Answer(id, transaction, "refused", "remote setup is off on this agent (--allow-setup)");
        return;
    }
    if (!request) {
        Answer(id, transaction, "refused", error);
        return;
    }
    if (view.HasConflict(id)) {
        Answer(id, transaction, "refused",
               "more than one reader answers with device id " + std::to_string(id));
        return;
    }
    if (pending_.count(id) != 0) {
        Answer(id, transaction, "refused", "a setup of this reader is still being verified");
        return;
    }
    const _KALMO_READER_ITEM* reader = inventory.Find(id);
    if (reader == nullptr) {
        Answer(id, transaction, "refused", "reader " + std::to_string(id) + " not found");
        return;
    }
    std::vector<std::string> errors;
    auto changes = host::CheckSetupRequest(request->request, errors);
    if (changes && !changes->Any()) {
        errors.push_back("the request changes no setting");
    }
    if (!errors.empty() || !changes) {
        Answer(id, transaction, "refused", Join(errors));
        return;
    }
    host::SetupPort port;
    if (request->portType == "auto") {
        port = host::HasPort(*reader, host::SetupPort::Lan) ? host::SetupPort::Lan
                                                          : host::SetupPort::Wlan;
    } else {
        port = request->portType == "lan" ? host::SetupPort::Lan : host::SetupPort::Wlan;
    }
    const char* portName = port == host::SetupPort::Lan ? "LAN" : "WLAN";
    if (!host::HasPort(*reader, port)) {
        Answer(id, transaction, "refused",
               std::string("reader reports no ") + portName + " IPv4 settings");
        return;
    }
    const _KALMO_INTERFACE_BLOCK& block = port == host::SetupPort::Lan ? reader->lan : reader->wlan;
    std::string mac = host::FieldText(block.macAddress);
    if (!EqualNoCase(mac, request->mac)) {
        Answer(id, transaction, "refused",
               std::string("the ") + portName + " MAC address is not " + request->mac);
        return;
    }
    auto problems = host::CheckResultingSettings(*reader, port, *changes);
    if (!problems.empty()) {
        Answer(id, transaction, "refused", Join(problems));
        return;
    }
    _KALMO_READER_ITEM record = host::BuildSetupRecord(*reader, port, *changes);
    int32_t result = KALMO_Setup(static_cast<uint32_t>(port), &record);
    if (result != KALMO_OK) {
        Answer(id, transaction, "failed",
               host::ErrorText(result) + " (" + std::to_string(result) + ")");
        return;
    }
    std::fprintf(stderr, "kalmo-agent: setup of reader %u sent by %s\n", id,
                 host::FieldText(host::PortBlock(*reader, port).interfaceAddress).c_str());
    pending_[id] = Pending{transaction, port, *changes, Clock::now() + verify_};
}

void SetupDesk::OnReader(const _KALMO_READER_ITEM& reader, const Inventory& inventory) {
    auto it = pending_.find(reader.deviceId);
    if (it == pending_.end()) return;
    if (host::UnmetChanges(reader, it->second.port, it->second.changes).empty()) {
        // The topic first, so that whoever reads the answer finds the new settings.
        publish_(readerPrefix_ + std::to_string(reader.deviceId),
                 inventory.ReaderPayload(reader.deviceId), true);
        Answer(reader.deviceId, it->second.transaction, "applied", "");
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
        const _KALMO_READER_ITEM* reader = inventory.Find(it->first);
        std::string why = "the reader did not answer again";
        if (reader != nullptr) {
            auto unmet = host::UnmetChanges(*reader, it->second.port, it->second.changes);
            why = unmet.empty() ? "" : "the reader does not show the new settings: " + Join(unmet);
        }
        Answer(it->first, it->second.transaction, why.empty() ? "applied" : "not-applied", why);
        it = pending_.erase(it);
    }
}

}  // namespace kalmo::agent
