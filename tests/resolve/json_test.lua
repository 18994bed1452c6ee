-- JSON both ways: tricky texts and numbers, written in the helper's own
-- form (compact, sorted keys, its escape set, positional numbers).
local t = dofile((debug.getinfo(1, "S").source:sub(2):match("^(.*)/[^/]*$") or ".") .. "/testing.lua")
local json = t.parts()("json")

-- Texts that decode and are written back unchanged (the helper's form).
t.cases("round trip", {
  { name = "empty object", text = "{}" },
  { name = "empty array", text = "[]" },
  { name = "nested empties", text = '{"a":[],"b":{},"c":[{}]}' },
  { name = "sorted keys", text = '{"A":1,"a":2,"b":null}' },
  { name = "escapes", text = '"quote \\" back \\\\ nl \\n cr \\r tab \\t"' },
  { name = "controls", text = '"\\u0000\\u0001\\u001f\\u0008\\u000c"' },
  { name = "line separators", text = '"\\u2028\\u2029"' },
  { name = "raw UTF-8 and DEL", text = '"é 😀 \127 /"' },
  { name = "long bracket closers", text = '"]] ]=] ]==]"' },
  { name = "integers", text = "[0,-1,999999999999999,-999999999999999]" },
  { name = "fractions", text = "[0.1,2.5,0.30000000000000004,-0.00000015]" },
  { name = "large positional", text = "[1000000000000000,100000000000000000000]" },
  { name = "tiny", text = "[0.000000000000000000001]" },
  { name = "beyond 2^53 kept", text = "[9007199254740993,-123456789012345678901234567890]" },
  { name = "literals", text = "[true,false,null]" },
}, function(c)
  local v, err = json.decode(c.text)
  t.ok(err == nil, tostring(err))
  t.eq(json.encode(v), c.text)
end)

t.cases("decoding", {
  { name = "surrogate pair", text = '"\\ud83d\\ude00"', want = "😀" },
  { name = "lone high surrogate", text = '"\\ud83dA"', want = "\239\191\189A" },
  { name = "lone low surrogate", text = '"\\ude00"', want = "\239\191\189" },
  { name = "high then non-low escape", text = '"\\ud83d\\u0041"', want = "\239\191\189A" },
  { name = "slash escape", text = '"\\/"', want = "/" },
  { name = "white space", text = ' \t\r\n"x" \n', want = "x" },
}, function(c)
  local v, err = json.decode(c.text)
  t.ok(err == nil, tostring(err))
  t.eq(v, c.want)
end)

t.cases("refused", {
  { text = "" }, { text = "{" }, { text = '{"a":1,}' }, { text = "[1,]" }, { text = "[1 2]" },
  { text = '{a:1}' }, { text = '"abc' }, { text = '"\\x"' }, { text = '"\\u12"' }, { text = "1-2" },
  { text = "-" }, { text = "nul" }, { text = "[1] x" }, { text = '"a\nb"' }, { text = "NaN" },
  { name = "65 deep", text = string.rep("[", 65) .. string.rep("]", 65) },
}, function(c)
  local v, err = json.decode(c.text)
  t.eq(v, nil, c.text)
  t.ok(type(err) == "string" and #err > 0, "a message")
end)

t.case("64 levels are accepted", function()
  t.ok(json.decode(string.rep("[", 64) .. string.rep("]", 64)) ~= nil)
end)

t.cases("numbers the script computes", {
  { v = 3.0, want = "3" }, { v = -0.0, want = "0" }, { v = 1e15, want = "1000000000000000" },
  { v = 1e21, want = "1000000000000000000000" }, { v = 1.5e-7, want = "0.00000015" },
  { v = 5e-324, want = "0." .. string.rep("0", 323) .. "5" }, { v = 0.1 + 0.2, want = "0.30000000000000004" },
  { v = 0 / 0, want = "null" }, { v = math.huge, want = "null" }, { v = 29.97, want = "29.97" },
  { v = 86400, want = "86400" },
}, function(c) t.eq(json.encode(c.v), c.want) end)

t.case("the number written reads back as the same double", function()
  math.randomseed(7)
  for _ = 1, 2000 do
    local x = (math.random() - 0.5) * 10 ^ math.random(-30, 30)
    t.eq(tonumber(json.encode(x)), x, tostring(x))
  end
end)

t.case("tables the script builds", function()
  t.eq(json.encode({ 1, 2, 3 }), "[1,2,3]")
  t.eq(json.encode({}), "{}")
  t.eq(json.encode(json.array()), "[]")
  t.eq(json.encode({ b = 1, a = { x = json.null }, c = nil }), '{"a":{"x":null},"b":1}')
  t.eq(json.encode({ [1] = "a", [3] = "c" }), '{"1":"a","3":"c"}')
end)

t.case("invalid UTF-8 is written as U+FFFD", function()
  t.eq(json.encode("a\255b\237\160\128"), '"a\239\191\189b\239\191\189\239\191\189\239\191\189"')
  t.eq(json.encode("\240\159\152"), '"\239\191\189\239\191\189\239\191\189"')
end)

t.case("values it cannot write are refused with a message", function()
  local loop = {}
  loop.self = loop
  local v, err = json.encode(loop)
  t.eq(v, nil)
  t.ok(err:find("itself"), err)
  v, err = json.encode({ f = print })
  t.eq(v, nil)
  t.ok(err:find("function"), err)
end)

t.cases("numbers from parameters", {
  { v = 12, want = 12 }, { v = "12.5", want = 12.5 }, { v = " 1", want = nil }, { v = true, want = nil },
  { v = json.big("9007199254740993"), want = 9007199254740992 },
}, function(c) t.eq(json.tonumber(c.v), c.want) end)

t.finish()
