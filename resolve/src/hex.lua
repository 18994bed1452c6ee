-- Hex text as the helper reads it from the preference file: two lowercase
-- digits per byte, no separators.
local hex = {}

-- Looked up by table rather than by a function per byte: a long answer is
-- hundreds of kilobytes, and the table form is several times faster.
local BYTE_HEX = {}
for b = 0, 255 do BYTE_HEX[string.char(b)] = string.format("%02x", b) end
local function hex_byte(h) return string.char(tonumber(h, 16)) end

function hex.encode(bytes)
  return (bytes:gsub(".", BYTE_HEX))
end

-- The bytes of `text`, or nil when its length is odd or it holds anything
-- but hexadecimal digits (either case).
function hex.decode(text)
  if #text % 2 == 1 or text:find("[^%x]") then return nil end
  return (text:gsub("%x%x", hex_byte))
end

return hex
