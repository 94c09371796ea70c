/*
 * kalmo: discovery and network setup of readers on the host's local networks.
 *
 * The contract of this header is frozen: result codes are never renumbered or
 * reused, and the layouts of _KALMO_READER_ITEM and _KALMO_DISCOVERY_CONTROL are
 * external formats shared byte for byte with host programs. The assertions at
 * the end of this file guard them on every build, 32-bit and 64-bit.
 *
 * Every function but KALMO_GetDLLVersion returns a signed 32-bit result: 0 on
 * success, a count or a device id where the function says so, or one of the
 * negative KALMO_ERR_* codes. Device ids travel as their 32 bits, so ids from
 * 2147483648 up come back as negative numbers; pass them back unchanged.
 */
#ifndef KALMO_H
#define KALMO_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(KALMO_BUILDING_LIBRARY)
#    define KALMO_API /* the library's .def file names the exports */
#  else
#    define KALMO_API __declspec(dllimport)
#  endif
#else
#  define KALMO_API __attribute__((visibility("default")))
#endif

/*
 * Calling convention of the eight functions and of the discovery callback:
 * __stdcall on 32-bit Windows, the convention that Windows host languages assume
 * when they declare a DLL function themselves (the DLL exports the plain names,
 * without _ or @N); empty on 64-bit Windows and elsewhere. A callback of the
 * host is declared with it too: void KALMO_CALL OnEvent(...).
 */
#if defined(_WIN32) && !defined(_WIN64)
#  define KALMO_CALL __stdcall
#else
#  define KALMO_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. -1 and -1408 have no text of their own. */
#define KALMO_OK                        0
#define KALMO_ERR_SOCKET            (-1400) /* the UDP socket cannot be created */
#define KALMO_ERR_EMPTY_LIST        (-1401) /* defined only */
#define KALMO_ERR_NULL_POINTER      (-1402) /* a pointer the call needs is null; setup with port type 0 */
#define KALMO_ERR_NO_MEMORY         (-1403)
#define KALMO_ERR_NO_READER_FOUND   (-1405) /* defined only */
#define KALMO_ERR_READER_NOT_FOUND  (-1406) /* an answer conflicts with the stored reader */
#define KALMO_ERR_UNSUPPORTED       (-1407) /* setup from a text form; a call a callback cannot make */
#define KALMO_ERR_PORT_UNSUPPORTED  (-1450) /* the record lacks the block the port type needs */
#define KALMO_ERR_OUT_OF_RANGE      (-1451)
#define KALMO_ERR_UNKNOWN_CODE      (-1454)
#define KALMO_ERR_WORKER_RUNNING    (-1480)
#define KALMO_ERR_WORKER_START      (-1481)
#define KALMO_ERR_WORKER_NOT_RUNNING (-1482) /* defined only */
#define KALMO_ERR_WORKER_CANCEL     (-1485) /* defined only */
#define KALMO_NOT_IN_LIST             (-1)  /* query: empty list, or the device id is not listed */
#define KALMO_ERR_BUFFER_TOO_SMALL  (-1408) /* query: the text and its zero do not fit */

/* KALMO_GetErrorText writes at most this many bytes, the terminating zero included. */
#define KALMO_ERROR_TEXT_SIZE 48

/* Port types: exactly one bit. */
#define KALMO_PORT_LAN_IPV4  1u
#define KALMO_PORT_WLAN_IPV4 2u
#define KALMO_PORT_LAN_IPV6  4u
#define KALMO_PORT_WLAN_IPV6 8u

/* Modes of KALMO_Discover. */
#define KALMO_DISCOVER_ONCE         1 /* blocking one-shot discovery, three to four seconds */
#define KALMO_DISCOVER_START_WORKER 2 /* start the background worker of (interface, port type) */
#define KALMO_DISCOVER_STOP_WORKER  3 /* stop it and remove its readers from the list */

/* Events handed to a discovery callback. */
#define KALMO_EVENT_NEW     1 /* a reader was added to the list */
#define KALMO_EVENT_REMOVED 2 /* a worker's aging pass removed a reader */
#define KALMO_EVENT_CHANGED 3 /* a listed reader changed */

/* callbackMode of the discovery control record; any other value: no callback. */
#define KALMO_CALLBACK_RECORD 1 /* data points to a _KALMO_READER_ITEM */
#define KALMO_CALLBACK_TEXT   2 /* data points to NUL-terminated XML or CSV text */

