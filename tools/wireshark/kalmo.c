/* SPDX-License-Identifier: MIT
 * Copyright (c) 2026 the kalmo authors
 *
 * Wireshark plugin for the kalmo reader telegrams: discovery requests, IPv4
 * and IPv6 answers and the two setup telegrams, all UDP over IPv4. It shows
 * exactly what kalmo.lua shows (the same fields, expert items, columns and
 * preference), at the cost of a built-in dissector: the Lua binding spends
 * thousands of instructions on every tree item, which a telegram with some
 * thirty items cannot afford in every packet of a large capture. kalmo.lua
 * stays for the Wireshark builds that this plugin is not built for (another
 * major or minor version, Windows).
 *
 * Requests and setups go to UDP port 50000 (multicast group 224.0.36.50).
 * Readers answer to the requester's own port, a fresh ephemeral port for
 * every requester. Each request seen puts its source port into the UDP port
 * table (unless another protocol has it) for the rest of the capture: a
 * datagram to an endpoint that sent a request earlier in the capture is read
 * as an answer whatever it holds (and marked when it is malformed); any other
 * datagram on such a port only when it is a well-formed answer in every
 * respect, else it goes back to the other dissectors. Well-formed answers on
 * ports that no request named need the preference kalmo.heuristic.
 *
 * Nothing in a telegram is trusted: every read is checked against the bytes
 * captured, so no bounds exception is ever thrown, and what a telegram lacks
 * is reported as expert information.
 */
#define WS_BUILD_DLL
#include <string.h>

#include <epan/exceptions.h>
#include <epan/expert.h>
#include <epan/packet.h>
#include <epan/prefs.h>
#include <epan/proto.h>
#include <epan/to_str.h>
#include <ws_version.h>
#include <wsutil/wmem/wmem.h>

#ifndef KALMO_PLUGIN_VERSION
#define KALMO_PLUGIN_VERSION "0"
#endif

WS_DLL_PUBLIC_DEF const gchar plugin_version[] = KALMO_PLUGIN_VERSION;
WS_DLL_PUBLIC_DEF const int plugin_want_major = WIRESHARK_VERSION_MAJOR;
WS_DLL_PUBLIC_DEF const int plugin_want_minor = WIRESHARK_VERSION_MINOR;
WS_DLL_PUBLIC void plugin_register(void);

enum {
    PORT = 50000,
    IPV4_FIXED = 30,    /* fixed part of an IPv4 answer and of a setup telegram */
    IPV4_LONGEST = 544, /* fixed part, two texts of 255 bytes and the extension */
    IPV6_LENGTH = 66,
    REQUEST_LENGTH = 5,
};

enum { KIND_REQUEST = 1, KIND_ANSWER = 2, KIND_SETUP = 3, KIND_UNKNOWN = 4 };

/* Bits of the field mask. */
enum {
    MASK_DEVICE_ID = 0x0001, MASK_MAC = 0x0002, MASK_IP = 0x0004, MASK_MASK = 0x0008,
    MASK_GATEWAY = 0x0010, MASK_PORT = 0x0020, MASK_TEXT1 = 0x0040, MASK_TEXT2 = 0x0080,
    MASK_TYPE_EXT = 0x0100,
};

static const value_string type_names[] = {
    {0x01, "LAN IPv4"}, {0x02, "WLAN IPv4"}, {0x03, "LAN IPv6"}, {0x04, "WLAN IPv6"},
    {0x11, "LAN IPv4 setup"}, {0x12, "WLAN IPv4 setup"}, {0, NULL},
};

static const value_string kind_names[] = {
    {KIND_REQUEST, "Request"}, {KIND_ANSWER, "Answer"}, {KIND_SETUP, "Setup"},
    {KIND_UNKNOWN, "Unknown"}, {0, NULL},
};

/* The port that a telegram type is about, for the Info column. */
static const char* port_name(guint8 code) {
    switch (code) {
    case 0x01: case 0x11: return "LAN IPv4";
    case 0x02: case 0x12: return "WLAN IPv4";
    case 0x03: return "LAN IPv6";
    case 0x04: return "WLAN IPv6";
    default: return "?";
    }
}

static int proto_kalmo = -1;
static dissector_handle_t kalmo_handle;
static dissector_table_t udp_port_table;
static gboolean pref_heuristic = FALSE;

static int hf_kind = -1, hf_type = -1, hf_byte1 = -1, hf_request_data = -1, hf_field_mask = -1;
static int hf_mask_device_id = -1, hf_mask_mac = -1, hf_mask_ip = -1, hf_mask_mask = -1;
static int hf_mask_gateway = -1, hf_mask_port = -1, hf_mask_text1 = -1, hf_mask_text2 = -1;
static int hf_mask_type_ext = -1, hf_state = -1, hf_state_enabled = -1, hf_state_dhcp = -1;
static int hf_reader_type = -1, hf_device_id = -1, hf_mac = -1, hf_ip = -1, hf_mask = -1;
static int hf_gateway = -1, hf_ip6 = -1, hf_mask6 = -1, hf_gateway6 = -1, hf_port = -1;
static int hf_text1_length = -1, hf_text1 = -1, hf_text2_length = -1, hf_text2 = -1;
static int hf_type_ext = -1, hf_type_ext_skipped = -1, hf_reader_type_high = -1;
static int hf_reader_type_full = -1, hf_trailing = -1;

static int ett_kalmo = -1, ett_field_mask = -1, ett_state = -1, ett_type_ext = -1, ett_not_carried = -1;

static expert_field ei_length = EI_INIT, ei_byte1 = EI_INIT, ei_unknown_type = EI_INIT;
static expert_field ei_request_data = EI_INIT, ei_missing = EI_INIT, ei_trailing = EI_INIT;
static expert_field ei_text_zero = EI_INIT, ei_no_identity = EI_INIT, ei_not_captured = EI_INIT;
static expert_field ei_internal = EI_INIT;

