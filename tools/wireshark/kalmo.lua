-- SPDX-License-Identifier: MIT
-- Copyright (c) 2026 the kalmo authors
--
-- Wireshark dissector for the kalmo reader telegrams: discovery requests,
-- IPv4 and IPv6 answers and the two setup telegrams, all UDP over IPv4.
--
--   tshark -X lua_script:kalmo.lua -r capture.pcapng -Y kalmo
--   (or copy the file into Wireshark's personal plugins folder)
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

local function has(value, bit)
    return math.floor(value / bit) % 2 == 1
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
    return '"' .. printable(raw):gsub('"', '\\"') .. '"'
end

-- What one telegram dissection works with: the buffer, the bytes captured
-- and the length that the datagram had on the wire. Numbers are read from a
-- Lua copy of the captured bytes: a read through the buffer costs a call into
-- Wireshark each time.
local function reader(tvb)
    local captured = tvb:len()
    local raw = ""
    if captured > 0 then raw = tvb:raw(0, captured) end
    local r = { tvb = tvb, captured = captured, length = tvb:reported_len() }
    function r.fits(offset, count)
        return offset >= 0 and count >= 0 and offset + count <= captured
    end
    function r.u8(offset)
        if offset >= 0 and offset < captured then return raw:byte(offset + 1) end
        return nil
    end
    function r.u16(offset)
        if offset >= 0 and offset + 2 <= captured then
            local high, low = raw:byte(offset + 1, offset + 2)
            return high * 256 + low
        end
        return nil
    end
    -- The captured bytes from offset, at most count of them.
    function r.bytes(offset, count)
        return raw:sub(offset + 1, offset + count)
    end
    return r
end

-- What a telegram lacks: items beyond the end of the datagram (malformed),
-- and items that the datagram has but the capture does not (snap length).
local function gaps()
    return { beyond = {}, uncaptured = {} }
end

local function lack(r, missing, name, offset, count)
    if offset + count <= r.length then
        missing.uncaptured[#missing.uncaptured + 1] = name
    else
        missing.beyond[#missing.beyond + 1] = name
    end
end

-- Adds a field when its bytes are present, else notes that they are not.
local function add_field(r, tree, field, offset, count, name, missing)
    if r.fits(offset, count) then
        return tree:add(field, r.tvb(offset, count))
    end
    lack(r, missing, name, offset, count)
    return nil
end

-- One text item of an IPv4 answer or setup: length byte L at p, then L bytes.
-- The reader-side rule: a text ends at its first zero byte, and bytes missing
-- from the datagram read as zero. Returns the position after the item and
-- whether that position is known (false when the length byte was not captured).
local function add_text(r, tree, p, length_field, text_field, label, missing)
    local L = r.u8(p)
    if L == nil then
        lack(r, missing, label .. " (its length byte)", p, 1)
        tree:add(text_field, ""):set_generated()
        return p + 1, p >= r.length, ""
    end
    tree:add(length_field, r.tvb(p, 1))
    local start = p + 1
    local present = math.max(0, math.min(L, r.captured - start))
    local raw = r.bytes(start, present)
    local zero = raw:find("\0", 1, true)
    local text = raw
    if zero then text = raw:sub(1, zero - 1) end
    local item
    if present > 0 then
        item = tree:add(text_field, r.tvb(start, present), printable(text))
    else
        item = tree:add(text_field, r.tvb(p, 1), "")
    end
    if present < L then
        lack(r, missing, string.format("%s (%d of its %d bytes)", label, present, L), start, L)
    end
    if zero then
        item:add_proto_expert_info(e.text_zero,
            string.format("%s ends at the zero byte at offset %d; the rest of its %d bytes is not part of it",
                          label, start + zero - 1, L))
    end
    return start + L, true, text
end

-- The state byte and its two meaningful bits.
local function add_state(r, tree, offset)
    local range = r.tvb(offset, 1)
    local item = tree:add(f.state, range)
    item:add(f.state_enabled, range)
    item:add(f.state_dhcp, range)
end

-- The field mask and its bits; returns the mask.
local MASK_BIT_FIELDS = { f.mask_device_id, f.mask_mac, f.mask_ip, f.mask_mask, f.mask_gateway,
                          f.mask_port, f.mask_text1, f.mask_text2, f.mask_type_ext }
local function add_field_mask(r, tree)
    local mask = r.u16(2)
    local range = r.tvb(2, 2)
    local item = tree:add(f.field_mask, range)
    for i = 1, #MASK_BIT_FIELDS do
        item:add(MASK_BIT_FIELDS[i], range)
    end
    return mask
end

-- A field of the fixed part: dissected when its mask bit is set; otherwise the
-- bytes are ignored by both sides and shown only as a note.
local function fixed_field(r, tree, mask, bit, field, offset, count, name, missing)
    if has(mask, bit) then
        return add_field(r, tree, field, offset, count, name, missing)
    end
    if r.fits(offset, count) then
        tree:add(r.tvb(offset, count), name .. ": not carried (mask bit clear)")
    end
    return nil
end

local function note_missing(r, root, missing)
    if #missing.beyond > 0 then
        root:add_proto_expert_info(e.missing,
            string.format("The telegram ends after %d bytes; missing: %s", r.length,
                          table.concat(missing.beyond, ", ")))
    end
    if #missing.uncaptured > 0 then
        root:add_proto_expert_info(e.not_captured,
            string.format("%d of %d bytes captured; not captured: %s", r.captured, r.length,
                          table.concat(missing.uncaptured, ", ")))
    end
end

local function note_trailing(r, root, finish)
    if r.length > finish then
        local count = math.min(r.length, r.captured) - finish
        local item
        if count > 0 then
            item = root:add(f.trailing, r.tvb(finish, count))
        else
            item = root
        end
        item:add_proto_expert_info(e.trailing,
            string.format("%d bytes after the last announced item (byte %d)", r.length - finish, finish))
    end
end

-- "Answer LAN IPv4 id=7 ip=10.1.2.3": the Info column of a telegram.
local function info_text(kind, code, details)
    local text = kind .. " " .. PORT_NAMES[code]
    if details and #details > 0 then text = text .. " " .. table.concat(details, " ") end
    return text
end

local function add_header(r, root, kind)
    root:add(f.kind, kind):set_generated()
    root:add(f.type, r.tvb(0, 1))
end

local function check_byte1(r, root, consequence)
    local b1 = r.u8(1)
    if b1 == nil then return end
    local item = root:add(f.byte1, r.tvb(1, 1))
    if b1 ~= 0 then
        item:add_proto_expert_info(e.byte1, string.format("Byte 1 is 0x%02X, not zero: %s", b1, consequence))
    end
end

local function dissect_request(r, pinfo, root)
    add_header(r, root, KIND_REQUEST)
    if r.length ~= REQUEST_LENGTH then
        root:add_proto_expert_info(e.length,
            string.format("A request is 5 bytes; this one has %d", r.length))
    end
    if r.fits(1, 4) then
        local item = root:add(f.request_data, r.tvb(1, 4))
        if r.tvb(1, 4):bytes():tohex() ~= "00001C9B" then
            item:add_proto_expert_info(e.request_data)
        end
    else
        local missing = gaps()
        lack(r, missing, "request bytes 1 to 4", 1, 4)
        note_missing(r, root, missing)
    end
    note_trailing(r, root, REQUEST_LENGTH)
end

-- Answers to a request arrive at its source endpoint.
local function note_requester(pinfo)
    local port = pinfo.src_port
    local key = tostring(pinfo.src) .. ":" .. port
    local seen = requesters[key]
    if seen == nil or pinfo.number < seen then
        requesters[key] = pinfo.number
    end
    if not added_ports[port] and port ~= PORT and udp_ports:get_dissector(port) == nil then
        udp_ports:add(port, kalmo)
        added_ports[port] = true
    end
end

-- The fixed part shared by IPv4 answers and setup telegrams (bytes 2 to 29),
-- then the variable part. Returns the Info text of the settings.
local function dissect_ipv4_body(r, root, is_setup, missing)
    local mask = add_field_mask(r, root)
    if r.fits(4, 1) then add_state(r, root, 4) else lack(r, missing, "state", 4, 1) end
    add_field(r, root, f.reader_type, 5, 1, "reader type", missing)
    fixed_field(r, root, mask, MASK_DEVICE_ID, f.device_id, 6, 4, "device id", missing)
    fixed_field(r, root, mask, MASK_MAC, f.mac, 10, 6, "MAC address", missing)
    fixed_field(r, root, mask, MASK_IP, f.ip, 16, 4, "IP address", missing)
    fixed_field(r, root, mask, MASK_MASK, f.mask, 20, 4, "subnet mask", missing)
    fixed_field(r, root, mask, MASK_GATEWAY, f.gateway, 24, 4, "gateway address", missing)
    fixed_field(r, root, mask, MASK_PORT, f.port, 28, 2, "port number", missing)

    -- Variable part: the setup carries text 1 only; an answer both texts and
    -- the reader-type extension, each only when its bit is set.
    local p, known = IPV4_FIXED, true
    if has(mask, MASK_TEXT1) then
        local k
        p, k = add_text(r, root, p, f.text1_length, f.text1, "text 1", missing)
        known = known and k
    end
    if not is_setup then
        if has(mask, MASK_TEXT2) then
            local k
            p, k = add_text(r, root, p, f.text2_length, f.text2, "text 2", missing)
            known = known and k
        end
        if has(mask, MASK_TYPE_EXT) then
            if r.fits(p, 2) then
                local ext = root:add(f.type_ext, r.tvb(p, 2))
                local high = r.tvb(p + 1, 1)
                ext:add(f.type_ext_skipped, r.tvb(p, 1))
                ext:add(f.reader_type_high, high)
                local low = r.u8(5) or 0
                root:add(f.reader_type_full, high, r.u8(p + 1) * 256 + low):set_generated()
            else
                lack(r, missing, "reader-type extension", p, 2)
            end
            p = p + 2
        end
    end
    -- The end of the telegram as its items announce it, nil when a length
    -- byte that would tell was not captured.
    if not known then p = nil end
    return p, mask
end

local function dissect_ipv4_answer(r, pinfo, root)
    add_header(r, root, KIND_ANSWER)
    check_byte1(r, root, "the library ignores this answer")
    local missing = gaps()
    if r.length < IPV4_FIXED or r.length > IPV4_LONGEST then
        root:add_proto_expert_info(e.length,
            string.format("An IPv4 answer is 30 to 544 bytes; this one has %d: the library ignores it", r.length))
    end
    if not r.fits(0, 4) then
        local missing = gaps()
        lack(r, missing, "field mask", 2, 2)
        note_missing(r, root, missing)
        return
    end
    local finish = dissect_ipv4_body(r, root, false, missing)
    note_missing(r, root, missing)
    if finish and r.length >= IPV4_FIXED then note_trailing(r, root, finish) end
end

local function dissect_ipv6_answer(r, pinfo, root)
    add_header(r, root, KIND_ANSWER)
    check_byte1(r, root, "the library ignores this answer")
    if r.length ~= IPV6_LENGTH then
        root:add_proto_expert_info(e.length,
            string.format("An IPv6 answer is 66 bytes; this one has %d: the library ignores it", r.length))
    end
    if not r.fits(0, 4) then
        local missing = gaps()
        lack(r, missing, "field mask", 2, 2)
        note_missing(r, root, missing)
        return
    end
    local missing = gaps()
    local mask = add_field_mask(r, root)
    if r.fits(4, 1) then add_state(r, root, 4) else lack(r, missing, "state", 4, 1) end
    add_field(r, root, f.reader_type, 5, 1, "reader type", missing)
    fixed_field(r, root, mask, MASK_DEVICE_ID, f.device_id, 6, 4, "device id", missing)
    fixed_field(r, root, mask, MASK_MAC, f.mac, 10, 6, "MAC address", missing)
    fixed_field(r, root, mask, MASK_IP, f.ip6, 16, 16, "IPv6 address", missing)
    fixed_field(r, root, mask, MASK_MASK, f.mask6, 32, 16, "prefix mask", missing)
    fixed_field(r, root, mask, MASK_GATEWAY, f.gateway6, 48, 16, "gateway address", missing)
    fixed_field(r, root, mask, MASK_PORT, f.port, 64, 2, "port number", missing)
    note_missing(r, root, missing)
    note_trailing(r, root, IPV6_LENGTH)
end

local function dissect_setup(r, pinfo, root)
    add_header(r, root, KIND_SETUP)
    check_byte1(r, root, "readers are not expected to take it")
    if not r.fits(0, 4) then
        -- The capture may hold less than the datagram had (snap length): that
        -- is said by the note on what was not captured, not as a wrong length.
        if r.length < IPV4_FIXED then
            root:add_proto_expert_info(e.length,
                string.format("A setup telegram is at least 30 bytes; this one has %d", r.length))
        end
        local missing = gaps()
        lack(r, missing, "field mask", 2, 2)
        note_missing(r, root, missing)
        return
    end
    local missing = gaps()
    local finish, mask = dissect_ipv4_body(r, root, true, missing)
    if finish and r.length ~= finish then
        root:add_proto_expert_info(e.length,
            string.format("This setup telegram announces %d bytes and has %d", finish, r.length))
    end
    note_missing(r, root, missing)
    if finish and r.length > finish then note_trailing(r, root, finish) end
    if not has(mask, MASK_DEVICE_ID) and not has(mask, MASK_MAC) then
        root:add_proto_expert_info(e.no_identity,
            "Mask bits 0 and 1 are clear: the telegram names no reader")
    end
end

local function dissect_unknown(r, pinfo, root)
    root:add(f.kind, KIND_UNKNOWN):set_generated()
    local code = r.u8(0)
    if code == nil then
        root:add_proto_expert_info(e.length, "An empty datagram")
        return
    end
    local item = root:add(f.type, r.tvb(0, 1))
    item:add_proto_expert_info(e.unknown_type,
        string.format("Type 0x%02X is none of 1 to 4, 0x11 and 0x12", code))
end

-- The Info column: "Answer LAN IPv4 id=7 ip=10.1.2.3 text1="door"", from
-- the captured bytes alone, with or without a protocol tree.
local function summary(r, kind)
    local code = r.u8(0)
    if kind == KIND_UNKNOWN then
        if code == nil then return "Empty datagram" end
        return string.format("Unknown telegram type 0x%02X, %d bytes", code, r.length)
    end
    if kind == KIND_REQUEST then return "Request " .. PORT_NAMES[code] end
    local name = KIND_NAMES[kind]
    if not r.fits(0, 4) then return info_text(name, code, { "(truncated)" }) end
    local mask = r.u16(2)
    local info = {}
    if has(mask, MASK_DEVICE_ID) and r.fits(6, 4) then
        info[#info + 1] = "id=" .. (r.u16(6) * 65536 + r.u16(8))
    end
    if code == 0x03 or code == 0x04 then
        if has(mask, MASK_IP) and r.fits(16, 16) then
            info[#info + 1] = "ip=" .. tostring(r.tvb(16, 16):ipv6())
        end
        return info_text(name, code, info)
    end
    if has(mask, MASK_IP) and r.fits(16, 4) then
        info[#info + 1] = string.format("ip=%d.%d.%d.%d", r.u8(16), r.u8(17), r.u8(18), r.u8(19))
    end
    -- Text 1 as the reader takes it: up to its first zero byte.
    local L = has(mask, MASK_TEXT1) and r.u8(IPV4_FIXED)
    if L then
        local text = r.bytes(IPV4_FIXED + 1, L)
        local zero = text:find("\0", 1, true)
        if zero then text = text:sub(1, zero - 1) end
        if #text > 0 then info[#info + 1] = "text1=" .. quoted(text) end
    end
    return info_text(name, code, info)
end

-- Which telegram the datagram is. Requests and answers share the codes 1 to
-- 4: requests go to port 50000 and are shorter than any answer; answers go
-- to the requester's port (from port 50000 or any other).
local function classify(r, to_port)
    local code = r.u8(0)
    if code == nil then return KIND_UNKNOWN end
    if code == 0x11 or code == 0x12 then return KIND_SETUP end
    if code >= 1 and code <= 4 then
        if to_port and r.length < IPV4_FIXED then return KIND_REQUEST end
        return KIND_ANSWER
    end
    return KIND_UNKNOWN
end

local function dissect(tvb, pinfo, tree)
    local r = reader(tvb)
    pinfo.cols.protocol = "KALMO"
    local kind = classify(r, pinfo.dst_port == PORT)
    pinfo.cols.info = summary(r, kind)
    if kind == KIND_REQUEST then note_requester(pinfo) end
    -- A tree item without a text is no tree at all: Wireshark wants only the
    -- columns (tshark's one-line summaries), and every item would be a call
    -- into it for nothing.
    if tree.text == nil then return r.captured end
    local root = tree:add(kalmo, tvb())
    if kind == KIND_REQUEST then
        dissect_request(r, pinfo, root)
    elseif kind == KIND_SETUP then
        dissect_setup(r, pinfo, root)
    elseif kind == KIND_ANSWER then
        if r.u8(0) <= 2 then
            dissect_ipv4_answer(r, pinfo, root)
        else
            dissect_ipv6_answer(r, pinfo, root)
        end
    else
        dissect_unknown(r, pinfo, root)
    end
    root:append_text(", " .. KIND_NAMES[kind])
    return r.captured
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