/* Bits of fieldMask: which fields an answer carries, or a setup telegram sends. */
#define KALMO_FIELD_DEVICE_ID   0x0001u
#define KALMO_FIELD_MAC_ADDRESS 0x0002u
#define KALMO_FIELD_IP_ADDRESS  0x0004u
#define KALMO_FIELD_SUBNET_MASK 0x0008u
#define KALMO_FIELD_GATEWAY     0x0010u
#define KALMO_FIELD_PORT_NUMBER 0x0020u
#define KALMO_FIELD_TEXT1       0x0040u
#define KALMO_FIELD_TEXT2       0x0080u
#define KALMO_FIELD_READER_TYPE_EXT 0x0100u

/* Bits of state. */
#define KALMO_STATE_ENABLED 0x02u
#define KALMO_STATE_DHCP    0x80u

/*
 * The reader record, 2608 bytes, the same on every build. Integers are in the
 * host's byte order; flags are 0 or 1 as the library writes them (any non-zero
 * value reads as set); texts end with a NUL inside their field.
 *
 * readerType: IPv4 answers carry the whole type (bits 8-15 in their reader-type
 * extension), IPv6 answers bits 0-7 only. A reader heard through both kinds
 * keeps the whole type of its IPv4 answers; where one side of a merge came from
 * IPv6 answers only, just bits 0-7 must agree. A reader heard only through
 * IPv6 answers shows bits 0-7 of its type.
 */
typedef struct _KALMO_IPV4_SETTINGS {
    uint32_t fieldMask;            /* 0   */
    uint8_t  state;                /* 4   */
    char     ipAddress[16];        /* 5   dotted decimal */
    char     subnetMask[16];       /* 21  */
    char     gatewayAddress[16];   /* 37  */
    char     interfaceAddress[16]; /* 53  local interface the reader was seen on */
    char     text1[256];           /* 69  */
    char     text2[256];           /* 325 */
    uint8_t  reserved[3];          /* 581 */
    uint32_t portNumber;           /* 584 */
} _KALMO_IPV4_SETTINGS;            /* 588 */

typedef struct _KALMO_IPV6_SETTINGS {
    uint32_t fieldMask;            /* 0   */
    uint8_t  state;                /* 4   */
    char     ipAddress[40];        /* 5   eight groups of four hex digits */
    char     subnetMask[40];       /* 45  */
    char     gatewayAddress[40];   /* 85  */
    char     interfaceAddress[40]; /* 125 */
    char     text1[256];           /* 165 never filled */
    char     text2[256];           /* 421 never filled */
    uint8_t  reserved[3];          /* 677 */
    uint32_t portNumber;           /* 680 */
} _KALMO_IPV6_SETTINGS;            /* 684 */

typedef struct _KALMO_INTERFACE_BLOCK {
    uint8_t              hasIpv4;        /* 0  */
    uint8_t              hasIpv6;        /* 1  */
    char                 macAddress[18]; /* 2  six colon-separated hex pairs */
    _KALMO_IPV4_SETTINGS ipv4;           /* 20 */
    _KALMO_IPV6_SETTINGS ipv6;           /* 608 */
} _KALMO_INTERFACE_BLOCK;                /* 1292 */

typedef struct _KALMO_READER_ITEM {
    uint8_t                hasLan;      /* 0    */
    uint8_t                hasWlan;     /* 1    */
    uint8_t                reserved1[2];/* 2    */
    uint32_t               readerType;  /* 4    */
    uint32_t               deviceId;    /* 8    */
    _KALMO_INTERFACE_BLOCK lan;         /* 12   */
    _KALMO_INTERFACE_BLOCK wlan;        /* 1304 */
    uint8_t                reserved2[4];/* 2596 */
    int64_t                lastSeen;    /* 2600 seconds since 1970 UTC */
} _KALMO_READER_ITEM;                   /* 2608 */

/*
 * Discovery callback, run on the worker's thread while it holds the reader-list
 * lock. It may call KALMO_GetReader, KALMO_GetReaderAsString, KALMO_GetErrorText
 * and KALMO_GetDLLVersion. KALMO_Discover (any mode) and KALMO_ClearReaderList
 * return KALMO_ERR_UNSUPPORTED there and do nothing: the one-shot discovery and
 * the clear would free readers that the merge or aging pass under way still
 * uses, and starting or stopping a worker would wait for a lock or a thread
 * that waits for this callback. Other threads of the host make those calls.
 * data is valid only until the callback returns.
 *
 * Ending the process: a callback may call exit(); the process then ends at once
 * with that status, and no further callback starts. A worker can call back
 * while the process ends, after a C++ host's static objects are gone (they are
 * destroyed before the library's end stops the workers): stop the workers
 * (mode 3) before returning from main or calling exit() elsewhere.
 */
typedef void (KALMO_CALL *KALMO_DISCOVERY_CALLBACK)(uintptr_t userData, int32_t event,
                                                    uint32_t portType, void *data);

