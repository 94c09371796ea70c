-- SPDX-License-Identifier: MIT
-- Copyright (c) 2026 the kalmo authors
--
-- What a protocol tree costs in Wireshark's Lua binding, whatever the
-- dissector does: the protocol item and KALMO_FLOOR_ITEMS (26, what the kalmo
-- dissector shows on average for the telegrams of dissector_captures.py)
-- one-byte fields, each over its own bytes, on the ports of those captures.
-- No column, no check, no decoding. For dissector_bench.py --dissector:
--
--   bench/dissector_bench.py --dissector bench/dissector_floor.lua --other 0 \
--       --field-filter "kalmofloor.f1 == 1"
local floor = Proto("kalmofloor", "Lua tree floor")
local count = tonumber(os.getenv("KALMO_FLOOR_ITEMS") or "26")
local fields = {}
for i = 1, count do
    fields[i] = ProtoField.uint8("kalmofloor.f" .. i, "Field " .. i, base.HEX)
end
floor.fields = fields

function floor.dissector(tvb, pinfo, tree)
    local n = tvb:len()
    if n == 0 then return 0 end
    local root = tree:add(floor, tvb())
    for i = 1, count do
        root:add(fields[i], tvb:range((i - 1) % n, 1))
    end
    return n
end

local udp_ports = DissectorTable.get("udp.port")
for _, port in ipairs({ 50000, 40001, 40002, 40003, 40004, 40010 }) do
    udp_ports:add(port, floor)
end
