// The C boundary: each exported function checks its arguments in a fixed order,
// then forwards to the one engine. Nothing thrown inside ever leaves here.
#include <cstdio>
#include <cstring>

#include "api/lifetime.h"
#include "api/result_codes.h"
#include "kalmo.h"
#include "platform/platform.h"

namespace {

using kalmo::api::Engine;

constexpr char kVersionText[] = "01.00.00";

bool IsPortType(uint32_t portType) noexcept {
    return portType == KALMO_PORT_LAN_IPV4 || portType == KALMO_PORT_WLAN_IPV4 ||
           portType == KALMO_PORT_LAN_IPV6 || portType == KALMO_PORT_WLAN_IPV6;
}

// Whether an interface text fits the interfaceAddress field of the block that
// its port type fills. A longer one could not be stored with the readers, and
// an empty field would tie them to no interface at all.
bool FitsInterfaceField(uint32_t portType, const char* interfaceAddress) noexcept {
    const size_t field = portType == KALMO_PORT_LAN_IPV4 || portType == KALMO_PORT_WLAN_IPV4
                             ? sizeof(_KALMO_IPV4_SETTINGS::interfaceAddress)
                             : sizeof(_KALMO_IPV6_SETTINGS::interfaceAddress);
    return strnlen(interfaceAddress, field) < field;
}

bool HasTextForm(const char* format) noexcept {
    return std::strncmp(format, "XML", 3) == 0 || std::strncmp(format, "CSV", 3) == 0;
}

// Runs an engine operation; the only exception it can raise is a lack of memory.
template <class Operation>
int32_t Guarded(Operation&& operation) noexcept {
    const kalmo::api::HostCall call;
    try {
        return operation();
    } catch (...) {
        return KALMO_ERR_NO_MEMORY;
    }
}

}  // namespace

extern "C" {

KALMO_API int32_t KALMO_CALL KALMO_Setup(uint32_t portType, const _KALMO_READER_ITEM* record) {
    if (portType == 0 || record == nullptr) return KALMO_ERR_NULL_POINTER;
    if (!IsPortType(portType)) return KALMO_ERR_OUT_OF_RANGE;
    return Guarded([&] { return Engine().SendSetup(portType, *record); });
}

KALMO_API int32_t KALMO_CALL KALMO_SetupWithString(uint32_t portType, const char* format,
                                                   const char* settingsText, int32_t /*reserved*/) {
    if (portType == 0 || format == nullptr || settingsText == nullptr) {
        return KALMO_ERR_NULL_POINTER;
    }
    if (!IsPortType(portType)) return KALMO_ERR_OUT_OF_RANGE;
    return HasTextForm(format) ? KALMO_ERR_UNSUPPORTED : KALMO_ERR_OUT_OF_RANGE;
}

KALMO_API int32_t KALMO_CALL KALMO_Discover(int32_t mode, uint32_t portType, int32_t reserved,
                                            const char* interfaceAddress,
                                            const _KALMO_DISCOVERY_CONTROL* control) {
    if (!IsPortType(portType)) return KALMO_ERR_OUT_OF_RANGE;
    if (interfaceAddress == nullptr) return KALMO_ERR_NULL_POINTER;
    if (!FitsInterfaceField(portType, interfaceAddress)) return KALMO_ERR_OUT_OF_RANGE;
    if ((portType == KALMO_PORT_LAN_IPV4 || portType == KALMO_PORT_WLAN_IPV4) &&
        kalmo::platform::ParseIpv4(interfaceAddress) == kalmo::platform::kIpv4None) {
        return KALMO_ERR_OUT_OF_RANGE;
    }
    return Guarded(
        [&] { return Engine().Discover(mode, portType, reserved, interfaceAddress, control); });
}

KALMO_API int32_t KALMO_CALL KALMO_GetReader(uint32_t deviceId, _KALMO_READER_ITEM* record) {
    return Guarded([&] { return Engine().GetReader(deviceId, record); });
}

KALMO_API int32_t KALMO_CALL KALMO_GetReaderAsString(uint32_t deviceId, const char* format,
                                                     char* buffer, uint32_t length) {
    return Guarded([&] { return Engine().GetReaderAsString(deviceId, format, buffer, length); });
}

KALMO_API int32_t KALMO_CALL KALMO_ClearReaderList(void) {
    return Guarded([] {
        // A callback is called in the middle of a merge or an aging pass,
        // which goes on with the entry it reported once the callback returns.
        if (Engine().InsideCallback()) return KALMO_ERR_UNSUPPORTED;
        Engine().ClearReaderList();
        return KALMO_OK;
    });
}

KALMO_API const char* KALMO_CALL KALMO_GetDLLVersion(void) { return kVersionText; }

KALMO_API int32_t KALMO_CALL KALMO_GetErrorText(int32_t code, char* buffer) {
    if (buffer == nullptr) return KALMO_ERR_NULL_POINTER;
    const char* text = kalmo::ResultText(code);
    if (text != nullptr) {
        std::memcpy(buffer, text, std::strlen(text) + 1);
        return KALMO_OK;
    }
    std::snprintf(buffer, KALMO_ERROR_TEXT_SIZE, "KALMO: unknown error code: %d", code);
    return KALMO_ERR_UNKNOWN_CODE;
}

}  // extern "C"
