-- Hex text as the helper reads it from the preference file: two lowercase
-- digits per byte, no separators.
local hex = {}

local function hex_byte(h) return string.char(tonumber(h, 16)) end

-- 64 bytes at a time through one format: a long answer is hundreds of
-- kilobytes, and this is about ten times faster than a function per byte.
local BLOCK = 64
local BLOCK_FORMAT = string.rep("%02x", BLOCK)

function hex.encode(bytes)
  local out, n = {}, #bytes
  local full = n - n % BLOCK
  for i = 1, full, BLOCK do out[#out + 1] = BLOCK_FORMAT:format(bytes:byte(i, i + BLOCK - 1)) end
  if full < n then out[#out + 1] = string.rep("%02x", n - full):format(bytes:byte(full + 1, n)) end
  return table.concat(out)
end

-- The bytes of `text`, or nil when its length is odd or it holds anything
-- but hexadecimal digits (either case).
function hex.decode(text)
  if #text % 2 == 1 or text:find("[^%x]") then return nil end
  return (text:gsub("%x%x", hex_byte))
end

return hex
