-- JSON for the bridge: decoding the helper's request parameters and writing
-- answers in the helper's own form (compact, keys sorted, the same escape
-- set and positional numbers), so that a value passed through unchanged
-- comes back byte for byte.
--
-- Values: null is json.null; arrays and objects are tables marked with
-- json.array() / json.object() (decoding marks them, so an empty array and
-- an empty object stay apart). An unmarked table is written as an array
-- when its keys are exactly 1..n (n > 0), otherwise as an object. Integer
-- literals of 2^53 or more in magnitude cannot be held exactly by a Lua
-- number; they are decoded as json.big values that keep their digits and
-- are written back unchanged (json.tonumber turns them into numbers).
local json = {}

json.null = setmetatable({}, { __tostring = function() return "null" end })
local array_mt = { __jsontype = "array" }
local object_mt = { __jsontype = "object" }
local big_mt = { __jsontype = "big", __tostring = function(b) return b.text end }

function json.array(t) return setmetatable(t or {}, array_mt) end
function json.object(t) return setmetatable(t or {}, object_mt) end
function json.big(text) return setmetatable({ text = text }, big_mt) end
function json.is_array(v) return type(v) == "table" and getmetatable(v) == array_mt end
function json.is_object(v) return type(v) == "table" and getmetatable(v) == object_mt end
function json.is_big(v) return type(v) == "table" and getmetatable(v) == big_mt end

local MAX_DEPTH = 64
local TWO53 = 9007199254740992

-- ---------------------------------------------------------------------------
-- UTF-8

-- The length of the valid UTF-8 sequence at s[i], or nil (no overlong
-- forms, no surrogates, nothing above U+10FFFF).
local function utf8_len(s, i)
  local c = s:byte(i)
  if c < 0x80 then return 1 end
  local n, lo, hi
  if c >= 0xC2 and c <= 0xDF then n, lo, hi = 2, 0x80, 0xBF
  elseif c == 0xE0 then n, lo, hi = 3, 0xA0, 0xBF
  elseif c == 0xED then n, lo, hi = 3, 0x80, 0x9F
  elseif c >= 0xE1 and c <= 0xEF then n, lo, hi = 3, 0x80, 0xBF
  elseif c == 0xF0 then n, lo, hi = 4, 0x90, 0xBF
  elseif c >= 0xF1 and c <= 0xF3 then n, lo, hi = 4, 0x80, 0xBF
  elseif c == 0xF4 then n, lo, hi = 4, 0x80, 0x8F
  else return nil end
  local b = s:byte(i + 1)
  if not b or b < lo or b > hi then return nil end
  for k = 2, n - 1 do
    b = s:byte(i + k)
    if not b or b < 0x80 or b > 0xBF then return nil end
  end
  return n
end
json.utf8_len = utf8_len