/*
 * Discovery control record for KALMO_Discover mode 2; the worker keeps a copy.
 * 36 bytes on 32-bit builds; on 64-bit builds userData and callback are
 * pointer-wide and naturally aligned (48 bytes on x86-64).
 */
typedef struct _KALMO_DISCOVERY_CONTROL {
    int32_t                  callbackMode;   /* KALMO_CALLBACK_RECORD or _TEXT */
    char                     textFormat[16]; /* "XML" or "CSV": three characters compared */
    uintptr_t                userData;       /* first argument of every callback */
    uint32_t                 cycleTime;      /* ms pause between discovery passes */
    uint32_t                 timeout;        /* ms age limit; whole seconds count */
    KALMO_DISCOVERY_CALLBACK callback;       /* or NULL for none */
} _KALMO_DISCOVERY_CONTROL;

/* Sends a reader new IPv4 settings from an edited record; port types 1 and 2.
 * The telegram leaves by the interface named in interfaceAddress of the block
 * being set up (lan.ipv4 for port type 1, wlan.ipv4 for 2), the one that port
 * was heard through; an empty text leaves the choice to the system. */
KALMO_API int32_t KALMO_CALL KALMO_Setup(uint32_t portType, const _KALMO_READER_ITEM *record);

/* Setup from a text form: not supported (-1407 for "XML" and "CSV"). */
KALMO_API int32_t KALMO_CALL KALMO_SetupWithString(uint32_t portType, const char *format,
                                                   const char *settingsText, int32_t reserved);

/* Mode 1: one-shot discovery, returns the count of accepted answers.
 * Mode 2: start a worker with control. Mode 3: stop it and purge its readers.
 *
 * Checks, in this order: portType not 1, 2, 4 or 8 (-1451); interfaceAddress
 * null (-1402); interfaceAddress longer than the record's interfaceAddress
 * field of that port type holds, 15 characters for port types 1 and 2, 39 for
 * 4 and 8 (-1451); for port types 1 and 2 not an IPv4 address text (-1451);
 * then the mode (-1451), for mode 2 control null (-1402), and inside a
 * discovery callback -1407 (KALMO_ERR_UNSUPPORTED) in every mode.
 *
 * Answers: the one-shot discovery and the workers alike take IPv4 answers of
 * 30 to 544 bytes (the fixed part, up to both texts of 255 characters and the
 * reader-type extension) and IPv6 answers of exactly 66 bytes.
 *
 * Mode 3 for a pair that was never started removes its readers and returns
 * 0; it keeps no record of the pair.
 *
 * Workers share one reader list. Mode 1 empties it before it sends, also of
 * the readers that running workers found, and raises no removed event for
 * them: the workers report those readers as new (event 1) again once they
 * answer. Mode 3 likewise removes the whole reader, without events, when
 * another running worker also tracks it (another block of the reader is that
 * worker's, or the reader is heard through two interfaces): that worker
 * reports it as new again.
 *
 * A worker's aging and the removal of mode 3 take only readers that hold the
 * block of that port type (LAN or WLAN, IPv4 or IPv6) filled through exactly
 * that interface text; readers without that block stay, whatever the text,
 * the empty one included. */
KALMO_API int32_t KALMO_CALL KALMO_Discover(int32_t mode, uint32_t portType, int32_t reserved,
                                            const char *interfaceAddress,
                                            const _KALMO_DISCOVERY_CONTROL *control);

/* Walks the list: id 0 gives the first id; id X copies reader X and gives the
 * next id, 0 after the last, -1 when X is not listed.
 * Two device ids do not survive the walk. A reader of device id 0 (its answers
 * carry none) cannot be walked to or copied out: id 0 only asks for the first
 * id, and as the first id 0 reads as the end of the list, so a list holding
 * reader 0 walks as if empty. A reader of device id 4294967295 is named as -1,
 * which reads as not listed, so the walk stops before it. Other ids from
 * 2147483648 up read as negative numbers and are passed back unchanged. */
KALMO_API int32_t KALMO_CALL KALMO_GetReader(uint32_t deviceId, _KALMO_READER_ITEM *record);

/* Walks like KALMO_GetReader, writing the reader as "XML" or "CSV" text into
 * buffer of length bytes; -1408 when the text and its zero do not fit.
 * The text's time is lastSeen in the local time zone that the process has at
 * the moment of rendering: a zone changed while the host runs (on POSIX, the
 * TZ variable) shows in the next text, here and in text-mode callbacks. */
KALMO_API int32_t KALMO_CALL KALMO_GetReaderAsString(uint32_t deviceId, const char *format,
                                                     char *buffer, uint32_t length);

/* Empties the reader list; 0. Inside a discovery callback -1407
 * (KALMO_ERR_UNSUPPORTED), and the list stays as it is. */
