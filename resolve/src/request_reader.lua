-- Reads the helper's request file as text; it is never run. The one form
-- accepted is the single line the helper writes:
--   return { id = "ID", session = "S", time = T, op = "OP", json = [=[JSON]=] }
-- followed by one line feed, where ID, S and OP are 1 to 127 ASCII letters,
-- digits, "-", "." or "_", T is decimal digits, and the long bracket has a
-- level of one or more. Anything else is refused with a reason.
local reader = {}

local TOKEN = "[%w%-%._]+"

local function token_ok(t) return #t >= 1 and #t <= 127 end
local function is_token(v) return type(v) == "string" and token_ok(v) and v:match("^" .. TOKEN .. "$") ~= nil end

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

local FIELDS = { id = is_token, session = is_token, op = is_token,
  time = function(v) return type(v) == "number" and v >= 0 and v == math.floor(v) end,
  json = function(v) return type(v) == "string" end }

-- The request of a table a host reader made of the file (bmd.readfile, or
-- the sandboxed chunk below): exactly the five fields, each of its kind;
-- anything else is refused with a reason.
function reader.from_table(t)
  if type(t) ~= "table" or getmetatable(t) ~= nil then return nil, "not a request" end
  for key, value in pairs(t) do
    local check = FIELDS[key]
    if not check then return nil, "unknown field " .. tostring(key) end
    if not check(value) then return nil, "bad " .. key end
  end
  for key in pairs(FIELDS) do
    if t[key] == nil then return nil, "no " .. key end
  end
  return { id = t.id, session = t.session, time = t.time, op = t.op, json = t.json }
end

-- The opcodes of compiled chunk `f` as a set, by LuaJIT's own listing of
-- its instructions (`util` is jit.util), and whether it holds closures.
local function opcodes(f, util)
  local info = util.funcinfo(f)
  local set = {}
  for pc = 0, (info and info.bytecodes or 0) do
    local ins = util.funcbc(f, pc)
    if ins then set[ins % 256] = true end
  end
  return set, info and info.children
end

-- Whether compiled chunk `f` does no more than a request of the helper's
-- own form does (build one table of constants and return it): no call,
-- loop, jump, closure or global. Judged against the opcodes of such a
-- request compiled here (`compile_text` is loadstring); nil when the host
-- gives no listing (jit.util) or no compiler for the reference.
function reader.only_builds_a_table(f, util, compile_text)
  if not (util and util.funcinfo and util.funcbc and compile_text) then return nil end
  local ok, reference = pcall(compile_text,
    'return { id = "i", session = "s", time = 1, op = "o", json = [=[{}]=], x = { 1.5, false, -2 } }\n')
  if not ok or type(reference) ~= "function" then return nil end
  local allowed = opcodes(reference, util)
  local used, children = opcodes(f, util)
  if children then return false end
  for op in pairs(used) do
    if not allowed[op] then return false end
  end
  return true
end

-- The request in the file at `path` where the host gives no way to read
-- its text but can compile it (`compile` is loadfile): the chunk runs with
-- an empty environment, so it reaches none of the script's globals, and
-- only after LuaJIT's listing (jit.util, when the host has it) shows that it
-- does nothing but build a table; its value must then pass from_table.
-- (Without the listing, a chunk of another form could still loop or build
-- long strings inside its empty environment; only the user's own programs
-- can write the bridge folder.)
function reader.load_sandboxed(compile, path, util, compile_text)
  local ok, f = pcall(compile, path)
  if not ok or type(f) ~= "function" then return nil, "cannot read the request" end
  if not setfenv then return nil, "cannot read the request safely" end
  setfenv(f, {})
  if reader.only_builds_a_table(f, util, compile_text) == false then return nil, "not a request" end
  local ran, value = pcall(f)
  if not ran then return nil, "not a request" end
  return reader.from_table(value)
end

return reader