-- `s` with every invalid UTF-8 sequence replaced by U+FFFD (the helper
-- refuses answers that are not valid UTF-8).
function json.valid_utf8(s)
  if not s:find("[\128-\255]") then return s end
  local out, i, n = {}, 1, #s
  while i <= n do
    local len = utf8_len(s, i)
    if len then
      out[#out + 1] = s:sub(i, i + len - 1)
      i = i + len
    else
      out[#out + 1] = "\239\191\189"
      i = i + 1
    end
  end
  return table.concat(out)
end

local function utf8_of(cp)
  if cp < 0x80 then return string.char(cp) end
  if cp < 0x800 then return string.char(0xC0 + math.floor(cp / 64), 0x80 + cp % 64) end
  if cp < 0x10000 then
    return string.char(0xE0 + math.floor(cp / 4096), 0x80 + math.floor(cp / 64) % 64, 0x80 + cp % 64)
  end
  return string.char(0xF0 + math.floor(cp / 262144), 0x80 + math.floor(cp / 4096) % 64,
    0x80 + math.floor(cp / 64) % 64, 0x80 + cp % 64)
end

-- ---------------------------------------------------------------------------
-- Decoding

local escapes = { ['"'] = '"', ["\\"] = "\\", ["/"] = "/", b = "\b", f = "\f", n = "\n", r = "\r", t = "\t" }

local decode_value

local function fail(pos, what) error({ json_error = what .. " at " .. (pos - 1) }, 0) end

local function skip_ws(s, pos)
  return s:find("[^ \t\r\n]", pos) or #s + 1
end

local function hex4(s, pos)
  local h = s:sub(pos, pos + 3)
  if #h < 4 then fail(pos, "short escape") end
  if not h:find("^%x%x%x%x$") then fail(pos, "bad escape") end
  return tonumber(h, 16)
end

local function decode_string(s, pos)
  -- pos is just after the opening quote
  local out, start = {}, pos
  while true do
    local q = s:find('["\\%z\1-\31]', pos)
    if not q then fail(start, "unterminated string") end
    local c = s:sub(q, q)
    if c == '"' then
      out[#out + 1] = s:sub(pos, q - 1)
      return table.concat(out), q + 1
    elseif c == "\\" then
      out[#out + 1] = s:sub(pos, q - 1)
      local e = s:sub(q + 1, q + 1)
      if e == "u" then
        local cp = hex4(s, q + 2)
        pos = q + 6
        if cp >= 0xD800 and cp <= 0xDBFF and s:sub(pos, pos + 1) == "\\u" then
          local ok, lo = pcall(hex4, s, pos + 2)
          if ok and lo >= 0xDC00 and lo <= 0xDFFF then
            cp = 0x10000 + (cp - 0xD800) * 1024 + (lo - 0xDC00)
            pos = pos + 6
          end
        end
        if cp >= 0xD800 and cp <= 0xDFFF then cp = 0xFFFD end
        out[#out + 1] = utf8_of(cp)
      elseif escapes[e] then
        out[#out + 1] = escapes[e]
        pos = q + 2
      else
        fail(q, "bad escape")
      end
    else
      fail(q, "control character in string")
    end
  end
end

local function decode_number(s, pos)
  local text = s:match("^-?%d+%.?%d*[eE]?[-+]?%d*", pos)
  if not text or not text:find("^-?%d+$") and not text:find("^-?%d+%.%d+$")
      and not text:find("^-?%d+%.?%d*[eE][-+]?%d+$") then
    fail(pos, "bad number")
  end
  local n = tonumber(text)
  if not n then fail(pos, "bad number") end
  if text:find("^-?%d+$") and math.abs(n) >= TWO53 then
    return json.big(text), pos + #text
  end
  return n, pos + #text
end

local function decode_array(s, pos, depth)
  local arr, n = json.array(), 0
  pos = skip_ws(s, pos)
  if s:sub(pos, pos) == "]" then return arr, pos + 1 end
  while true do
    local v
    v, pos = decode_value(s, pos, depth)
    n = n + 1
    arr[n] = v
    pos = skip_ws(s, pos)
    local c = s:sub(pos, pos)
    if c == "]" then return arr, pos + 1 end
    if c ~= "," then fail(pos, "expected , or ]") end
    pos = pos + 1
  end
end

local function decode_object(s, pos, depth)
  local obj = json.object()
  pos = skip_ws(s, pos)
  if s:sub(pos, pos) == "}" then return obj, pos + 1 end
  while true do
    pos = skip_ws(s, pos)
    if s:sub(pos, pos) ~= '"' then fail(pos, "expected string") end
    local key
    key, pos = decode_string(s, pos + 1)
    pos = skip_ws(s, pos)
    if s:sub(pos, pos) ~= ":" then fail(pos, "expected :") end
    local v
    v, pos = decode_value(s, pos + 1, depth)
    obj[key] = v
    pos = skip_ws(s, pos)
    local c = s:sub(pos, pos)
    if c == "}" then return obj, pos + 1 end
    if c ~= "," then fail(pos, "expected , or }") end
    pos = pos + 1
  end
end

decode_value = function(s, pos, depth)
  pos = skip_ws(s, pos)
  local c = s:sub(pos, pos)
  if c == "{" or c == "[" then
    if depth >= MAX_DEPTH then fail(pos, "too deep") end
    if c == "{" then return decode_object(s, pos + 1, depth + 1) end
    return decode_array(s, pos + 1, depth + 1)
  end
  if c == '"' then return decode_string(s, pos + 1) end
  if c == "-" or c:find("^%d$") then return decode_number(s, pos) end
  if s:sub(pos, pos + 3) == "true" then return true, pos + 4 end
  if s:sub(pos, pos + 4) == "false" then return false, pos + 5 end
  if s:sub(pos, pos + 3) == "null" then return json.null, pos + 4 end
  fail(pos, "unexpected input")
end

-- The value of the JSON text `s`, or nil and a message.
function json.decode(s)
  if type(s) ~= "string" then return nil, "not a text" end
  local ok, value, pos = pcall(decode_value, s, 1, 0)
  if not ok then
    if type(value) == "table" and value.json_error then return nil, value.json_error end
    error(value, 0)
  end
  pos = skip_ws(s, pos)
  if pos <= #s then return nil, "text after the value at " .. (pos - 1) end
  return value
end

-- ---------------------------------------------------------------------------
-- Encoding

local string_escapes = { ['"'] = '\\"', ["\\"] = "\\\\", ["\n"] = "\\n", ["\r"] = "\\r", ["\t"] = "\\t" }
for c = 0, 31 do
  local ch = string.char(c)
  if not string_escapes[ch] then string_escapes[ch] = string.format("\\u%04x", c) end
end

local function encode_string(s)
  -- Most texts (keys, names, paths) need no escape and no UTF-8 check.
  if not s:find('[%z\1-\31"\\\128-\255]') then return '"' .. s .. '"' end
  -- A piece of a long answer is ASCII JSON full of quotes: two plain
  -- replacements are several times faster than a look-up per match.
  if not s:find("[%z\1-\31\128-\255]") then
    return '"' .. s:gsub("\\", "\\\\"):gsub('"', '\\"') .. '"'
  end
  s = json.valid_utf8(s)
  s = s:gsub('[%z\1-\31"\\]', string_escapes)
  s = s:gsub("\226\128\168", "\\u2028"):gsub("\226\128\169", "\\u2029")
  return '"' .. s .. '"'
end

-- The shortest decimal digits that read back as x, laid out without an
-- exponent (the helper's number form).
local function encode_number(x)
  if x ~= x or x == math.huge or x == -math.huge then return "null" end
  if x == math.floor(x) and math.abs(x) < 1e15 then
    return string.format("%d", x)
  end
  local text
  for precision = 0, 16 do
    text = string.format("%." .. precision .. "e", x)
    if tonumber(text) == x then break end
  end
  -- "-d.ddde+XX" -> sign, digits, exponent
  local sign, first, rest, exp = text:match("^(-?)(%d)%.?(%d*)e([-+]%d+)$")
  local digits = (first .. rest):gsub("0+$", "")
  if digits == "" then digits = "0" end
  local point = tonumber(exp) + 1 -- digits before the point
  local out
  if point <= 0 then
    out = "0." .. string.rep("0", -point) .. digits
  elseif point >= #digits then
    out = digits .. string.rep("0", point - #digits)
  else
    out = digits:sub(1, point) .. "." .. digits:sub(point + 1)
  end
  return sign .. out
end
json.encode_number = encode_number

local function sequence_length(t)
  local n = 0
  for k in pairs(t) do
    if type(k) ~= "number" or k < 1 or k ~= math.floor(k) then return nil end
    n = n + 1
  end
  for k = 1, n do
    if t[k] == nil then return nil end
  end
  return n
end

local encode_value

local function encode_table(t, out, seen, depth)
  if seen[t] then error("cannot encode a table that contains itself", 0) end
  if depth > 200 then error("value nested too deeply", 0) end
  seen[t] = true
  local mt = getmetatable(t)
  local n = mt ~= object_mt and sequence_length(t)
  if mt == array_mt or (n and n > 0) then
    n = n or #t
    out[#out + 1] = "["
    for k = 1, n do
      if k > 1 then out[#out + 1] = "," end
      encode_value(t[k], out, seen, depth + 1)
    end
    out[#out + 1] = "]"
  else
    local keys = {}
    for k in pairs(t) do
      if type(k) == "string" then keys[#keys + 1] = k
      elseif type(k) == "number" then keys[#keys + 1] = encode_number(k)
      else error("cannot encode a key of type " .. type(k), 0) end
    end
    table.sort(keys)
    out[#out + 1] = "{"
    for k, key in ipairs(keys) do
      if k > 1 then out[#out + 1] = "," end
      out[#out + 1] = encode_string(key)
      out[#out + 1] = ":"
      local v = t[key]
      if v == nil then v = t[tonumber(key)] end
      encode_value(v, out, seen, depth + 1)
    end
    out[#out + 1] = "}"
  end
  seen[t] = nil
end

encode_value = function(v, out, seen, depth)
  local kind = type(v)
  if v == nil or v == json.null then out[#out + 1] = "null"
  elseif kind == "boolean" then out[#out + 1] = v and "true" or "false"
  elseif kind == "number" then out[#out + 1] = encode_number(v)
  elseif kind == "string" then out[#out + 1] = encode_string(v)
  elseif json.is_big(v) then out[#out + 1] = v.text
  elseif kind == "table" then encode_table(v, out, seen, depth)
  else error("cannot encode a value of type " .. kind, 0) end
end

-- The compact JSON text of `v`, or nil and a message.
function json.encode(v)
  local out = {}
  local ok, err = pcall(encode_value, v, out, {}, 0)
  if not ok then return nil, tostring(err) end
  return table.concat(out)
end

-- ---------------------------------------------------------------------------
-- Reading parameters

-- A number from a number, a big integer or a text holding a number
-- (as the helper reads numeric parameters), else nil.
function json.tonumber(v)
  if type(v) == "number" then return v end
  if json.is_big(v) then return tonumber(v.text) end
  if type(v) == "string" and v:find("^[-+]?%d*%.?%d*[eE]?[-+]?%d*$") then return tonumber(v) end
  return nil
end

return json