static int* const mask_bit_fields[] = {
    &hf_mask_device_id, &hf_mask_mac, &hf_mask_ip, &hf_mask_mask, &hf_mask_gateway,
    &hf_mask_port, &hf_mask_text1, &hf_mask_text2, &hf_mask_type_ext,
};
static int* const state_bit_fields[] = {&hf_state_enabled, &hf_state_dhcp};

/* Endpoints ("address:port") that sent a request, with the number of the
 * first frame that did: answers arrive there. Emptied for every capture. */
static wmem_map_t* requesters;
/* The ports that this dissector put into the UDP port table: as bits, to
 * tell them on every datagram, and as a list, to take them out again. */
static guint8 added_ports[65536 / 8];
static guint16 added_list[65536];
static guint32 added_count;

static gboolean port_added(guint32 port) { return (added_ports[port >> 3] >> (port & 7)) & 1; }

/* ---- the telegram being dissected ---------------------------------------- */

typedef struct {
    tvbuff_t* tvb;
    packet_info* pinfo;
    const guint8* raw; /* the captured bytes */
    gint captured;     /* bytes in the capture */
    gint length;       /* bytes the datagram had on the wire */
    /* What the telegram lacks: items beyond the end of the datagram
     * (malformed), and items that the datagram has but the capture does not
     * (snap length). Reported and emptied by note_missing. */
    wmem_strbuf_t* beyond;
    wmem_strbuf_t* uncaptured;
} telegram_t;

static void take(telegram_t* t, tvbuff_t* tvb, packet_info* pinfo) {
    t->tvb = tvb;
    t->pinfo = pinfo;
    t->captured = (gint)tvb_captured_length(tvb);
    t->length = (gint)tvb_reported_length(tvb);
    t->raw = t->captured > 0 ? tvb_get_ptr(tvb, 0, t->captured) : NULL;
    t->beyond = NULL;
    t->uncaptured = NULL;
}

static gboolean fits(const telegram_t* t, gint offset, gint count) {
    return offset >= 0 && count >= 0 && offset + count <= t->captured;
}

/* The byte at offset, or -1 when it was not captured. */
static gint u8(const telegram_t* t, gint offset) {
    return offset >= 0 && offset < t->captured ? t->raw[offset] : -1;
}

static guint u16(const telegram_t* t, gint offset) {
    return (guint)t->raw[offset] << 8 | t->raw[offset + 1];
}

static gboolean has(guint value, guint bit) { return (value & bit) != 0; }

/* ---- texts that nothing can steer ---------------------------------------- */

/* Code points that steer a terminal or turn the text around them: C1
 * controls and the bidirectional marks, embeddings, overrides and isolates. */
