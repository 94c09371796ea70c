// Helpers shared by the in-process tests of the reader store: fresh records as
// the decode step leaves them, a recorder for discovery callbacks, and event
// targets aimed at it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/worker_record.h"
#include "kalmo.h"
#include "platform/platform.h"
#include "protocol/telegram_codec.h"
#include "render/text_forms.h"

namespace kalmo::testing {

// The engine's clocks, standing still until the test moves them: Pass lets
// time go by on both, StepWall sets the host's wall clock alone, as an
// administrator or a time service does. In force while the object lives.
class SteppedClock : public platform::ClockSource {
public:
    SteppedClock() { platform::SetClockSource(this); }
    ~SteppedClock() { platform::SetClockSource(nullptr); }
    SteppedClock(const SteppedClock&) = delete;
    SteppedClock& operator=(const SteppedClock&) = delete;

    int64_t WallClockSeconds() noexcept override { return wallMs_.load() / 1000; }
    int64_t MonotonicMilliseconds() noexcept override { return monotonicMs_.load(); }

    int64_t MonotonicSeconds() const { return monotonicMs_.load() / 1000; }
    void Pass(int64_t milliseconds) {
        wallMs_ += milliseconds;
        monotonicMs_ += milliseconds;
    }
    void StepWall(int64_t seconds) { wallMs_ += seconds * 1000; }

private:
    std::atomic<int64_t> wallMs_{1767225600000};   // 2026-01-01 00:00:00 UTC
    std::atomic<int64_t> monotonicMs_{86400000};  // a day after boot
};

// Copies text into a record field, cut to fit, the rest of the field zero.
template <size_t N>
void SetText(char (&field)[N], const char* text) {
    std::memset(field, 0, N);
    std::memcpy(field, text, std::min(std::strlen(text), N - 1));
}

// The MAC text a reader reports for one of its ports, fixed by id and port.
inline void ReaderMac(char (&field)[18], uint32_t deviceId, bool wlan) {
    std::snprintf(field, sizeof field, "02:%02X:%02X:%02X:%02X:%02X", wlan ? 0x57u : 0x4Cu,
                  (deviceId >> 24) & 0xFFu, (deviceId >> 16) & 0xFFu, (deviceId >> 8) & 0xFFu,
                  deviceId & 0xFFu);
}

// A fresh record of one answer about port type portType, heard through the
// local interface interfaceAddress: zero but for the id, the reader type, one
// interface block and one sub-block.
inline _KALMO_READER_ITEM FreshReader(uint32_t deviceId, uint32_t portType = KALMO_PORT_LAN_IPV4,
                                      const char* interfaceAddress = "192.168.10.1") {
    _KALMO_READER_ITEM record;
    std::memset(&record, 0, sizeof record);
    record.deviceId = deviceId;
    record.readerType = 0x012A;
    const protocol::PortTypeInfo* info = protocol::FindPortType(portType);
    if (info == nullptr) return record;
    (info->wlan ? record.hasWlan : record.hasLan) = 1;
    _KALMO_INTERFACE_BLOCK& block = protocol::BlockOf(record, *info);
    ReaderMac(block.macAddress, deviceId, info->wlan);
    char text[64];
    if (info->ipv6) {
        block.hasIpv6 = 1;
        _KALMO_IPV6_SETTINGS& v6 = block.ipv6;
        v6.fieldMask = 0x003F;
        v6.state = KALMO_STATE_ENABLED;
        std::snprintf(text, sizeof text, "FE80:0000:0000:0000:0000:00FF:FE%02X:%04X",
                      info->wlan ? 0x57u : 0x4Cu, deviceId & 0xFFFFu);
        SetText(v6.ipAddress, text);
        SetText(v6.subnetMask, "FFFF:FFFF:FFFF:FFFF:0000:0000:0000:0000");
        SetText(v6.gatewayAddress, "FE80:0000:0000:0000:0000:0000:0000:0001");
        SetText(v6.interfaceAddress, interfaceAddress);
        v6.portNumber = 10001;
    } else {
        block.hasIpv4 = 1;
        _KALMO_IPV4_SETTINGS& v4 = block.ipv4;
        v4.fieldMask = 0x01FF;
        v4.state = KALMO_STATE_ENABLED;
        std::snprintf(text, sizeof text, "192.168.%u.%u", info->wlan ? 20u : 10u,
                      deviceId % 250u + 2u);
        SetText(v4.ipAddress, text);
        SetText(v4.subnetMask, "255.255.255.0");
        SetText(v4.gatewayAddress, "192.168.10.254");
        SetText(v4.interfaceAddress, interfaceAddress);
        std::snprintf(text, sizeof text, "Reader %u", static_cast<unsigned>(deviceId));
        SetText(v4.text1, text);
        SetText(v4.text2, "Hall 2");
        v4.portNumber = 10001;
    }
    return record;
}

// The port number of the first filled sub-block, LAN before WLAN, IPv4 before
// IPv6; nullptr for a record without any.
inline uint32_t* FirstPortNumber(_KALMO_READER_ITEM& record) {
    for (_KALMO_INTERFACE_BLOCK* block : {&record.lan, &record.wlan}) {
        const bool has = block == &record.lan ? record.hasLan != 0 : record.hasWlan != 0;
        if (!has) continue;
        if (block->hasIpv4 != 0) return &block->ipv4.portNumber;
        if (block->hasIpv6 != 0) return &block->ipv6.portNumber;
    }
    return nullptr;
}

inline bool SameBytes(const _KALMO_READER_ITEM& a, const _KALMO_READER_ITEM& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Equality of everything but lastSeen.
inline bool SameButLastSeen(_KALMO_READER_ITEM a, _KALMO_READER_ITEM b) {
    a.lastSeen = 0;
    b.lastSeen = 0;
    return SameBytes(a, b);
}

inline std::string Xml(const _KALMO_READER_ITEM& record) {
    std::string text;
    render::RenderReaderXml(record, text);
    return text;
}

inline std::string Csv(const _KALMO_READER_ITEM& record) {
    std::string text;
    render::RenderReaderCsv(record, text);
    return text;
}

// One callback as the host saw it.
struct SeenEvent {
    int32_t event = 0;
    uint32_t portType = 0;
    const void* data = nullptr;   // the pointer itself, valid only during the call
    _KALMO_READER_ITEM record{};  // record mode: the bytes it pointed to
    std::string text;             // text mode: the text it pointed to
};

// Collects the callbacks of the event targets aimed at it. onEvent, when set,
// runs inside the callback, with the reader-list lock held by the caller.
struct Recorder {
    int32_t callbackMode = KALMO_CALLBACK_RECORD;
    std::vector<SeenEvent> seen;
    std::function<void(int32_t event, void* data)> onEvent;

    static void Callback(uintptr_t userData, int32_t event, uint32_t portType, void* data) {
        auto* self = reinterpret_cast<Recorder*>(userData);
        SeenEvent entry;
        entry.event = event;
        entry.portType = portType;
        entry.data = data;
        if (self->callbackMode == KALMO_CALLBACK_RECORD) {
            std::memcpy(&entry.record, data, sizeof entry.record);
        } else {
            entry.text = static_cast<const char*>(data);
        }
        self->seen.push_back(entry);
        if (self->onEvent) self->onEvent(event, data);
    }
};

// Points target's control record at recorder, in recorder's mode, with the
// format text copied into the 16-byte field as far as it goes (no terminator
// needed).
inline void Aim(EventTarget& target, Recorder& recorder, uint32_t portType,
                const char* textFormat = "XML") {
    target.running = 1;
    target.portType = portType;
    std::memset(&target.control, 0, sizeof target.control);
    target.control.callbackMode = recorder.callbackMode;
    std::memcpy(target.control.textFormat, textFormat,
                std::min(std::strlen(textFormat), sizeof target.control.textFormat));
    target.control.userData = reinterpret_cast<uintptr_t>(&recorder);
    target.control.callback = &Recorder::Callback;
}

// The stored copy of reader deviceId, all zero when it is not listed (or is
// reader 0, which the walk never copies out).
inline _KALMO_READER_ITEM Stored(KalmoDiscovery& engine, uint32_t deviceId) {
    _KALMO_READER_ITEM copy;
    std::memset(&copy, 0, sizeof copy);
    if (deviceId != 0) engine.GetReader(deviceId, &copy);
    return copy;
}

// Sets the lastSeen of a listed reader to when, leaving the rest of its stored
// record (and the time it ages by) as it was. The one way into a stored record
// is the one that event 3 hands to a callback: merge the reader with its port
// changed, then as it was, and set lastSeen in both callbacks.
inline void Backdate(KalmoDiscovery& engine, uint32_t deviceId, int64_t when) {
    _KALMO_READER_ITEM asStored = Stored(engine, deviceId);
    Recorder recorder;
    recorder.onEvent = [when](int32_t event, void* data) {
        if (event == KALMO_EVENT_CHANGED) static_cast<_KALMO_READER_ITEM*>(data)->lastSeen = when;
    };
    EventTarget target;
    Aim(target, recorder, KALMO_PORT_LAN_IPV4);
    _KALMO_READER_ITEM altered = asStored;
    if (uint32_t* port = FirstPortNumber(altered)) *port += 1;
    engine.MergeReader(&target, altered);
    engine.MergeReader(&target, asStored);
}

}  // namespace kalmo::testing
