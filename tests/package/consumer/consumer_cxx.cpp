// The same header from C++: C linkage, the records usable as plain structures.
#include <cstring>

#include <kalmo.h>

extern "C" int kalmo_consumer_cxx_check(void) {
    char text[KALMO_ERROR_TEXT_SIZE];
    _KALMO_DISCOVERY_CONTROL control{};
    control.callbackMode = KALMO_CALLBACK_RECORD;
    // A null interface address is refused before a worker is looked for.
    if (KALMO_Discover(KALMO_DISCOVER_START_WORKER, KALMO_PORT_LAN_IPV4, 0, nullptr, &control) !=
        KALMO_ERR_NULL_POINTER) {
        return 1;
    }
    if (KALMO_GetErrorText(KALMO_ERR_NULL_POINTER, text) != KALMO_OK ||
        std::strcmp(text, "KALMO: pointer is NULL") != 0) {
        return 1;
    }
    return 0;
}