static gboolean is_control(guint32 cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

/* The bytes as a display text: well-formed UTF-8 as it is, a control
 * character as \xNN (below 0x80) or \uNNNN, any other byte as \xNN, and a
 * backslash doubled so that no escape can be forged. With quote set, a double
 * quote is escaped too (a text inside quotes in the Info column). */
static void append_printable(wmem_strbuf_t* out, const guint8* raw, gint n, gboolean quote) {
    gint i = 0;
    while (i < n) {
        const guint8 c = raw[i];
        gint width = 0;
        if (c < 0x80) width = 1;
        else if (c >= 0xC2 && c <= 0xDF) width = 2;
        else if (c >= 0xE0 && c <= 0xEF) width = 3;
        else if (c >= 0xF0 && c <= 0xF4) width = 4;
        gboolean ok = width > 0 && i + width <= n;
        for (gint k = i + 1; ok && k < i + width; k++) ok = raw[k] >= 0x80 && raw[k] <= 0xBF;
        if (ok && width > 1) {
            /* No overlong forms, surrogates or values above U+10FFFF. */
            const guint8 c2 = raw[i + 1];
            if ((c == 0xE0 && c2 < 0xA0) || (c == 0xED && c2 > 0x9F) || (c == 0xF0 && c2 < 0x90) ||
                (c == 0xF4 && c2 > 0x8F)) {
                ok = FALSE;
            }
        }
        guint32 cp = c;
        if (ok && width > 1) {
            static const guint8 lead_bits[] = {0, 0, 0x1F, 0x0F, 0x07};
            cp = c & lead_bits[width];
            for (gint k = i + 1; k < i + width; k++) cp = cp << 6 | (raw[k] & 0x3F);
        }
        if (ok && width > 1 && is_control(cp)) {
            wmem_strbuf_append_printf(out, "\\u%04X", cp);
            i += width;
        } else if (ok && c == '\\') {
            wmem_strbuf_append(out, "\\\\");
            i++;
        } else if (ok && quote && c == '"') {
            wmem_strbuf_append(out, "\\\"");
            i++;
        } else if (ok && (width > 1 || (c >= 0x20 && c != 0x7F))) {
            wmem_strbuf_append_len(out, (const gchar*)raw + i, (gsize)width);
            i += width;
        } else {
            wmem_strbuf_append_printf(out, "\\x%02X", c);
            i++;
        }
    }
}

static const gchar* printable(wmem_allocator_t* scope, const guint8* raw, gint n) {
    wmem_strbuf_t* out = wmem_strbuf_sized_new(scope, (gsize)n + 1, 0);
    append_printable(out, raw, n, FALSE);
    return wmem_strbuf_get_str(out);
}

/* The length of a text: up to its first zero byte (the reader-side rule). */
static gint text_length(const guint8* raw, gint n) {
    const void* zero = n > 0 ? memchr(raw, 0, (size_t)n) : NULL;
    return zero ? (gint)((const guint8*)zero - raw) : n;
}

/* ---- the tree ------------------------------------------------------------ */

static void lack(telegram_t* t, const char* name, gint offset, gint count) {
    wmem_strbuf_t** list = offset + count <= t->length ? &t->uncaptured : &t->beyond;
    if (*list == NULL) {
        *list = wmem_strbuf_new(t->pinfo->pool, name);
    } else {
        wmem_strbuf_append(*list, ", ");
        wmem_strbuf_append(*list, name);
    }
}

/* Adds a field when its bytes are present, else notes that they are not. */
static void add_field(telegram_t* t, proto_tree* tree, int hf, gint offset, gint count, const char* name) {
    if (fits(t, offset, count)) {
        proto_tree_add_item(tree, hf, t->tvb, offset, count, ENC_BIG_ENDIAN);
    } else {
        lack(t, name, offset, count);
    }
}

/* One text item of an IPv4 answer or setup: length byte L at p, then L bytes.
 * The reader-side rule: a text ends at its first zero byte, and bytes missing
 * from the datagram read as zero. Returns the position after the item; known
 * is false when the length byte that would tell was not captured. */
static gint add_text(telegram_t* t, proto_tree* tree, gint p, int hf_length, int hf_text, const char* label,
                     gboolean* known) {
    const gint L = u8(t, p);
    if (L < 0) {
        lack(t, wmem_strdup_printf(t->pinfo->pool, "%s (its length byte)", label), p, 1);
        proto_item_set_generated(proto_tree_add_string(tree, hf_text, t->tvb, 0, 0, ""));
        *known = p >= t->length;
        return p + 1;
    }
    proto_tree_add_item(tree, hf_length, t->tvb, p, 1, ENC_BIG_ENDIAN);
    const gint start = p + 1;
    gint present = t->captured - start;
    if (present > L) present = L;
    if (present < 0) present = 0;
    const gint n = text_length(t->raw + start, present);
    proto_item* item;
    if (present > 0) {
        item = proto_tree_add_string(tree, hf_text, t->tvb, start, present,
                                     printable(t->pinfo->pool, t->raw + start, n));
    } else {
        item = proto_tree_add_string(tree, hf_text, t->tvb, p, 1, "");
    }
    if (present < L) {
        lack(t, wmem_strdup_printf(t->pinfo->pool, "%s (%d of its %d bytes)", label, present, L), start, L);
    }
    if (n < present) {
        expert_add_info_format(t->pinfo, item, &ei_text_zero,
                               "%s ends at the zero byte at offset %d; the rest of its %d bytes is not part of it",
                               label, start + n, L);
    }
    *known = TRUE;
    return start + L;
}

/* An item with bit fields under it, all over the same bytes. */
static void add_bits(telegram_t* t, proto_tree* tree, int hf, int ett, int* const* bits, size_t count_bits,
                     gint offset, gint count) {
    proto_item* item = proto_tree_add_item(tree, hf, t->tvb, offset, count, ENC_BIG_ENDIAN);
    proto_tree* under = proto_item_add_subtree(item, ett);
    for (size_t i = 0; i < count_bits; i++) {
        proto_tree_add_item(under, *bits[i], t->tvb, offset, count, ENC_BIG_ENDIAN);
    }
}

static gboolean shown(proto_tree* tree) { return tree != NULL && PTREE_DATA(tree)->visible; }

/* A field of the fixed part: dissected when its mask bit is set; otherwise the
 * bytes are ignored by both sides and shown only as a note. */
static void fixed_field(telegram_t* t, proto_tree* tree, guint mask, guint bit, int hf, gint offset, gint count,
                        const char* name, const char* not_carried) {
    if (has(mask, bit)) {
        if (offset + count > t->captured) {
            lack(t, name, offset, count);
        } else {
            proto_tree_add_item(tree, hf, t->tvb, offset, count, ENC_BIG_ENDIAN);
        }
    } else if (shown(tree) && fits(t, offset, count)) {
        proto_tree_add_subtree(tree, t->tvb, offset, count, ett_not_carried, NULL, not_carried);
    }
}

static void note_missing(telegram_t* t, proto_item* root) {
    if (t->beyond) {
        expert_add_info_format(t->pinfo, root, &ei_missing, "The telegram ends after %d bytes; missing: %s",
                               t->length, wmem_strbuf_get_str(t->beyond));
    }
    if (t->uncaptured) {
        expert_add_info_format(t->pinfo, root, &ei_not_captured, "%d of %d bytes captured; not captured: %s",
                               t->captured, t->length, wmem_strbuf_get_str(t->uncaptured));
    }
    t->beyond = t->uncaptured = NULL;
}

static void note_trailing(telegram_t* t, proto_tree* root, gint finish) {
    if (t->length > finish) {
        const gint count = MIN(t->length, t->captured) - finish;
        proto_item* item = root;
        if (count > 0) item = proto_tree_add_item(root, hf_trailing, t->tvb, finish, count, ENC_NA);
        expert_add_info_format(t->pinfo, item, &ei_trailing, "%d bytes after the last announced item (byte %d)",
                               t->length - finish, finish);
    }
}

static void add_header(telegram_t* t, proto_tree* root, int kind) {
    proto_item_set_generated(proto_tree_add_uint(root, hf_kind, t->tvb, 0, 0, (guint32)kind));
    proto_tree_add_item(root, hf_type, t->tvb, 0, 1, ENC_BIG_ENDIAN);
}

static void check_byte1(telegram_t* t, proto_tree* root, const char* consequence) {
    const gint b1 = u8(t, 1);
    if (b1 < 0) return;
    proto_item* item = proto_tree_add_item(root, hf_byte1, t->tvb, 1, 1, ENC_BIG_ENDIAN);
    if (b1 != 0) {
        expert_add_info_format(t->pinfo, item, &ei_byte1, "Byte 1 is 0x%02X, not zero: %s", (guint)b1, consequence);
    }
}

static void dissect_request(telegram_t* t, proto_tree* root) {
    static const guint8 usual[] = {0x00, 0x00, 0x1C, 0x9B};
    add_header(t, root, KIND_REQUEST);
    if (t->length != REQUEST_LENGTH) {
        expert_add_info_format(t->pinfo, root, &ei_length, "A request is 5 bytes; this one has %d", t->length);
    }
    if (fits(t, 1, 4)) {
        proto_item* item = proto_tree_add_item(root, hf_request_data, t->tvb, 1, 4, ENC_NA);
        if (memcmp(t->raw + 1, usual, sizeof usual) != 0) expert_add_info(t->pinfo, item, &ei_request_data);
    } else {
        lack(t, "request bytes 1 to 4", 1, 4);
        note_missing(t, root);
    }
    note_trailing(t, root, REQUEST_LENGTH);
}

/* Answers to a request arrive at its source endpoint. */
static void note_requester(packet_info* pinfo) {
    const guint32 port = pinfo->srcport;
    gchar* key = wmem_strdup_printf(pinfo->pool, "%s:%u", address_to_str(pinfo->pool, &pinfo->src), port);
    const guint32 seen = GPOINTER_TO_UINT(wmem_map_lookup(requesters, key));
    if (seen == 0 || pinfo->num < seen) {
        wmem_map_insert(requesters, wmem_strdup(wmem_file_scope(), key), GUINT_TO_POINTER(pinfo->num));
    }
    if (!port_added(port) && port != PORT && dissector_get_uint_handle(udp_port_table, port) == NULL) {
        dissector_add_uint("udp.port", port, kalmo_handle);
        added_ports[port >> 3] = (guint8)(added_ports[port >> 3] | 1u << (port & 7));
        added_list[added_count++] = (guint16)port;
    }
}

/* Bytes 2 to 15, alike in every answer and setup telegram: the field mask,
 * the state, the reader type, the device id and the MAC address. */
static void dissect_common_start(telegram_t* t, proto_tree* root, guint mask) {
    add_bits(t, root, hf_field_mask, ett_field_mask, mask_bit_fields, G_N_ELEMENTS(mask_bit_fields), 2, 2);
    if (fits(t, 4, 1)) {
        add_bits(t, root, hf_state, ett_state, state_bit_fields, G_N_ELEMENTS(state_bit_fields), 4, 1);
    } else {
        lack(t, "state", 4, 1);
    }
    add_field(t, root, hf_reader_type, 5, 1, "reader type");
    fixed_field(t, root, mask, MASK_DEVICE_ID, hf_device_id, 6, 4, "device id",
                "device id: not carried (mask bit clear)");
    fixed_field(t, root, mask, MASK_MAC, hf_mac, 10, 6, "MAC address", "MAC address: not carried (mask bit clear)");
}

/* The fixed part shared by IPv4 answers and setup telegrams (bytes 2 to 29),
 * then the variable part. Returns the end of the telegram as its items
 * announce it (-1 when a length byte that would tell was not captured). */
static gint dissect_ipv4_body(telegram_t* t, proto_tree* root, gboolean is_setup, guint mask) {
    dissect_common_start(t, root, mask);
    fixed_field(t, root, mask, MASK_IP, hf_ip, 16, 4, "IP address", "IP address: not carried (mask bit clear)");
    fixed_field(t, root, mask, MASK_MASK, hf_mask, 20, 4, "subnet mask", "subnet mask: not carried (mask bit clear)");
    fixed_field(t, root, mask, MASK_GATEWAY, hf_gateway, 24, 4, "gateway address",
                "gateway address: not carried (mask bit clear)");
    fixed_field(t, root, mask, MASK_PORT, hf_port, 28, 2, "port number", "port number: not carried (mask bit clear)");

    /* Variable part: the setup carries text 1 only; an answer both texts and
     * the reader-type extension, each only when its bit is set. */
    gint p = IPV4_FIXED;
    gboolean known = TRUE, k = TRUE;
    if (has(mask, MASK_TEXT1)) {
        p = add_text(t, root, p, hf_text1_length, hf_text1, "text 1", &k);
        known = known && k;
    }
    if (!is_setup) {
        if (has(mask, MASK_TEXT2)) {
            p = add_text(t, root, p, hf_text2_length, hf_text2, "text 2", &k);
            known = known && k;
        }
        if (has(mask, MASK_TYPE_EXT)) {
            if (fits(t, p, 2)) {
                proto_item* ext = proto_tree_add_item(root, hf_type_ext, t->tvb, p, 2, ENC_NA);
                proto_tree* under = proto_item_add_subtree(ext, ett_type_ext);
                proto_tree_add_item(under, hf_type_ext_skipped, t->tvb, p, 1, ENC_BIG_ENDIAN);
                proto_tree_add_item(under, hf_reader_type_high, t->tvb, p + 1, 1, ENC_BIG_ENDIAN);
                const guint32 full = (guint32)t->raw[p + 1] << 8 | (guint32)(u8(t, 5) < 0 ? 0 : u8(t, 5));
                proto_item_set_generated(proto_tree_add_uint(root, hf_reader_type_full, t->tvb, p + 1, 1, full));
            } else {
                lack(t, "reader-type extension", p, 2);
            }
            p += 2;
        }
    }
    return known ? p : -1;
}

static void dissect_ipv4_answer(telegram_t* t, proto_tree* root) {
    add_header(t, root, KIND_ANSWER);
    check_byte1(t, root, "the library ignores this answer");
    if (t->length < IPV4_FIXED || t->length > IPV4_LONGEST) {
        expert_add_info_format(t->pinfo, root, &ei_length,
                               "An IPv4 answer is 30 to 544 bytes; this one has %d: the library ignores it",
                               t->length);
    }
    if (!fits(t, 0, 4)) {
        lack(t, "field mask", 2, 2);
        note_missing(t, root);
        return;
    }
    const gint finish = dissect_ipv4_body(t, root, FALSE, u16(t, 2));
    note_missing(t, root);
    if (finish >= 0 && t->length >= IPV4_FIXED) note_trailing(t, root, finish);
}

static void dissect_ipv6_answer(telegram_t* t, proto_tree* root) {
    add_header(t, root, KIND_ANSWER);
    check_byte1(t, root, "the library ignores this answer");
    if (t->length != IPV6_LENGTH) {
        expert_add_info_format(t->pinfo, root, &ei_length,
                               "An IPv6 answer is 66 bytes; this one has %d: the library ignores it", t->length);
    }
    if (!fits(t, 0, 4)) {
        lack(t, "field mask", 2, 2);
        note_missing(t, root);
        return;
    }
    const guint mask = u16(t, 2);
    dissect_common_start(t, root, mask);
    fixed_field(t, root, mask, MASK_IP, hf_ip6, 16, 16, "IPv6 address",
                "IPv6 address: not carried (mask bit clear)");
    fixed_field(t, root, mask, MASK_MASK, hf_mask6, 32, 16, "prefix mask", "prefix mask: not carried (mask bit clear)");
    fixed_field(t, root, mask, MASK_GATEWAY, hf_gateway6, 48, 16, "gateway address",
                "gateway address: not carried (mask bit clear)");
    fixed_field(t, root, mask, MASK_PORT, hf_port, 64, 2, "port number", "port number: not carried (mask bit clear)");
    note_missing(t, root);
    note_trailing(t, root, IPV6_LENGTH);
}

static void dissect_setup(telegram_t* t, proto_tree* root) {
    add_header(t, root, KIND_SETUP);
    check_byte1(t, root, "readers are not expected to take it");
    if (!fits(t, 0, 4)) {
        /* The capture may hold less than the datagram had (snap length): that
         * is said by the note on what was not captured, not as a wrong length. */
        if (t->length < IPV4_FIXED) {
            expert_add_info_format(t->pinfo, root, &ei_length, "A setup telegram is at least 30 bytes; this one has %d",
                                   t->length);
        }
        lack(t, "field mask", 2, 2);
        note_missing(t, root);
        return;
    }
    const guint mask = u16(t, 2);
    const gint finish = dissect_ipv4_body(t, root, TRUE, mask);
    if (finish >= 0 && t->length != finish) {
        expert_add_info_format(t->pinfo, root, &ei_length, "This setup telegram announces %d bytes and has %d", finish,
                               t->length);
    }
    note_missing(t, root);
    if (finish >= 0 && t->length > finish) note_trailing(t, root, finish);
    if (!has(mask, MASK_DEVICE_ID) && !has(mask, MASK_MAC)) {
        expert_add_info_format(t->pinfo, root, &ei_no_identity,
                               "Mask bits 0 and 1 are clear: the telegram names no reader");
    }
}

static void dissect_unknown(telegram_t* t, proto_tree* root) {
    proto_item_set_generated(proto_tree_add_uint(root, hf_kind, t->tvb, 0, 0, KIND_UNKNOWN));
    const gint code = u8(t, 0);
    if (code < 0) {
        expert_add_info_format(t->pinfo, root, &ei_length, "An empty datagram");
        return;
    }
    proto_item* item = proto_tree_add_item(root, hf_type, t->tvb, 0, 1, ENC_BIG_ENDIAN);
    expert_add_info_format(t->pinfo, item, &ei_unknown_type, "Type 0x%02X is none of 1 to 4, 0x11 and 0x12",
                           (guint)code);
}

/* ---- the columns --------------------------------------------------------- */

/* The Info column: "Answer LAN IPv4 id=7 ip=10.1.2.3 text1="door"", from the
 * captured bytes alone, with or without a protocol tree. */
static const gchar* summary(const telegram_t* t, int kind) {
    const gint code = u8(t, 0);
    wmem_allocator_t* pool = t->pinfo->pool;
    if (kind == KIND_UNKNOWN) {
        if (code < 0) return "Empty datagram";
        return wmem_strdup_printf(pool, "Unknown telegram type 0x%02X, %d bytes", (guint)code, t->length);
    }
    wmem_strbuf_t* info = wmem_strbuf_sized_new(pool, 96, 0);
    wmem_strbuf_append(info, val_to_str_const((guint32)kind, kind_names, "?"));
    wmem_strbuf_append_c(info, ' ');
    wmem_strbuf_append(info, port_name((guint8)code));
    if (kind == KIND_REQUEST) return wmem_strbuf_get_str(info);
    if (!fits(t, 0, 4)) {
        wmem_strbuf_append(info, " (truncated)");
        return wmem_strbuf_get_str(info);
    }
    const guint mask = u16(t, 2);
    if (has(mask, MASK_DEVICE_ID) && fits(t, 6, 4)) {
        wmem_strbuf_append_printf(info, " id=%u", (guint)(u16(t, 6) << 16 | u16(t, 8)));
    }
    if (code == 0x03 || code == 0x04) {
        if (has(mask, MASK_IP) && fits(t, 16, 16)) {
            wmem_strbuf_append(info, " ip=");
            wmem_strbuf_append(info, tvb_ip6_to_str(pool, t->tvb, 16));
        }
        return wmem_strbuf_get_str(info);
    }
    if (has(mask, MASK_IP) && fits(t, 16, 4)) {
        wmem_strbuf_append_printf(info, " ip=%u.%u.%u.%u", t->raw[16], t->raw[17], t->raw[18], t->raw[19]);
    }
    /* Text 1 as the reader takes it: up to its first zero byte. */
    const gint L = has(mask, MASK_TEXT1) ? u8(t, IPV4_FIXED) : -1;
    if (L > 0) {
        gint present = MIN(L, t->captured - (IPV4_FIXED + 1));
        if (present < 0) present = 0;
        const gint n = text_length(t->raw + IPV4_FIXED + 1, present);
        if (n > 0) {
            wmem_strbuf_append(info, " text1=\"");
            append_printable(info, t->raw + IPV4_FIXED + 1, n, TRUE);
            wmem_strbuf_append_c(info, '"');
        }
    }
    return wmem_strbuf_get_str(info);
}

/* Which telegram the datagram is. Requests and answers share the codes 1 to
 * 4: requests go to port 50000 and are shorter than any answer; answers go to
 * the requester's port (from port 50000 or any other). */
static int classify(const telegram_t* t, gboolean to_port) {
    const gint code = u8(t, 0);
    if (code < 0) return KIND_UNKNOWN;
    if (code == 0x11 || code == 0x12) return KIND_SETUP;
    if (code >= 1 && code <= 4) {
        if (to_port && t->length < IPV4_FIXED) return KIND_REQUEST;
        return KIND_ANSWER;
    }
    return KIND_UNKNOWN;
}

static int dissect(tvbuff_t* tvb, packet_info* pinfo, proto_tree* tree) {
    telegram_t t;
    take(&t, tvb, pinfo);
    col_set_str(pinfo->cinfo, COL_PROTOCOL, "KALMO");
    const int kind = classify(&t, pinfo->destport == PORT);
    col_add_str(pinfo->cinfo, COL_INFO, summary(&t, kind));
    if (kind == KIND_REQUEST) note_requester(pinfo);
    /* No tree at all: Wireshark wants only the columns (tshark's summaries). */
    if (tree == NULL) return t.captured;
    proto_item* root_item = proto_tree_add_item(tree, proto_kalmo, tvb, 0, -1, ENC_NA);
    proto_tree* root = proto_item_add_subtree(root_item, ett_kalmo);
    switch (kind) {
    case KIND_REQUEST: dissect_request(&t, root); break;
    case KIND_SETUP: dissect_setup(&t, root); break;
    case KIND_ANSWER:
        if (u8(&t, 0) <= 2) dissect_ipv4_answer(&t, root);
        else dissect_ipv6_answer(&t, root);
        break;
    default: dissect_unknown(&t, root); break;
    }
    if (shown(tree)) proto_item_append_text(root_item, ", %s", val_to_str_const((guint32)kind, kind_names, "?"));
    return t.captured;
}

/* Every read is checked, so nothing should throw; should something all the
 * same, the packet gets the dissector's fault item instead of a malformed
 * mark that would blame the telegram. */
static int guarded(tvbuff_t* tvb, packet_info* pinfo, proto_tree* tree) {
    volatile int result = 0;
    TRY {
        result = dissect(tvb, pinfo, tree);
    }
    CATCH_NONFATAL_ERRORS {
        expert_add_info_format(pinfo, tree, &ei_internal, "kalmo dissector fault: %s",
                               GET_MESSAGE ? GET_MESSAGE : "an exception");
        result = (int)tvb_captured_length(tvb);
    }
    ENDTRY;
    return result;
}

/* ---- which datagrams are answers ----------------------------------------- */

/* The length that an IPv4 answer's mask announces; -1 when an announced text
 * length lies beyond the datagram. */
static gint announced_ipv4_length(const guint8* raw, gint n, guint mask) {
    gint p = IPV4_FIXED;
    static const guint text_bits[] = {MASK_TEXT1, MASK_TEXT2};
    for (size_t i = 0; i < G_N_ELEMENTS(text_bits); i++) {
        if (has(mask, text_bits[i])) {
            if (p >= n) return -1;
            p += 1 + raw[p];
        }
    }
    if (has(mask, MASK_TYPE_EXT)) p += 2;
    return p;
}

/* Whether the bytes are a network mask: ones, then zeros. */
static gboolean contiguous(const guint8* raw, gint count) {
    gint i = 0;
    while (i < count && raw[i] == 0xFF) i++;
    if (i == count) return TRUE;
    const guint8 b = raw[i];
    if ((guint8)(b | (b - 1)) != 0xFF && b != 0) return FALSE; /* ones then zeros within the byte */
    for (gint k = i + 1; k < count; k++) {
        if (raw[k] != 0) return FALSE;
    }
    return TRUE;
}

/* An answer from a reader that nobody in the capture asked: accepted only
 * when every byte agrees with the answer layout: the whole datagram captured,
 * byte 1 zero, a mask that announces every field of the fixed part and
 * nothing above bit 8, a subnet or prefix mask of ones then zeros, and for
 * IPv4 the length that the texts announce; for IPv6 exactly 66 bytes. */
static gboolean well_formed_answer(tvbuff_t* tvb) {
    const gint n = (gint)tvb_captured_length(tvb);
    if (n < IPV4_FIXED || n > IPV4_LONGEST || n != (gint)tvb_reported_length(tvb)) return FALSE;
    const guint8* raw = tvb_get_ptr(tvb, 0, n);
    const guint8 code = raw[0];
    if (raw[1] != 0 || code < 1 || code > 4 || raw[2] > 1 || (raw[3] & 0x3F) != 0x3F) return FALSE;
    if (code >= 3) return n == IPV6_LENGTH && contiguous(raw + 32, 16);
    return contiguous(raw + 20, 4) && announced_ipv4_length(raw, n, (guint)raw[2] << 8 | raw[3]) == n;
}

/* A datagram to an endpoint that sent a request in an earlier frame. */
static gboolean asked_before(packet_info* pinfo) {
    const gchar* key = wmem_strdup_printf(pinfo->pool, "%s:%u", address_to_str(pinfo->pool, &pinfo->dst),
                                          pinfo->destport);
    const guint32 asked = GPOINTER_TO_UINT(wmem_map_lookup(requesters, key));
    return asked != 0 && asked < pinfo->num;
}

static gboolean is_answer(tvbuff_t* tvb, packet_info* pinfo) {
    return asked_before(pinfo) || (pref_heuristic && well_formed_answer(tvb));
}

static int dissect_kalmo(tvbuff_t* tvb, packet_info* pinfo, proto_tree* tree, void* data _U_) {
    /* On a port that a request put into the table, only answers; any other
     * datagram there goes back to the other dissectors. */
    const guint32 src = pinfo->srcport, dst = pinfo->destport;
    if (src != PORT && dst != PORT && (port_added(src) || port_added(dst)) && !is_answer(tvb, pinfo)) return 0;
    return guarded(tvb, pinfo, tree);
}

static gboolean heuristic(tvbuff_t* tvb, packet_info* pinfo, proto_tree* tree, void* data _U_) {
    if (!pref_heuristic || pinfo->srcport == PORT || pinfo->destport == PORT) return FALSE;
    if (!is_answer(tvb, pinfo)) return FALSE;
    guarded(tvb, pinfo, tree);
    return TRUE;
}

/* A new capture: no requester is known, and the ports that the last one's
 * requests put into the table are taken out again (unless something else has
 * taken them over since). */
static void kalmo_init(void) {
    for (guint32 i = 0; i < added_count; i++) {
        if (dissector_get_uint_handle(udp_port_table, added_list[i]) == kalmo_handle) {
            dissector_delete_uint("udp.port", added_list[i], kalmo_handle);
        }
    }
    added_count = 0;
    memset(added_ports, 0, sizeof added_ports);
}

/* ---- registration -------------------------------------------------------- */

static void register_kalmo(void) {
    static hf_register_info hf[] = {
        {&hf_kind, {"Telegram", "kalmo.kind", FT_UINT8, BASE_DEC, VALS(kind_names), 0, NULL, HFILL}},
        {&hf_type, {"Type", "kalmo.type", FT_UINT8, BASE_HEX, VALS(type_names), 0, NULL, HFILL}},
        {&hf_byte1, {"Byte 1", "kalmo.byte1", FT_UINT8, BASE_HEX, NULL, 0, NULL, HFILL}},
        {&hf_request_data, {"Request bytes 1 to 4", "kalmo.request_data", FT_BYTES, BASE_NONE, NULL, 0, NULL, HFILL}},
        {&hf_field_mask, {"Field mask", "kalmo.field_mask", FT_UINT16, BASE_HEX, NULL, 0, NULL, HFILL}},
        {&hf_mask_device_id, {"Device id", "kalmo.field_mask.device_id", FT_BOOLEAN, 16, NULL, MASK_DEVICE_ID, NULL, HFILL}},
        {&hf_mask_mac, {"MAC address", "kalmo.field_mask.mac", FT_BOOLEAN, 16, NULL, MASK_MAC, NULL, HFILL}},
        {&hf_mask_ip, {"IP address", "kalmo.field_mask.ip", FT_BOOLEAN, 16, NULL, MASK_IP, NULL, HFILL}},
        {&hf_mask_mask, {"Subnet mask", "kalmo.field_mask.mask", FT_BOOLEAN, 16, NULL, MASK_MASK, NULL, HFILL}},
        {&hf_mask_gateway, {"Gateway address", "kalmo.field_mask.gateway", FT_BOOLEAN, 16, NULL, MASK_GATEWAY, NULL, HFILL}},
        {&hf_mask_port, {"Port number", "kalmo.field_mask.port", FT_BOOLEAN, 16, NULL, MASK_PORT, NULL, HFILL}},
        {&hf_mask_text1, {"Text 1", "kalmo.field_mask.text1", FT_BOOLEAN, 16, NULL, MASK_TEXT1, NULL, HFILL}},
        {&hf_mask_text2, {"Text 2", "kalmo.field_mask.text2", FT_BOOLEAN, 16, NULL, MASK_TEXT2, NULL, HFILL}},
        {&hf_mask_type_ext, {"Reader-type extension", "kalmo.field_mask.reader_type_ext", FT_BOOLEAN, 16, NULL,
                             MASK_TYPE_EXT, NULL, HFILL}},
        {&hf_state, {"State", "kalmo.state", FT_UINT8, BASE_HEX, NULL, 0, NULL, HFILL}},
        {&hf_state_enabled, {"Enabled", "kalmo.state.enabled", FT_BOOLEAN, 8, NULL, 0x02, NULL, HFILL}},
        {&hf_state_dhcp, {"DHCP", "kalmo.state.dhcp", FT_BOOLEAN, 8, NULL, 0x80, NULL, HFILL}},
        {&hf_reader_type, {"Reader type", "kalmo.reader_type", FT_UINT8, BASE_HEX, NULL, 0, NULL, HFILL}},
        {&hf_device_id, {"Device id", "kalmo.device_id", FT_UINT32, BASE_DEC, NULL, 0, NULL, HFILL}},
        {&hf_mac, {"MAC address", "kalmo.mac", FT_ETHER, BASE_NONE, NULL, 0, NULL, HFILL}},
        {&hf_ip, {"IP address", "kalmo.ip", FT_IPv4, BASE_NONE, NULL, 0, NULL, HFILL}},
        {&hf_mask, {"Subnet mask", "kalmo.mask", FT_IPv4, BASE_NONE, NULL, 0, NULL, HFILL}},
        {&hf_gateway, {"Gateway address", "kalmo.gateway", FT_IPv4, BASE_NONE, NULL, 0, NULL, HFILL}},
        {&hf_ip6, {"IPv6 address", "kalmo.ip6", FT_IPv6, BASE_NONE, NULL, 0, NULL, HFILL}},
        {&hf_mask6, {"IPv6 prefix mask", "kalmo.mask6", FT_IPv6, BASE_NONE, NULL, 0, NULL, HFILL}},
        {&hf_gateway6, {"IPv6 gateway address", "kalmo.gateway6", FT_IPv6, BASE_NONE, NULL, 0, NULL, HFILL}},
        {&hf_port, {"Port number", "kalmo.port", FT_UINT16, BASE_DEC, NULL, 0, NULL, HFILL}},
        {&hf_text1_length, {"Text 1 length", "kalmo.text1.length", FT_UINT8, BASE_DEC, NULL, 0, NULL, HFILL}},
        {&hf_text1, {"Text 1", "kalmo.text1", FT_STRING, BASE_NONE, NULL, 0, NULL, HFILL}},
        {&hf_text2_length, {"Text 2 length", "kalmo.text2.length", FT_UINT8, BASE_DEC, NULL, 0, NULL, HFILL}},
        {&hf_text2, {"Text 2", "kalmo.text2", FT_STRING, BASE_NONE, NULL, 0, NULL, HFILL}},
        {&hf_type_ext, {"Reader-type extension", "kalmo.reader_type_ext", FT_BYTES, BASE_NONE, NULL, 0, NULL, HFILL}},
        {&hf_type_ext_skipped, {"Skipped byte", "kalmo.reader_type_ext.skipped", FT_UINT8, BASE_HEX, NULL, 0, NULL,
                                HFILL}},
        {&hf_reader_type_high, {"Reader type, high byte", "kalmo.reader_type_high", FT_UINT8, BASE_HEX, NULL, 0, NULL,
                                HFILL}},
        {&hf_reader_type_full, {"Reader type", "kalmo.reader_type_full", FT_UINT16, BASE_HEX, NULL, 0, NULL, HFILL}},
        {&hf_trailing, {"Bytes after the telegram", "kalmo.trailing", FT_BYTES, BASE_NONE, NULL, 0, NULL, HFILL}},
    };
    static gint* ett[] = {&ett_kalmo, &ett_field_mask, &ett_state, &ett_type_ext, &ett_not_carried};
    static ei_register_info ei[] = {
        {&ei_length, {"kalmo.expert.length", PI_MALFORMED, PI_ERROR, "Wrong telegram length", EXPFILL}},
        {&ei_byte1, {"kalmo.expert.byte1", PI_MALFORMED, PI_ERROR, "Byte 1 is not zero", EXPFILL}},
        {&ei_unknown_type, {"kalmo.expert.unknown_type", PI_MALFORMED, PI_ERROR, "Unknown telegram type", EXPFILL}},
        {&ei_request_data, {"kalmo.expert.request_data", PI_MALFORMED, PI_ERROR,
                            "Request bytes 1 to 4 are not 00 00 1C 9B", EXPFILL}},
        {&ei_missing, {"kalmo.expert.missing", PI_MALFORMED, PI_WARN,
                       "Announced item lies beyond the end of the telegram", EXPFILL}},
        {&ei_trailing, {"kalmo.expert.trailing", PI_PROTOCOL, PI_WARN, "Bytes after the last announced item", EXPFILL}},
        {&ei_text_zero, {"kalmo.expert.text_zero", PI_PROTOCOL, PI_NOTE,
                         "Text ends at a zero byte inside its announced length", EXPFILL}},
        {&ei_no_identity, {"kalmo.expert.no_identity", PI_PROTOCOL, PI_WARN,
                           "Setup selects neither device id nor MAC address", EXPFILL}},
        {&ei_not_captured, {"kalmo.expert.not_captured", PI_UNDECODED, PI_NOTE,
                            "The capture holds only part of the telegram", EXPFILL}},
        {&ei_internal, {"kalmo.expert.internal", PI_UNDECODED, PI_ERROR, "Dissector fault", EXPFILL}},
    };

    proto_kalmo = proto_register_protocol("Kalmo reader discovery and setup", "KALMO", "kalmo");
    proto_register_field_array(proto_kalmo, hf, array_length(hf));
    proto_register_subtree_array(ett, array_length(ett));
    expert_module_t* expert = expert_register_protocol(proto_kalmo);
    expert_register_field_array(expert, ei, array_length(ei));

    module_t* prefs = prefs_register_protocol(proto_kalmo, NULL);
    prefs_register_bool_preference(
        prefs, "heuristic", "Find answers on any UDP port",
        "Also take a well-formed answer for kalmo on a port that no request in the capture came from "
        "(a capture that begins after the request, a loopback capture that shows the answer first). "
        "This looks at every UDP datagram that no other dissector takes, which slows down captures "
        "with much UDP traffic.",
        &pref_heuristic);

    requesters = wmem_map_new_autoreset(wmem_epan_scope(), wmem_file_scope(), g_str_hash, g_str_equal);
    register_init_routine(kalmo_init);
    kalmo_handle = register_dissector("kalmo", dissect_kalmo, proto_kalmo);
}

static void handoff_kalmo(void) {
    udp_port_table = find_dissector_table("udp.port");
    dissector_add_uint("udp.port", PORT, kalmo_handle);
    /* While the preference is off, the heuristic returns at once. */
    heur_dissector_add("udp", heuristic, "Kalmo answers on any UDP port", "kalmo_udp", proto_kalmo,
                       HEURISTIC_ENABLE);
}

void plugin_register(void) {
    static proto_plugin plugin;
    plugin.register_protoinfo = register_kalmo;
    plugin.register_handoff = handoff_kalmo;
    proto_register_plugin(&plugin);
}
