// Remote setup on the agent: a request is reviewed as kalmo setup reviews
// its command line (the same review, in the request's terms), sent by the
// interface the reader was seen on and verified as the tool verifies it, and
// answered once the reader shows the new settings, or its time is up, or the
// agent stops.
#include "setup_desk.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <vector>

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
    host::SetupReview review;
    if (std::string why = Refusal(id, *request, inventory, review); !why.empty()) {
        Answer(id, reply, "refused", why);
        return;
    }
    const host::ReaderEntry& entry = *inventory.Find(id);
    if (review.Unchanged()) {
        // Nothing to send: the reader shows every setting of the request already.
        host::Note("setup of reader " + std::to_string(id) + ": it shows these settings already; nothing sent");
        Answer(id, reply, "applied", "");
        return;
    }
    std::string mac = request->mac;
    std::transform(mac.begin(), mac.end(), mac.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    host::SetupJob job(host::TargetOf(entry, review, mac), verify_);
    job.Send();
    if (job.Done()) {
        Answer(id, reply, "failed", job.Last().reason);
        return;
    }
    host::Note("setup of reader " + std::to_string(id) + " sent by " + job.Target().Via());
    pending_.insert_or_assign(id, Pending{reply, std::move(job)});
}

std::string SetupDesk::Refusal(uint32_t id, const RemoteSetup& request, const Inventory& inventory,
                               host::SetupReview& review) const {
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
    // The values first, each on its own, as kalmo setup checks its options
    // (every fault at once, a request without settings too).
    const host::SetupRequest& r = request.request;
    std::vector<std::string> errors;
    if (!host::CheckSetupRequest(r, errors, request.force)) {
        return Join(errors);
    }
    // The host's own addresses matter only for a new address.
    review = host::ReviewSetup(*entry, request.portType, r, view,
                               r.ip ? host::CurrentHostAddresses() : host::HostAddresses{},
                               host::Wording::RequestKeys);
    if (!review.changes) {
        return Join(review.refused);  // the reader has no such port
    }
    const _KALMO_READER_ITEM reader = entry->Record();
    const char* portName = review.port == host::SetupPort::Lan ? "LAN" : "WLAN";
    const _KALMO_INTERFACE_BLOCK& block = review.port == host::SetupPort::Lan ? reader.lan : reader.wlan;
    if (!EqualNoCase(host::FieldText(block.macAddress), request.mac)) {
        return std::string("the ") + portName + " MAC address is not " + request.mac;
    }
    std::vector<std::string> problems = review.refused;
    if (!request.force && !review.Unchanged()) {
        problems.insert(problems.end(), review.needsForce.begin(), review.needsForce.end());
    }
    return Join(problems);
}

void SetupDesk::Finish(std::map<uint32_t, Pending>::iterator it, const Inventory* inventory) {
    const uint32_t id = it->first;
    const host::SetupJob& job = it->second.job;
    if (job.State() == host::SetupState::Applied) {
        if (job.NameUnconfirmed()) {
            host::Note("setup of reader " + std::to_string(id) + ": " + job.Last().reason);
        }
        // The topic first, so that whoever reads the answer finds the new settings.
        if (inventory != nullptr) {
            publish_(readerPrefix_ + std::to_string(id), inventory->ReaderPayload(id), true, {});
        }
        Answer(id, it->second.reply, "applied", "");
    } else {
        Answer(id, it->second.reply, std::string(host::SetupStateName(job.State())),
               InRequestTerms(job.Last().reason));
    }
    pending_.erase(it);
}

void SetupDesk::OnReader(uint32_t id, const Inventory& inventory) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    it->second.job.Check(inventory.View());
    if (it->second.job.Done()) Finish(it, &inventory);
}

void SetupDesk::CheckDeadlines(const Inventory& inventory) {
    const auto now = Clock::now();
    for (auto it = pending_.begin(); it != pending_.end();) {
        auto next = std::next(it);
        it->second.job.Check(inventory.View());
        it->second.job.Tick(now);
        if (it->second.job.Done()) Finish(it, &inventory);
        it = next;
    }
}

bool SetupDesk::NeedsFreshAnswers() const noexcept {
    return std::any_of(pending_.begin(), pending_.end(),
                       [](const auto& p) { return p.second.job.NeedsFreshAnswers(); });
}

void SetupDesk::Abandon(const std::string& why) {
    for (auto it = pending_.begin(); it != pending_.end();) {
        auto next = std::next(it);
        it->second.job.Abandon(why);
        Finish(it, nullptr);
        it = next;
    }
}

}  // namespace kalmo::agent