KALMO_API int32_t KALMO_CALL KALMO_ClearReaderList(void);

/* "01.00.00"; the pointer stays valid while the library is loaded. */
KALMO_API const char *KALMO_CALL KALMO_GetDLLVersion(void);

/* Writes the text of code into buffer. There is no length argument: buffer
 * must hold KALMO_ERROR_TEXT_SIZE (48) bytes, room for the longest text and
 * its zero. */
KALMO_API int32_t KALMO_CALL KALMO_GetErrorText(int32_t code, char *buffer);

#ifdef __cplusplus
} /* extern "C" */
#endif

#ifdef __cplusplus
#  define KALMO_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#  define KALMO_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

KALMO_STATIC_ASSERT(sizeof(_KALMO_IPV4_SETTINGS) == 588, "IPv4 block is 588 bytes");
KALMO_STATIC_ASSERT(offsetof(_KALMO_IPV4_SETTINGS, text1) == 69, "IPv4 text1 at 69");
KALMO_STATIC_ASSERT(offsetof(_KALMO_IPV4_SETTINGS, portNumber) == 584, "IPv4 portNumber at 584");
KALMO_STATIC_ASSERT(sizeof(_KALMO_IPV6_SETTINGS) == 684, "IPv6 block is 684 bytes");
KALMO_STATIC_ASSERT(offsetof(_KALMO_IPV6_SETTINGS, interfaceAddress) == 125, "IPv6 interface at 125");
KALMO_STATIC_ASSERT(offsetof(_KALMO_IPV6_SETTINGS, portNumber) == 680, "IPv6 portNumber at 680");
KALMO_STATIC_ASSERT(sizeof(_KALMO_INTERFACE_BLOCK) == 1292, "interface block is 1292 bytes");
KALMO_STATIC_ASSERT(offsetof(_KALMO_INTERFACE_BLOCK, ipv4) == 20, "ipv4 at 20");
KALMO_STATIC_ASSERT(offsetof(_KALMO_INTERFACE_BLOCK, ipv6) == 608, "ipv6 at 608");
KALMO_STATIC_ASSERT(sizeof(_KALMO_READER_ITEM) == 2608, "reader record is 2608 bytes");
KALMO_STATIC_ASSERT(offsetof(_KALMO_READER_ITEM, readerType) == 4, "readerType at 4");
KALMO_STATIC_ASSERT(offsetof(_KALMO_READER_ITEM, deviceId) == 8, "deviceId at 8");
KALMO_STATIC_ASSERT(offsetof(_KALMO_READER_ITEM, lan) == 12, "lan at 12");
KALMO_STATIC_ASSERT(offsetof(_KALMO_READER_ITEM, wlan) == 1304, "wlan at 1304");
KALMO_STATIC_ASSERT(offsetof(_KALMO_READER_ITEM, wlan.ipv6.portNumber) == 2592,
                    "WLAN IPv6 portNumber at 2592");
KALMO_STATIC_ASSERT(offsetof(_KALMO_READER_ITEM, lastSeen) == 2600, "lastSeen at 2600");

KALMO_STATIC_ASSERT(offsetof(_KALMO_DISCOVERY_CONTROL, textFormat) == 4, "textFormat at 4");
#if UINTPTR_MAX == 0xFFFFFFFFu
KALMO_STATIC_ASSERT(sizeof(_KALMO_DISCOVERY_CONTROL) == 36, "control record is 36 bytes");
KALMO_STATIC_ASSERT(offsetof(_KALMO_DISCOVERY_CONTROL, userData) == 20, "userData at 20");
KALMO_STATIC_ASSERT(offsetof(_KALMO_DISCOVERY_CONTROL, cycleTime) == 24, "cycleTime at 24");
KALMO_STATIC_ASSERT(offsetof(_KALMO_DISCOVERY_CONTROL, timeout) == 28, "timeout at 28");
KALMO_STATIC_ASSERT(offsetof(_KALMO_DISCOVERY_CONTROL, callback) == 32, "callback at 32");
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
KALMO_STATIC_ASSERT(sizeof(_KALMO_DISCOVERY_CONTROL) == 48, "control record is 48 bytes");
KALMO_STATIC_ASSERT(offsetof(_KALMO_DISCOVERY_CONTROL, userData) == 24, "userData at 24");
KALMO_STATIC_ASSERT(offsetof(_KALMO_DISCOVERY_CONTROL, cycleTime) == 32, "cycleTime at 32");
KALMO_STATIC_ASSERT(offsetof(_KALMO_DISCOVERY_CONTROL, timeout) == 36, "timeout at 36");
KALMO_STATIC_ASSERT(offsetof(_KALMO_DISCOVERY_CONTROL, callback) == 40, "callback at 40");
#endif

#endif /* KALMO_H */
