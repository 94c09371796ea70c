-- SPDX-License-Identifier: MIT
-- Copyright (c) 2026 the kalmo authors
--
-- Wireshark dissector for the kalmo reader telegrams: discovery requests,
-- IPv4 and IPv6 answers and the two setup telegrams, all UDP over IPv4.
--
--   tshark -X lua_script:kalmo.lua -r capture.pcapng -Y kalmo
--   (or copy the file into Wireshark's personal plugins folder)
--
-- kalmo.c is the same dissector as a plugin in C, which the package installs:
-- it shows exactly the same, without the cost of the Lua binding on every tree
-- item. This script is for the Wireshark builds that the plugin is not built
-- for (another Wireshark version, Windows); a change to one goes into both,
-- and the tests hold both to the same output.
--
-- Requests and setups go to UDP port 50000 (multicast group 224.0.36.50).
-- Readers answer to the requester's own port, which is a fresh ephemeral port
-- for every requester. Each request seen puts its source port into the UDP
-- port table (unless another protocol has it), for the rest of the capture:
-- a datagram to an endpoint that sent a request earlier in the capture is read
-- as an answer whatever it holds (and marked when it is malformed); any other
-- datagram on such a port only when it is a well-formed answer in every
-- respect, else it is left to the other dissectors. Well-formed answers on
-- ports that no request named (a capture that starts after the request, or a
-- loopback capture that shows the answer first) need the preference
-- kalmo.heuristic: a heuristic that looks at every UDP datagram, off by
-- default, since it costs every capture with much UDP traffic.
--
-- The dissector never trusts a length or an offset from the telegram: every
-- read is checked against the bytes captured, and what the telegram lacks is
-- reported as expert information, never as a Lua error.
--
-- Every item costs a call into Wireshark's Lua binding, so a tree gets only
-- what someone will look at: every item when it is shown (packet details,
-- tshark -V or -T), only the fields that a display filter, colouring rule,
-- column or tap names when nobody sees it, and no tree items at all for
-- tshark's one-line summaries.

local kalmo = Proto("kalmo", "Kalmo reader discovery and setup")

local PORT = 50000
local IPV4_FIXED = 30     -- fixed part of an IPv4 answer and of a setup telegram
local IPV4_LONGEST = 544  -- fixed part, two texts of 255 bytes and the extension
local IPV6_LENGTH = 66
local REQUEST_LENGTH = 5

local TYPE_NAMES = {
    [0x01] = "LAN IPv4", [0x02] = "WLAN IPv4", [0x03] = "LAN IPv6", [0x04] = "WLAN IPv6",
    [0x11] = "LAN IPv4 setup", [0x12] = "WLAN IPv4 setup",
}
-- The port that a telegram type is about, for the Info column.
local PORT_NAMES = {
    [0x01] = "LAN IPv4", [0x02] = "WLAN IPv4", [0x03] = "LAN IPv6", [0x04] = "WLAN IPv6",
    [0x11] = "LAN IPv4", [0x12] = "WLAN IPv4",
}
local KIND_REQUEST, KIND_ANSWER, KIND_SETUP, KIND_UNKNOWN = 1, 2, 3, 4
local KIND_NAMES = {
    [KIND_REQUEST] = "Request", [KIND_ANSWER] = "Answer", [KIND_SETUP] = "Setup",
    [KIND_UNKNOWN] = "Unknown",
}

-- Bits of the field mask.
local MASK_DEVICE_ID, MASK_MAC, MASK_IP, MASK_MASK = 0x0001, 0x0002, 0x0004, 0x0008
local MASK_GATEWAY, MASK_PORT, MASK_TEXT1, MASK_TEXT2 = 0x0010, 0x0020, 0x0040, 0x0080
local MASK_TYPE_EXT = 0x0100
local TEXT_BITS_ANSWER, TEXT_BITS_SETUP = { MASK_TEXT1, MASK_TEXT2 }, { MASK_TEXT1 }

local f = {
    kind = ProtoField.uint8("kalmo.kind", "Telegram", base.DEC, KIND_NAMES),
    type = ProtoField.uint8("kalmo.type", "Type", base.HEX, TYPE_NAMES),
    byte1 = ProtoField.uint8("kalmo.byte1", "Byte 1", base.HEX),
    request_data = ProtoField.bytes("kalmo.request_data", "Request bytes 1 to 4"),
    field_mask = ProtoField.uint16("kalmo.field_mask", "Field mask", base.HEX),
    mask_device_id = ProtoField.bool("kalmo.field_mask.device_id", "Device id", 16, nil, MASK_DEVICE_ID),
    mask_mac = ProtoField.bool("kalmo.field_mask.mac", "MAC address", 16, nil, MASK_MAC),
    mask_ip = ProtoField.bool("kalmo.field_mask.ip", "IP address", 16, nil, MASK_IP),
    mask_mask = ProtoField.bool("kalmo.field_mask.mask", "Subnet mask", 16, nil, MASK_MASK),
    mask_gateway = ProtoField.bool("kalmo.field_mask.gateway", "Gateway address", 16, nil, MASK_GATEWAY),
    mask_port = ProtoField.bool("kalmo.field_mask.port", "Port number", 16, nil, MASK_PORT),
    mask_text1 = ProtoField.bool("kalmo.field_mask.text1", "Text 1", 16, nil, MASK_TEXT1),
    mask_text2 = ProtoField.bool("kalmo.field_mask.text2", "Text 2", 16, nil, MASK_TEXT2),
    mask_type_ext = ProtoField.bool("kalmo.field_mask.reader_type_ext", "Reader-type extension", 16, nil,
                                    MASK_TYPE_EXT),
    state = ProtoField.uint8("kalmo.state", "State", base.HEX),
    state_enabled = ProtoField.bool("kalmo.state.enabled", "Enabled", 8, nil, 0x02),
    state_dhcp = ProtoField.bool("kalmo.state.dhcp", "DHCP", 8, nil, 0x80),
    reader_type = ProtoField.uint8("kalmo.reader_type", "Reader type", base.HEX),
    device_id = ProtoField.uint32("kalmo.device_id", "Device id", base.DEC),
    mac = ProtoField.ether("kalmo.mac", "MAC address"),
    ip = ProtoField.ipv4("kalmo.ip", "IP address"),
    mask = ProtoField.ipv4("kalmo.mask", "Subnet mask"),
    gateway = ProtoField.ipv4("kalmo.gateway", "Gateway address"),
    ip6 = ProtoField.ipv6("kalmo.ip6", "IPv6 address"),
    mask6 = ProtoField.ipv6("kalmo.mask6", "IPv6 prefix mask"),
    gateway6 = ProtoField.ipv6("kalmo.gateway6", "IPv6 gateway address"),
    port = ProtoField.uint16("kalmo.port", "Port number", base.DEC),
    text1_length = ProtoField.uint8("kalmo.text1.length", "Text 1 length", base.DEC),
    text1 = ProtoField.string("kalmo.text1", "Text 1"),
    text2_length = ProtoField.uint8("kalmo.text2.length", "Text 2 length", base.DEC),
    text2 = ProtoField.string("kalmo.text2", "Text 2"),
    type_ext = ProtoField.bytes("kalmo.reader_type_ext", "Reader-type extension"),
    type_ext_skipped = ProtoField.uint8("kalmo.reader_type_ext.skipped", "Skipped byte", base.HEX),
    reader_type_high = ProtoField.uint8("kalmo.reader_type_high", "Reader type, high byte", base.HEX),
    reader_type_full = ProtoField.uint16("kalmo.reader_type_full", "Reader type", base.HEX),
    trailing = ProtoField.bytes("kalmo.trailing", "Bytes after the telegram"),
}
kalmo.fields = {
    f.kind, f.type, f.byte1, f.request_data, f.field_mask, f.mask_device_id, f.mask_mac,
    f.mask_ip, f.mask_mask, f.mask_gateway, f.mask_port, f.mask_text1, f.mask_text2,
    f.mask_type_ext, f.state, f.state_enabled, f.state_dhcp, f.reader_type, f.device_id,
    f.mac, f.ip, f.mask, f.gateway, f.ip6, f.mask6, f.gateway6, f.port, f.text1_length,
    f.text1, f.text2_length, f.text2, f.type_ext, f.type_ext_skipped, f.reader_type_high,
    f.reader_type_full, f.trailing,
}

local e = {
    length = ProtoExpert.new("kalmo.expert.length", "Wrong telegram length",
                             expert.group.MALFORMED, expert.severity.ERROR),
    byte1 = ProtoExpert.new("kalmo.expert.byte1", "Byte 1 is not zero",
                            expert.group.MALFORMED, expert.severity.ERROR),
    unknown_type = ProtoExpert.new("kalmo.expert.unknown_type", "Unknown telegram type",
                                   expert.group.MALFORMED, expert.severity.ERROR),
    request_data = ProtoExpert.new("kalmo.expert.request_data", "Request bytes 1 to 4 are not 00 00 1C 9B",
                                   expert.group.MALFORMED, expert.severity.ERROR),
    missing = ProtoExpert.new("kalmo.expert.missing", "Announced item lies beyond the end of the telegram",
                              expert.group.MALFORMED, expert.severity.WARN),
    trailing = ProtoExpert.new("kalmo.expert.trailing", "Bytes after the last announced item",
                               expert.group.PROTOCOL, expert.severity.WARN),
    text_zero = ProtoExpert.new("kalmo.expert.text_zero", "Text ends at a zero byte inside its announced length",
                                expert.group.PROTOCOL, expert.severity.NOTE),
    no_identity = ProtoExpert.new("kalmo.expert.no_identity", "Setup selects neither device id nor MAC address",
                                  expert.group.PROTOCOL, expert.severity.WARN),
    not_captured = ProtoExpert.new("kalmo.expert.not_captured", "The capture holds only part of the telegram",
                                   expert.group.UNDECODED, expert.severity.NOTE),
}
kalmo.experts = {
    e.length, e.byte1, e.unknown_type, e.request_data, e.missing, e.trailing, e.text_zero,
    e.no_identity, e.not_captured,
}

-- Endpoints ("address:port") that sent a request, with the number of the
-- first frame that did; answers arrive there. The ports of those endpoints
-- that this dissector added to the UDP port table. Both emptied for every new
-- capture.
local requesters = {}
local udp_ports = DissectorTable.get("udp.port")
local added_ports = {}

function kalmo.init()
    requesters = {}
    for port in pairs(added_ports) do
        udp_ports:remove(port, kalmo)
    end
    added_ports = {}
end

-- Whether the bit (a power of two) is set in value, without a call into
-- the math library.
local function has(value, bit)
    return value % (bit + bit) >= bit
end

-- Code points that steer a terminal or turn the text around them: C1
-- controls and the bidirectional marks, embeddings, overrides and isolates.
local function is_control(cp)
    return (cp >= 0x80 and cp <= 0x9F) or cp == 0x061C or cp == 0x200E or cp == 0x200F or
           (cp >= 0x202A and cp <= 0x202E) or (cp >= 0x2066 and cp <= 0x2069)
end

-- The bytes as a display text that nothing can steer: well-formed UTF-8 as it
-- is, a control character as \xNN (below 0x80) or \uNNNN, any other byte as
-- \xNN, and a backslash doubled so that no escape can be forged.
local function printable(raw)
    -- Most texts are plain ASCII without a control character or a backslash
    -- and stay as they are: no walk byte by byte.
    if not raw:find("[%c\128-\255\\]") then return raw end
    local out = {}
    local i, n = 1, #raw
    while i <= n do
        local c = raw:byte(i)
        local width = 0
        if c < 0x80 then
            width = 1
        elseif c >= 0xC2 and c <= 0xDF then
            width = 2
        elseif c >= 0xE0 and c <= 0xEF then
            width = 3
        elseif c >= 0xF0 and c <= 0xF4 then
            width = 4
        end
        local ok = width > 0 and i + width - 1 <= n
        for k = i + 1, i + width - 1 do
            if not ok then break end
            local cc = raw:byte(k)
            ok = cc >= 0x80 and cc <= 0xBF
        end
        if ok and width > 1 then
            -- No overlong forms, surrogates or values above U+10FFFF.
            local c2 = raw:byte(i + 1)
            if (c == 0xE0 and c2 < 0xA0) or (c == 0xED and c2 > 0x9F) or
               (c == 0xF0 and c2 < 0x90) or (c == 0xF4 and c2 > 0x8F) then
                ok = false
            end
        end
        local cp = c
        if ok and width > 1 then
            cp = c % ({ 0, 0x20, 0x10, 0x08 })[width]
            for k = i + 1, i + width - 1 do cp = cp * 64 + raw:byte(k) % 64 end
        end
        if ok and width > 1 and is_control(cp) then
            out[#out + 1] = string.format("\\u%04X", cp)
            i = i + width
        elseif ok and c == 0x5C then
            out[#out + 1] = "\\\\"
            i = i + 1
        elseif ok and (width > 1 or (c >= 0x20 and c ~= 0x7F)) then
            out[#out + 1] = raw:sub(i, i + width - 1)
            i = i + width
        else
            out[#out + 1] = string.format("\\x%02X", c)
            i = i + 1
        end
    end
    return table.concat(out)
end

-- A text in double quotes for the Info column: printable, its quotes escaped,
-- so that a name cannot end the quote and pose as further fields.
local function quoted(raw)
    local text = printable(raw)
    if text:find('"', 1, true) then text = text:gsub('"', '\\"') end
    return '"' .. text .. '"'
end

-- Texts of numbers, looked up: Lua turns a number into text through the C
-- library's printf, which costs more than the rest of an Info line.
local DEC3, PAD3, HEX1, HEX2 = {}, {}, {}, {}
for i = 0, 999 do
    DEC3[i] = string.format("%d", i)
    PAD3[i] = string.format("%03d", i)
end
for i = 0, 255 do
    HEX1[i] = string.format("%x", i)
    HEX2[i] = string.format("%02x", i)
end

-- A whole number from 0 to 2^32 - 1 in decimal.
local function decimal(n)
    if n < 1000 then return DEC3[n] end
    local low = n % 1000
    n = (n - low) / 1000
    if n < 1000 then return DEC3[n] .. PAD3[low] end
    local mid = n % 1000
    n = (n - mid) / 1000
    if n < 1000 then return DEC3[n] .. PAD3[mid] .. PAD3[low] end
    local high = n % 1000
    n = (n - high) / 1000
    return DEC3[n] .. PAD3[high] .. PAD3[mid] .. PAD3[low]
end
-- The telegram being dissected, one at a time: its buffer, a Lua copy of the
-- captured bytes (a read through the buffer costs a call into Wireshark each
-- time), the bytes captured and the length the datagram had on the wire.
local tvb_, raw_, captured_, length_ = nil, "", 0, 0

local function take(tvb)
    tvb_ = tvb
    captured_ = tvb:len()
    raw_ = captured_ > 0 and tvb:raw(0, captured_) or ""
    length_ = tvb:reported_len()
end

local function fits(offset, count)
    return offset >= 0 and count >= 0 and offset + count <= captured_
end

local function u8(offset)
    if offset >= 0 and offset < captured_ then return raw_:byte(offset + 1) end
    return nil
end

local function u16(offset)
    if offset >= 0 and offset + 2 <= captured_ then
        local high, low = raw_:byte(offset + 1, offset + 2)
        return high * 256 + low
    end
    return nil
end

-- The captured bytes from offset, at most count of them.
local function bytes(offset, count)
    return raw_:sub(offset + 1, offset + count)
end

-- The 16 bytes at offset as an IPv6 address in the form Wireshark shows:
-- groups in lower case without leading zeros, the longest run of two or more
-- zero groups (the first of equal ones) as "::". nil for an address whose
-- first 80 bits are zero, where an IPv4 address may be written into it:
-- those are left to Wireshark.
local IPV6_GROUPS = {}
local function ipv6_text(offset)
    local zeros, run, best, best_run = true, 0, 0, 1
    local n = 0
    for i = 0, 7 do
        local high, low = raw_:byte(offset + 2 * i + 1, offset + 2 * i + 2)
        if high == 0 and low == 0 then
            run = run + 1
            if run > best_run then best, best_run = i - run + 1, run end
        else
            run = 0
            if i < 5 then zeros = false end
        end
    end
    if zeros then return nil end
    local i = 0
    while i <= 7 do
        if best_run >= 2 and i == best then
            if i == 0 then n = n + 1; IPV6_GROUPS[n] = "" end
            n = n + 1
            IPV6_GROUPS[n] = ""
            i = i + best_run
            if i > 7 then n = n + 1; IPV6_GROUPS[n] = "" end
        else
            local high, low = raw_:byte(offset + 2 * i + 1, offset + 2 * i + 2)
            n = n + 1
            IPV6_GROUPS[n] = high == 0 and HEX1[low] or HEX1[high] .. HEX2[low]
            i = i + 1
        end
    end
    return table.concat(IPV6_GROUPS, ":", 1, n)
end

-- How much of the protocol tree a telegram gets. Wireshark shows the tree
-- (packet details, tshark -V or -T json), or builds one that nobody sees, for
-- a display filter, a colouring rule or a tap: then only the fields that one
-- of them names are wanted, and none when no kalmo field is named. The
-- protocol item and the expert items are always there (Expert Information,
-- _ws.expert).
local TREE_SHOWN, TREE_NAMED, TREE_NONE = 1, 2, 3
local mode_ = TREE_SHOWN

-- Wireshark's tree and buffer methods, looked up once on the first telegram
-- rather than through the objects' metatables for every item.
local add_, range_, referenced_, set_generated_

-- Whether the field goes into the tree under parent.
local function wanted(parent, field)
    return mode_ == TREE_SHOWN or (mode_ == TREE_NAMED and referenced_(parent, field))
end

-- The field over count bytes at offset; the parent when the field is not
-- wanted, so that an expert item still finds its place.
local function put(parent, field, offset, count)
    if mode_ ~= TREE_SHOWN and (mode_ == TREE_NONE or not referenced_(parent, field)) then
        return parent
    end
    return add_(parent, field, range_(tvb_, offset, count))
end

-- A field that the dissector works out (range optional).
local function put_generated(parent, field, value, range)
    if not wanted(parent, field) then return end
    if range then
        set_generated_(add_(parent, field, range, value))
    else
        set_generated_(add_(parent, field, value))
    end
end

-- What a telegram lacks: items beyond the end of the datagram (malformed),
-- and items that the datagram has but the capture does not (snap length);
-- nil while it lacks nothing. Reported and emptied by note_missing.
local beyond_, uncaptured_ = nil, nil

local function lack(name, offset, count)
    if offset + count <= length_ then
        uncaptured_ = uncaptured_ or {}
        uncaptured_[#uncaptured_ + 1] = name
    else
        beyond_ = beyond_ or {}
        beyond_[#beyond_ + 1] = name
    end
end

-- Adds a field when its bytes are present, else notes that they are not.
local function add_field(tree, field, offset, count, name)
    if fits(offset, count) then
        put(tree, field, offset, count)
    else
        lack(name, offset, count)
    end
end

-- One text item of an IPv4 answer or setup: length byte L at p, then L bytes.
-- The reader-side rule: a text ends at its first zero byte, and bytes missing
-- from the datagram read as zero. Returns the position after the item and
-- whether that position is known (false when the length byte was not captured).
local function add_text(tree, p, length_field, text_field, label)
    local L = u8(p)
    if L == nil then
        lack(label .. " (its length byte)", p, 1)
        put_generated(tree, text_field, "")
        return p + 1, p >= length_
    end
    put(tree, length_field, p, 1)
    local start = p + 1
    local present = captured_ - start
    if present > L then present = L end
    if present < 0 then present = 0 end
    local text = bytes(start, present)
    local zero = text:find("\0", 1, true)
    if zero then text = text:sub(1, zero - 1) end
    local item = tree
    if wanted(tree, text_field) then
        if present > 0 then
            item = add_(tree, text_field, range_(tvb_, start, present), printable(text))
        else
            item = add_(tree, text_field, range_(tvb_, p, 1), "")
        end
    end
    if present < L then
        lack(string.format("%s (%d of its %d bytes)", label, present, L), start, L)
    end
    if zero then
        item:add_proto_expert_info(e.text_zero,
            string.format("%s ends at the zero byte at offset %d; the rest of its %d bytes is not part of it",
                          label, start + zero - 1, L))
    end
    return start + L, true
end

-- An item with bit fields under it, all over the same bytes.
local function add_bits(tree, field, bit_fields, offset, count)
    if mode_ == TREE_NONE then return end
    local range
    local item = tree
    if wanted(tree, field) then
        range = range_(tvb_, offset, count)
        item = add_(tree, field, range)
    end
    for i = 1, #bit_fields do
        local bit_field = bit_fields[i]
        if wanted(item, bit_field) then
            range = range or range_(tvb_, offset, count)
            add_(item, bit_field, range)
        end
    end
end

-- The state byte and its two meaningful bits.
local STATE_BIT_FIELDS = { f.state_enabled, f.state_dhcp }
local function add_state(tree, offset)
    add_bits(tree, f.state, STATE_BIT_FIELDS, offset, 1)
end

-- The field mask and its bits; returns the mask.
local MASK_BIT_FIELDS = { f.mask_device_id, f.mask_mac, f.mask_ip, f.mask_mask, f.mask_gateway,
                          f.mask_port, f.mask_text1, f.mask_text2, f.mask_type_ext }
local function add_field_mask(tree)
    add_bits(tree, f.field_mask, MASK_BIT_FIELDS, 2, 2)
    return u16(2)
end

-- A field of the fixed part: dissected when its mask bit is set; otherwise the
-- bytes are ignored by both sides and shown only as a note.
local NOT_CARRIED = {}
local function fixed_field(tree, mask, bit, field, offset, count, name)
    if mask % (bit + bit) >= bit then
        if offset + count > captured_ then
            lack(name, offset, count)
        elseif mode_ == TREE_SHOWN or (mode_ == TREE_NAMED and referenced_(tree, field)) then
            add_(tree, field, range_(tvb_, offset, count))
        end
    elseif mode_ == TREE_SHOWN and fits(offset, count) then
        local label = NOT_CARRIED[name]
        if label == nil then
            label = name .. ": not carried (mask bit clear)"
            NOT_CARRIED[name] = label
        end
        add_(tree, range_(tvb_, offset, count), label)
    end
end

local function note_missing(root)
    if beyond_ then
        root:add_proto_expert_info(e.missing,
            string.format("The telegram ends after %d bytes; missing: %s", length_, table.concat(beyond_, ", ")))
    end
    if uncaptured_ then
        root:add_proto_expert_info(e.not_captured,
            string.format("%d of %d bytes captured; not captured: %s", captured_, length_,
                          table.concat(uncaptured_, ", ")))
    end
    beyond_, uncaptured_ = nil, nil
end

local function note_trailing(root, finish)
    if length_ > finish then
        local count = math.min(length_, captured_) - finish
        local item = root
        if count > 0 then item = put(root, f.trailing, finish, count) end
        item:add_proto_expert_info(e.trailing,
            string.format("%d bytes after the last announced item (byte %d)", length_ - finish, finish))
    end
end

local function add_header(root, kind)
    put_generated(root, f.kind, kind)
    put(root, f.type, 0, 1)
end

local function check_byte1(root, consequence)
    local b1 = u8(1)
    if b1 == nil then return end
    local item = put(root, f.byte1, 1, 1)
    if b1 ~= 0 then
        item:add_proto_expert_info(e.byte1, string.format("Byte 1 is 0x%02X, not zero: %s", b1, consequence))
    end
end

local function dissect_request(root)
    add_header(root, KIND_REQUEST)
    if length_ ~= REQUEST_LENGTH then
        root:add_proto_expert_info(e.length,
            string.format("A request is 5 bytes; this one has %d", length_))
    end
    if fits(1, 4) then
        local item = put(root, f.request_data, 1, 4)
        if bytes(1, 4) ~= "\0\0\28\155" then
            item:add_proto_expert_info(e.request_data)
        end
    else
        lack("request bytes 1 to 4", 1, 4)
        note_missing(root)
    end
    note_trailing(root, REQUEST_LENGTH)
end

-- Answers to a request arrive at its source endpoint.
local function note_requester(pinfo)
    local port = pinfo.src_port
    local key = tostring(pinfo.src) .. ":" .. port
    local seen = requesters[key]
    local number = pinfo.number
    if seen == nil or number < seen then
        requesters[key] = number
    end
    if not added_ports[port] and port ~= PORT and udp_ports:get_dissector(port) == nil then
        udp_ports:add(port, kalmo)
        added_ports[port] = true
    end
end

-- The fixed part shared by IPv4 answers and setup telegrams (bytes 2 to 29),
-- then the variable part. Returns the end of the telegram as its items
-- announce it (nil when a length byte that would tell was not captured) and
-- the mask.
local function dissect_ipv4_body(root, is_setup)
    local mask = add_field_mask(root)
    if fits(4, 1) then add_state(root, 4) else lack("state", 4, 1) end
    add_field(root, f.reader_type, 5, 1, "reader type")
    fixed_field(root, mask, MASK_DEVICE_ID, f.device_id, 6, 4, "device id")
    fixed_field(root, mask, MASK_MAC, f.mac, 10, 6, "MAC address")
    fixed_field(root, mask, MASK_IP, f.ip, 16, 4, "IP address")
    fixed_field(root, mask, MASK_MASK, f.mask, 20, 4, "subnet mask")
    fixed_field(root, mask, MASK_GATEWAY, f.gateway, 24, 4, "gateway address")
    fixed_field(root, mask, MASK_PORT, f.port, 28, 2, "port number")

    -- Variable part: the setup carries text 1 only; an answer both texts and
    -- the reader-type extension, each only when its bit is set.
    local p, known = IPV4_FIXED, true
    if has(mask, MASK_TEXT1) then
        local k
        p, k = add_text(root, p, f.text1_length, f.text1, "text 1")
        known = known and k
    end
    if not is_setup then
        if has(mask, MASK_TEXT2) then
            local k
            p, k = add_text(root, p, f.text2_length, f.text2, "text 2")
            known = known and k
        end
        if has(mask, MASK_TYPE_EXT) then
            if fits(p, 2) then
                local ext = put(root, f.type_ext, p, 2)
                put(ext, f.type_ext_skipped, p, 1)
                local high
                if wanted(ext, f.reader_type_high) then
                    high = range_(tvb_, p + 1, 1)
                    add_(ext, f.reader_type_high, high)
                end
                if wanted(root, f.reader_type_full) then
                    put_generated(root, f.reader_type_full, u8(p + 1) * 256 + (u8(5) or 0),
                                  high or range_(tvb_, p + 1, 1))
                end
            else
                lack("reader-type extension", p, 2)
            end
            p = p + 2
        end
    end
    if not known then p = nil end
    return p, mask
end

local function dissect_ipv4_answer(root)
    add_header(root, KIND_ANSWER)
    check_byte1(root, "the library ignores this answer")
    if length_ < IPV4_FIXED or length_ > IPV4_LONGEST then
        root:add_proto_expert_info(e.length,
            string.format("An IPv4 answer is 30 to 544 bytes; this one has %d: the library ignores it", length_))
    end
    if not fits(0, 4) then
        lack("field mask", 2, 2)
        note_missing(root)
        return
    end
    local finish = dissect_ipv4_body(root, false)
    note_missing(root)
    if finish and length_ >= IPV4_FIXED then note_trailing(root, finish) end
end

local function dissect_ipv6_answer(root)
    add_header(root, KIND_ANSWER)
    check_byte1(root, "the library ignores this answer")
    if length_ ~= IPV6_LENGTH then
        root:add_proto_expert_info(e.length,
            string.format("An IPv6 answer is 66 bytes; this one has %d: the library ignores it", length_))
    end
    if not fits(0, 4) then
        lack("field mask", 2, 2)
        note_missing(root)
        return
    end
    local mask = add_field_mask(root)
    if fits(4, 1) then add_state(root, 4) else lack("state", 4, 1) end
    add_field(root, f.reader_type, 5, 1, "reader type")
    fixed_field(root, mask, MASK_DEVICE_ID, f.device_id, 6, 4, "device id")
    fixed_field(root, mask, MASK_MAC, f.mac, 10, 6, "MAC address")
    fixed_field(root, mask, MASK_IP, f.ip6, 16, 16, "IPv6 address")
    fixed_field(root, mask, MASK_MASK, f.mask6, 32, 16, "prefix mask")
    fixed_field(root, mask, MASK_GATEWAY, f.gateway6, 48, 16, "gateway address")
    fixed_field(root, mask, MASK_PORT, f.port, 64, 2, "port number")
    note_missing(root)
    note_trailing(root, IPV6_LENGTH)
end

local function dissect_setup(root)
    add_header(root, KIND_SETUP)
    check_byte1(root, "readers are not expected to take it")
    if not fits(0, 4) then
        -- The capture may hold less than the datagram had (snap length): that
        -- is said by the note on what was not captured, not as a wrong length.
        if length_ < IPV4_FIXED then
            root:add_proto_expert_info(e.length,
                string.format("A setup telegram is at least 30 bytes; this one has %d", length_))
        end
        lack("field mask", 2, 2)
        note_missing(root)
        return
    end
    local finish, mask = dissect_ipv4_body(root, true)
    if finish and length_ ~= finish then
        root:add_proto_expert_info(e.length,
            string.format("This setup telegram announces %d bytes and has %d", finish, length_))
    end
    note_missing(root)
    if finish and length_ > finish then note_trailing(root, finish) end
    if not has(mask, MASK_DEVICE_ID) and not has(mask, MASK_MAC) then
        root:add_proto_expert_info(e.no_identity,
            "Mask bits 0 and 1 are clear: the telegram names no reader")
    end
end

local function dissect_unknown(root)
    put_generated(root, f.kind, KIND_UNKNOWN)
    local code = u8(0)
    if code == nil then
        root:add_proto_expert_info(e.length, "An empty datagram")
        return
    end
    local item = put(root, f.type, 0, 1)
    item:add_proto_expert_info(e.unknown_type,
        string.format("Type 0x%02X is none of 1 to 4, 0x11 and 0x12", code))
end

-- The start of the Info column: "Answer LAN IPv4", by kind and type.
local INFO_HEADS = {}
for kind, name in pairs(KIND_NAMES) do
    INFO_HEADS[kind] = {}
    for code, port in pairs(PORT_NAMES) do INFO_HEADS[kind][code] = name .. " " .. port end
end

-- The Info column: "Answer LAN IPv4 id=7 ip=10.1.2.3 text1="door"", from
-- the captured bytes alone, with or without a protocol tree.
local function summary(kind)
    local code = u8(0)
    if kind == KIND_UNKNOWN then
        if code == nil then return "Empty datagram" end
        return string.format("Unknown telegram type 0x%02X, %d bytes", code, length_)
    end
    local head = INFO_HEADS[kind][code]
    if kind == KIND_REQUEST then return head end
    if not fits(0, 4) then return head .. " (truncated)" end
    local mask = u16(2)
    local info = head
    if has(mask, MASK_DEVICE_ID) and fits(6, 4) then
        info = info .. " id=" .. decimal(u16(6) * 65536 + u16(8))
    end
    if code == 0x03 or code == 0x04 then
        if has(mask, MASK_IP) and fits(16, 16) then
            info = info .. " ip=" .. (ipv6_text(16) or tostring(range_(tvb_, 16, 16):ipv6()))
        end
        return info
    end
    if has(mask, MASK_IP) and fits(16, 4) then
        local a, b, c, d = raw_:byte(17, 20)
        info = info .. " ip=" .. DEC3[a] .. "." .. DEC3[b] .. "." .. DEC3[c] .. "." .. DEC3[d]
    end
    -- Text 1 as the reader takes it: up to its first zero byte.
    local L = has(mask, MASK_TEXT1) and u8(IPV4_FIXED)
    if L then
        local text = bytes(IPV4_FIXED + 1, L)
        local zero = text:find("\0", 1, true)
        if zero then text = text:sub(1, zero - 1) end
        if #text > 0 then info = info .. " text1=" .. quoted(text) end
    end
    return info
end

-- Which telegram the datagram is. Requests and answers share the codes 1 to
-- 4: requests go to port 50000 and are shorter than any answer; answers go
-- to the requester's port (from port 50000 or any other).
local function classify(to_port)
    local code = u8(0)
    if code == nil then return KIND_UNKNOWN end
    if code == 0x11 or code == 0x12 then return KIND_SETUP end
    if code >= 1 and code <= 4 then
        if to_port and length_ < IPV4_FIXED then return KIND_REQUEST end
        return KIND_ANSWER
    end
    return KIND_UNKNOWN
end

-- Whether the telegram gets no expert item: the whole datagram captured, its
-- length the one that its items announce, byte 1 zero, texts without a zero
-- byte, a request with the usual bytes, a setup that names its reader.
local REQUESTS = {}
for code = 1, 4 do REQUESTS[code] = string.char(code, 0, 0, 0x1C, 0x9B) end
local function unremarkable(kind)
    if captured_ ~= length_ then return false end
    local code, b1 = raw_:byte(1, 2)
    if kind == KIND_REQUEST then return raw_ == REQUESTS[code] end
    if b1 ~= 0 or length_ < IPV4_FIXED then return false end
    if kind == KIND_ANSWER and code >= 3 then return length_ == IPV6_LENGTH end
    local is_setup = kind == KIND_SETUP
    if not is_setup and kind ~= KIND_ANSWER then return false end
    local mask = u16(2)
    if is_setup and not has(mask, MASK_DEVICE_ID) and not has(mask, MASK_MAC) then return false end
    local p = IPV4_FIXED
    for _, bit in ipairs(is_setup and TEXT_BITS_SETUP or TEXT_BITS_ANSWER) do
        if has(mask, bit) then
            local L = raw_:byte(p + 1)
            if L == nil then return false end
            local zero = raw_:find("\0", p + 2, true)
            if zero and zero <= p + 1 + L then return false end
            p = p + 1 + L
        end
    end
    if not is_setup and has(mask, MASK_TYPE_EXT) then p = p + 2 end
    return p == length_
end

local ROOT_TEXTS = {}
for kind, name in pairs(KIND_NAMES) do ROOT_TEXTS[kind] = ", " .. name end

local handle  -- this dissector, to ask whether a filter names any of its fields

local function dissect(tvb, pinfo, tree)
    take(tvb)
    beyond_, uncaptured_ = nil, nil
    if range_ == nil then
        range_ = tvb.range
        add_, set_generated_ = tree.add, tree.set_generated
        -- A Wireshark whose Lua cannot tell which fields are named gets
        -- every item in every tree.
        local known, referenced = pcall(function() return tree.referenced end)
        if known and referenced then referenced_ = referenced end
        handle = Dissector.get("kalmo")
    end
    local cols = pinfo.cols
    cols.protocol = "KALMO"
    local kind = classify(pinfo.dst_port == PORT)
    cols.info = summary(kind)
    if kind == KIND_REQUEST then note_requester(pinfo) end
    -- A tree item without a text is no tree at all: Wireshark wants only the
    -- columns (tshark's one-line summaries).
    if tree.text == nil then return captured_ end
    if tree.visible or referenced_ == nil then
        mode_ = TREE_SHOWN
    elseif referenced_(tree, handle) then
        mode_ = TREE_NAMED
    else
        mode_ = TREE_NONE
    end
    local root = add_(tree, kalmo, tvb())
    -- Nobody sees this tree and no filter reads a field of it: what is left
    -- to add is expert items, and most telegrams have none.
    if mode_ == TREE_NONE and unremarkable(kind) then return captured_ end
    if kind == KIND_REQUEST then
        dissect_request(root)
    elseif kind == KIND_SETUP then
        dissect_setup(root)
    elseif kind == KIND_ANSWER then
        if u8(0) <= 2 then
            dissect_ipv4_answer(root)
        else
            dissect_ipv6_answer(root)
        end
    else
        dissect_unknown(root)
    end
    if mode_ == TREE_SHOWN then root:append_text(ROOT_TEXTS[kind]) end
    return captured_
end

-- Runs the dissection in protected mode: whatever happens inside, the packet
-- gets an expert item instead of a Lua error.
local internal = ProtoExpert.new("kalmo.expert.internal", "Dissector fault",
                                 expert.group.UNDECODED, expert.severity.ERROR)
table.insert(kalmo.experts, internal)

local function guarded(tvb, pinfo, tree)
    local ok, result = pcall(dissect, tvb, pinfo, tree)
    if ok then return result end
    tree:add_proto_expert_info(internal, "kalmo dissector fault: " .. tostring(result))
    return tvb:len()
end

-- The length that an IPv4 answer's mask announces; nil when an announced
-- text length lies beyond the datagram.
local function announced_ipv4_length(raw, mask)
    local p = IPV4_FIXED
    for _, bit in ipairs({ MASK_TEXT1, MASK_TEXT2 }) do
        if has(mask, bit) then
            local L = raw:byte(p + 1)
            if L == nil then return nil end
            p = p + 1 + L
        end
    end
    if has(mask, MASK_TYPE_EXT) then p = p + 2 end
    return p
end

-- The bytes of a network mask: ones, then zeros.
local MASK_BYTE = { [0x00] = true, [0x80] = true, [0xC0] = true, [0xE0] = true, [0xF0] = true,
                    [0xF8] = true, [0xFC] = true, [0xFE] = true }
local function contiguous(raw, first, count)
    local i, last = first, first + count - 1
    while i <= last and raw:byte(i) == 0xFF do i = i + 1 end
    if i > last then return true end
    if not MASK_BYTE[raw:byte(i)] then return false end
    for k = i + 1, last do
        if raw:byte(k) ~= 0 then return false end
    end
    return true
end

-- An answer from a reader that nobody in the capture asked: accepted only when
-- every byte agrees with the answer layout: the whole datagram captured, byte
-- 1 zero, a mask that announces every field of the fixed part and nothing
-- above bit 8, a subnet or prefix mask of ones then zeros, and for IPv4 the length
-- that the texts announce; for IPv6 exactly 66 bytes.
local function well_formed_answer(tvb)
    local n = tvb:len()
    if n < IPV4_FIXED or n > IPV4_LONGEST or n ~= tvb:reported_len() then return false end
    local code, b1, high, low = tvb:raw(0, 4):byte(1, 4)
    if b1 ~= 0 or code < 1 or code > 4 or high > 1 or low % 64 ~= 0x3F then return false end
    local raw = tvb:raw(0, n)
    if code >= 3 then
        return n == IPV6_LENGTH and contiguous(raw, 33, 16)
    end
    return contiguous(raw, 21, 4) and announced_ipv4_length(raw, high * 256 + low) == n
end

-- A datagram to an endpoint that sent a request in an earlier frame.
local function asked_before(pinfo)
    local asked = requesters[tostring(pinfo.dst) .. ":" .. pinfo.dst_port]
    return asked ~= nil and asked < pinfo.number
end

kalmo.prefs.heuristic = Pref.bool("Find answers on any UDP port", false,
    "Also take a well-formed answer for kalmo on a port that no request in the capture came from " ..
    "(a capture that begins after the request, a loopback capture that shows the answer first). " ..
    "This looks at every UDP datagram that no other dissector takes, which slows down captures " ..
    "with much UDP traffic.")

local function is_answer(tvb, pinfo)
    return asked_before(pinfo) or (kalmo.prefs.heuristic and well_formed_answer(tvb))
end

function kalmo.dissector(tvb, pinfo, tree)
    -- On a port that a request put into the table, only answers; any other
    -- datagram there goes back to the other dissectors.
    local src, dst = pinfo.src_port, pinfo.dst_port
    if src ~= PORT and dst ~= PORT and (added_ports[src] or added_ports[dst]) then
        local ok, answer = pcall(is_answer, tvb, pinfo)
        if not (ok and answer) then return 0 end
    end
    return guarded(tvb, pinfo, tree)
end

local function heuristic(tvb, pinfo, tree)
    if not kalmo.prefs.heuristic or pinfo.src_port == PORT or pinfo.dst_port == PORT then return false end
    local ok, answer = pcall(is_answer, tvb, pinfo)
    if not (ok and answer) then return false end
    guarded(tvb, pinfo, tree)
    return true
end

-- The heuristic joins the UDP list only once the preference is turned on:
-- while it is off, datagrams of other protocols never reach this dissector.
local heuristic_registered = false
function kalmo.prefs_changed()
    if kalmo.prefs.heuristic and not heuristic_registered then
        kalmo:register_heuristic("udp", heuristic)
        heuristic_registered = true
    end
end

udp_ports:add(PORT, kalmo)
