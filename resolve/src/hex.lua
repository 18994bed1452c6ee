-- Hex text as the helper reads it from the preference file: two lowercase
-- digits per byte, no separators.
local hex = {}

local function byte_hex(c) return string.format("%02x", c:byte()) end
local function hex_byte(h) return string.char(tonumber(h, 16)) end

function hex.encode(bytes)
  return (bytes:gsub(".", byte_hex))
end

-- The bytes of `text`, or nil when its length is odd or it holds anything
-- but hexadecimal digits (either case).
function hex.decode(text)
  if #text % 2 == 1 or text:find("[^%x]") then return nil end
  return (text:gsub("%x%x", hex_byte))
end

return hex
