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
-- for every requester, so answers are found by a heuristic: a datagram to an
-- endpoint that sent a request earlier in the capture is read as an answer
-- whatever it holds (and marked when it is malformed); any other datagram only
-- when it is a well-formed answer in every respect.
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
-- first frame that did; answers arrive there. Emptied for every new capture.
local requesters = {}

function kalmo.init()
    requesters = {}
end

local function has(value, bit)
    return math.floor(value / bit) % 2 == 1
end

-- The bytes as a display text: valid UTF-8 as it is, any other byte as \xNN.
local function printable(raw)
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
        if ok and (width > 1 or (c >= 0x20 and c ~= 0x7F)) then
            out[#out + 1] = raw:sub(i, i + width - 1)
            i = i + width
        else
            out[#out + 1] = string.format("\\x%02X", c)
            i = i + 1
        end
    end
    return table.concat(out)
end

-- What one telegram dissection works with: the buffer, the bytes captured
-- and the length that the datagram had on the wire.
local function reader(tvb)
    local r = { tvb = tvb, captured = tvb:len(), length = tvb:reported_len() }
    function r.fits(offset, count)
        return offset >= 0 and count >= 0 and offset + count <= r.captured
    end
    function r.u8(offset)
        if r.fits(offset, 1) then return tvb(offset, 1):uint() end
        return nil
    end
    function r.u16(offset)
        if r.fits(offset, 2) then return tvb(offset, 2):uint() end
        return nil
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
    local raw = ""
    if present > 0 then raw = r.tvb(start, present):raw() end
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
    local item = tree:add(f.state, r.tvb(offset, 1))
    item:add(f.state_enabled, r.tvb(offset, 1))
    item:add(f.state_dhcp, r.tvb(offset, 1))
end

-- The field mask and its bits; returns the mask.
local function add_field_mask(r, tree)
    local mask = r.u16(2)
    local item = tree:add(f.field_mask, r.tvb(2, 2))
    for _, bit_field in ipairs({ f.mask_device_id, f.mask_mac, f.mask_ip, f.mask_mask, f.mask_gateway,
                                 f.mask_port, f.mask_text1, f.mask_text2, f.mask_type_ext }) do
        item:add(bit_field, r.tvb(2, 2))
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
    local code = r.u8(0)
    add_header(r, root, KIND_REQUEST)
    pinfo.cols.info = "Request " .. PORT_NAMES[code]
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
    -- Answers to this request arrive at its source endpoint.
    local key = tostring(pinfo.src) .. ":" .. tostring(pinfo.src_port)
    local seen = requesters[key]
    if seen == nil or pinfo.number < seen then
        requesters[key] = pinfo.number
    end
end

-- The fixed part shared by IPv4 answers and setup telegrams (bytes 2 to 29),
-- then the variable part. Returns the Info text of the settings.
local function dissect_ipv4_body(r, root, is_setup, missing)
    local mask = add_field_mask(r, root)
    if r.fits(4, 1) then add_state(r, root, 4) else lack(r, missing, "state", 4, 1) end
    add_field(r, root, f.reader_type, 5, 1, "reader type", missing)
    local id = fixed_field(r, root, mask, MASK_DEVICE_ID, f.device_id, 6, 4, "device id", missing)
    fixed_field(r, root, mask, MASK_MAC, f.mac, 10, 6, "MAC address", missing)
    local ip = fixed_field(r, root, mask, MASK_IP, f.ip, 16, 4, "IP address", missing)
    fixed_field(r, root, mask, MASK_MASK, f.mask, 20, 4, "subnet mask", missing)
    fixed_field(r, root, mask, MASK_GATEWAY, f.gateway, 24, 4, "gateway address", missing)
    fixed_field(r, root, mask, MASK_PORT, f.port, 28, 2, "port number", missing)

    local info = {}
    if id then info[#info + 1] = "id=" .. r.tvb(6, 4):uint() end
    if ip then info[#info + 1] = "ip=" .. tostring(r.tvb(16, 4):ipv4()) end

    -- Variable part: the setup carries text 1 only; an answer both texts and
    -- the reader-type extension, each only when its bit is set.
    local p, known = IPV4_FIXED, true
    if has(mask, MASK_TEXT1) then
        local k, text
        p, k, text = add_text(r, root, p, f.text1_length, f.text1, "text 1", missing)
        known = known and k
        if #text > 0 then info[#info + 1] = string.format("text1=\"%s\"", printable(text)) end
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
                ext:add(f.type_ext_skipped, r.tvb(p, 1))
                ext:add(f.reader_type_high, r.tvb(p + 1, 1))
                local low = r.u8(5) or 0
                root:add(f.reader_type_full, r.tvb(p + 1, 1), r.u8(p + 1) * 256 + low):set_generated()
            else
                lack(r, missing, "reader-type extension", p, 2)
            end
            p = p + 2
        end
    end
    -- The end of the telegram as its items announce it, nil when a length
    -- byte that would tell was not captured.
    if not known then p = nil end
    return p, info, mask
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
        pinfo.cols.info = info_text("Answer", r.u8(0), { "(truncated)" })
        return
    end
    local finish, info = dissect_ipv4_body(r, root, false, missing)
    note_missing(r, root, missing)
    if finish and r.length >= IPV4_FIXED then note_trailing(r, root, finish) end
    pinfo.cols.info = info_text("Answer", r.u8(0), info)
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
        pinfo.cols.info = info_text("Answer", r.u8(0), { "(truncated)" })
        return
    end
    local missing = gaps()
    local mask = add_field_mask(r, root)
    if r.fits(4, 1) then add_state(r, root, 4) else lack(r, missing, "state", 4, 1) end
    add_field(r, root, f.reader_type, 5, 1, "reader type", missing)
    local id = fixed_field(r, root, mask, MASK_DEVICE_ID, f.device_id, 6, 4, "device id", missing)
    fixed_field(r, root, mask, MASK_MAC, f.mac, 10, 6, "MAC address", missing)
    local ip = fixed_field(r, root, mask, MASK_IP, f.ip6, 16, 16, "IPv6 address", missing)
    fixed_field(r, root, mask, MASK_MASK, f.mask6, 32, 16, "prefix mask", missing)
    fixed_field(r, root, mask, MASK_GATEWAY, f.gateway6, 48, 16, "gateway address", missing)
    fixed_field(r, root, mask, MASK_PORT, f.port, 64, 2, "port number", missing)
    note_missing(r, root, missing)
    note_trailing(r, root, IPV6_LENGTH)
    local info = {}
    if id then info[#info + 1] = "id=" .. r.tvb(6, 4):uint() end
    if ip then info[#info + 1] = "ip=" .. tostring(r.tvb(16, 16):ipv6()) end
    pinfo.cols.info = info_text("Answer", r.u8(0), info)
end

local function dissect_setup(r, pinfo, root)
    add_header(r, root, KIND_SETUP)
    check_byte1(r, root, "readers are not expected to take it")
    if not r.fits(0, 4) then
        root:add_proto_expert_info(e.length,
            string.format("A setup telegram is at least 30 bytes; this one has %d", r.length))
        local missing = gaps()
        lack(r, missing, "field mask", 2, 2)
        note_missing(r, root, missing)
        pinfo.cols.info = info_text("Setup", r.u8(0), { "(truncated)" })
        return
    end
    local missing = gaps()
    local finish, info, mask = dissect_ipv4_body(r, root, true, missing)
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
    pinfo.cols.info = info_text("Setup", r.u8(0), info)
end

local function dissect_unknown(r, pinfo, root)
    root:add(f.kind, KIND_UNKNOWN):set_generated()
    local code = r.u8(0)
    if code == nil then
        root:add_proto_expert_info(e.length, "An empty datagram")
        pinfo.cols.info = "Empty datagram"
        return
    end
    local item = root:add(f.type, r.tvb(0, 1))
    item:add_proto_expert_info(e.unknown_type,
        string.format("Type 0x%02X is none of 1 to 4, 0x11 and 0x12", code))
    pinfo.cols.info = string.format("Unknown telegram type 0x%02X, %d bytes", code, r.length)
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
    local root = tree:add(kalmo, tvb())
    local kind = classify(r, pinfo.dst_port == PORT)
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

function kalmo.dissector(tvb, pinfo, tree)
    return guarded(tvb, pinfo, tree)
end

-- The length that an IPv4 answer's mask announces, read from the captured
-- bytes; nil when an announced text length lies beyond them.
local function announced_ipv4_length(r, mask)
    local p = IPV4_FIXED
    for _, bit in ipairs({ MASK_TEXT1, MASK_TEXT2 }) do
        if has(mask, bit) then
            local L = r.u8(p)
            if L == nil then return nil end
            p = p + 1 + L
        end
    end
    if has(mask, MASK_TYPE_EXT) then p = p + 2 end
    return p
end

-- An answer from a reader that nobody in the capture asked: accepted only when
-- every byte agrees with the answer layout.
local function well_formed_answer(r)
    local code, b1 = r.u8(0), r.u8(1)
    if code == nil or b1 ~= 0 or code < 1 or code > 4 or r.captured ~= r.length then return false end
    if code >= 3 then return r.length == IPV6_LENGTH end
    if r.length < IPV4_FIXED or r.length > IPV4_LONGEST then return false end
    return announced_ipv4_length(r, r.u16(2)) == r.length
end

local function is_answer(tvb, pinfo)
    if pinfo.src_port == PORT or pinfo.dst_port == PORT then return false end
    local key = tostring(pinfo.dst) .. ":" .. tostring(pinfo.dst_port)
    local asked = requesters[key]
    return (asked ~= nil and asked < pinfo.number) or well_formed_answer(reader(tvb))
end

local function heuristic(tvb, pinfo, tree)
    local ok, answer = pcall(is_answer, tvb, pinfo)
    if not (ok and answer) then return false end
    guarded(tvb, pinfo, tree)
    return true
end

DissectorTable.get("udp.port"):add(PORT, kalmo)
kalmo:register_heuristic("udp", heuristic)
