-- Reads the helper's request file as text; it is never run. The one form
-- accepted is the single line the helper writes:
--   return { id = "ID", session = "S", time = T, op = "OP", json = [=[JSON]=] }
-- followed by one line feed, where ID, S and OP are 1 to 127 ASCII letters,
-- digits, "-", "." or "_", T is decimal digits, and the long bracket has a
-- level of one or more. Anything else is refused with a reason.
local reader = {}

local TOKEN = "[%w%-%._]+"

local function token_ok(t) return #t >= 1 and #t <= 127 end

-- The table {id, session, time, op, json} of `text`, or nil and a reason.
function reader.parse(text)
  if type(text) ~= "string" then return nil, "no text" end
  local id, session, time, op, level, rest = text:match(
    '^return { id = "(' .. TOKEN .. ')", session = "(' .. TOKEN .. ')", time = (%d+), op = "(' ..
      TOKEN .. ')", json = %[(=+)%[(.*)$')
  if not id then return nil, "not a request" end
  if not (token_ok(id) and token_ok(session) and token_ok(op)) then return nil, "bad token" end
  local close = "]" .. level .. "]"
  local stop = rest:find(close, 1, true)
  if not stop then return nil, "truncated" end
  local tail = rest:sub(stop + #close)
  if tail ~= " }\n" and tail ~= " }" then return nil, "text after the request" end
  local body = rest:sub(1, stop - 1)
  -- What Lua itself would make of the long bracket: a line break right after
  -- the opening bracket is dropped, and each line break becomes "\n".
  local first = body:match("^\r\n") or body:match("^\n\r") or body:match("^[\r\n]")
  if first then body = body:sub(#first + 1) end
  body = body:gsub("\r\n", "\n"):gsub("\n\r", "\n"):gsub("\r", "\n")
  return { id = id, session = session, time = tonumber(time), op = op, json = body }
end

return reader
