-- The request reader, hex, chunking, the folder rules and the preference
-- writer: each part on its own.
local here = debug.getinfo(1, "S").source:sub(2):match("^(.*)/[^/]*$") or "."
local t = dofile(here .. "/testing.lua")
local need = t.parts()
local reader, hex, chunks, layout, json = need("request_reader"), need("hex"), need("chunks"), need("layout"), need("json")

local function request(json_part, fields)
  fields = fields or {}
  return 'return { id = "' .. (fields.id or "0123456789abcdef") .. '", session = "' .. (fields.session or "brimvale-1") ..
    '", time = ' .. (fields.time or "1700000000") .. ', op = "' .. (fields.op or "ping") .. '", json = ' .. json_part ..
    (fields.tail or " }\n")
end

-- Exactly what the helper writes.
t.cases("requests read", {
  { name = "empty object", text = request("[=[{}]=]"), json = "{}" },
  { name = "null params", text = request("[=[null]=]"), json = "null" },
  { name = "params holding ]=]", text = request("[==[{\"a\":\"]=]\"}]==]"), json = '{"a":"]=]"}' },
  { name = "level 3", text = request("[===[\"]=] ]==]\"]===]"), json = '"]=] ]==]"' },
  { name = "no final line feed", text = request("[=[{}]=]", { tail = " }" }), json = "{}" },
  { name = "token characters", text = request("[=[1]=]", { op = "a.B-c_9", session = string.rep("s", 127) }), json = "1" },
  { name = "line feed after the bracket", text = request("[=[\n[1,\r\n2]]=]"), json = "[1,\n2]" },
}, function(c)
  local r, why = reader.parse(c.text)
  t.ok(r, tostring(why))
  t.eq(r.json, c.json)
  t.eq(r.id, "0123456789abcdef")
  t.eq(r.time, 1700000000)
end)

t.cases("requests refused", {
  { name = "truncated", text = request("[=[{}]=]"):sub(1, 60) },
  { name = "truncated in the bracket", text = request("[=[{\"a\":"):sub(1, -4) },
  { name = "level 0", text = request("[[{}]]") },
  { name = "extra field", text = request("[=[{}]=], extra = 1") },
  { name = "text after", text = request("[=[{}]=]", { tail = " }\nos.exit()" }) },
  { name = "bytecode", text = string.dump(function() return {} end) },
  { name = "other order", text = 'return { session = "s", id = "i", time = 1, op = "ping", json = [=[{}]=] }\n' },
  { name = "quote in op", text = request("[=[{}]=]", { op = 'pi"ng' }) },
  { name = "space in session", text = request("[=[{}]=]", { session = "a b" }) },
  { name = "128-byte id", text = request("[=[{}]=]", { id = string.rep("a", 128) }) },
  { name = "negative time", text = request("[=[{}]=]", { time = "-1" }) },
  { name = "code instead", text = 'return os.execute("true")\n' },
  { name = "empty", text = "" },
}, function(c)
  t.eq(reader.parse(c.text), nil)
end)

-- Where the host gives no text (no io): the table bmd.readfile makes of
-- the file, or the file compiled and run with an empty environment.
t.cases("requests read without io", {
  { name = "a table", table = { id = "abc", session = "s", time = 1, op = "ping", json = "{}" }, ok = true },
  { name = "extra field", table = { id = "abc", session = "s", time = 1, op = "ping", json = "{}", x = 1 } },
  { name = "missing field", table = { id = "abc", session = "s", time = 1, op = "ping" } },
  { name = "bad token", table = { id = "a b", session = "s", time = 1, op = "ping", json = "{}" } },
  { name = "json not text", table = { id = "abc", session = "s", time = 1, op = "ping", json = {} } },
  { name = "fractional time", table = { id = "abc", session = "s", time = 1.5, op = "ping", json = "{}" } },
  { name = "the helper's file", file = request("[==[{\"a\":\"]=]\"}]==]"), ok = true, json = '{"a":"]=]"}' },
  { name = "a call", file = 'return { id = ("a"):rep(3), session = "s", time = 1, op = "ping", json = "{}" }\n' },
  { name = "a loop", file = 'while true do end\n' },
  { name = "a global", file = 'return { id = "abc", session = os, time = 1, op = "ping", json = "{}" }\n' },
  { name = "a closure", file = 'return { id = "abc", session = "s", time = 1, op = "ping", json = function() end }\n' },
  { name = "not Lua", file = 'return { id = ' },
}, function(c)
  local r
  if c.table then
    r = reader.from_table(c.table)
  else
    local path = t.scratch() .. "/request.lua"
    t.write(path, c.file)
    r = reader.load_sandboxed(loadfile, path, require("jit.util"), loadstring)
  end
  t.eq(r ~= nil, c.ok == true, "read")
  if c.json then t.eq(r.json, c.json) end
end)

t.case("a sandboxed request reaches none of the script's globals", function()
  local path = t.scratch() .. "/request.lua"
  touched = nil
  t.write(path, 'touched = true return { id = "abc", session = "s", time = 1, op = "ping", json = "{}" }\n')
  t.eq(reader.load_sandboxed(loadfile, path, require("jit.util"), loadstring), nil, "refused by its listing")
  reader.load_sandboxed(loadfile, path, nil, nil) -- no listing: it runs, but in an empty environment
  t.eq(touched, nil)
end)

t.cases("hex", {
  { bytes = "", hex = "" }, { bytes = "{}", hex = "7b7d" }, { bytes = "\0\255é", hex = "00ffc3a9" },
}, function(c)
  t.eq(hex.encode(c.bytes), c.hex)
  t.eq(hex.decode(c.hex), c.bytes)
  t.eq(hex.decode(c.hex:upper()), c.bytes)
end)
t.case("hex refused", function()
  t.eq(hex.decode("7"), nil)
  t.eq(hex.decode("zz"), nil)
  t.eq(hex.decode("7b 7d"), nil)
end)

t.case("chunks end on character boundaries and join to the text", function()
  local text = string.rep("aé😀", 1000)
  local pieces = chunks.split(text, 10)
  t.eq(table.concat(pieces), text)
  for _, p in ipairs(pieces) do
    t.ok(#p <= 10 and #p > 0, "piece size")
    t.eq(json.valid_utf8(p), p, "each piece is valid UTF-8")
  end
end)

t.case("a long answer is announced and served piece by piece", function()
  local c = chunks.new(100)
  t.eq(c.wrap("short", '{"ok":true}'), '{"ok":true}')
  local long = json.encode({ ok = true, result = string.rep("x", 450) })
  local first = json.decode(c.wrap("id1", long))
  t.eq(first.chunks, 5)
  local parts = {}
  for n = 1, first.chunks do
    local a = c.answer({ index = n, of = "id1" })
    t.eq(a.ok, true)
    parts[n] = a.part
  end
  t.eq(table.concat(parts), long)
  t.eq(c.answer({ index = "2", of = "id1" }).part, parts[2], "an index given as text")
  for _, bad in ipairs({ { index = 6, of = "id1" }, { index = 0, of = "id1" }, { index = 1, of = "other" }, {} }) do
    t.eq(c.answer(bad).error, "unknown_chunk")
  end
end)

t.case("pieces of older answers are let go", function()
  local c = chunks.new(10)
  for k = 1, 6 do c.wrap("id" .. k, string.rep("y", 30)) end
  t.eq(c.answer({ index = 1, of = "id1" }).error, "unknown_chunk")
  t.eq(c.answer({ index = 1, of = "id6" }).ok, true)
end)

local function env(vars) return function(name) return vars[name] end end
t.cases("bridge folder from the environment", {
  { vars = { HOME = "/home/u" }, want = "/home/u/.local/share/Brimvale/Resolve/bridge" },
  { vars = { HOME = "/home/u/" }, want = "/home/u/.local/share/Brimvale/Resolve/bridge" },
  { vars = {}, want = "./.local/share/Brimvale/Resolve/bridge" },
  { vars = { HOME = "/h", XDG_DATA_HOME = "/x" }, want = "/x/Brimvale/Resolve/bridge" },
  { vars = { HOME = "/h", XDG_DATA_HOME = "" }, want = "Brimvale/Resolve/bridge" },
  { vars = { HOME = "/h", XDG_DATA_HOME = "/x", BRIMVALE_RESOLVE_HOME = "/w" }, want = "/w/bridge" },
  { vars = { BRIMVALE_RESOLVE_HOME = "/w", BRIMVALE_BRIDGE_DIR = "/b" }, want = "/b" },
  { vars = { BRIMVALE_BRIDGE_DIR = "" }, want = "" },
}, function(c)
  t.eq(layout.bridge_dir(env(c.vars)), c.want)
end)
t.case("render folder follows the work folder", function()
  t.eq(layout.render_dir(env({ BRIMVALE_RESOLVE_HOME = "/w", BRIMVALE_BRIDGE_DIR = "/b" })), "/w/render")
end)

-- The helper's reading of Fusion.prefs: the first "Brimvale = {" block to
-- its matching brace (quotes toggle, no escapes), then `Key = "value"`.
local function helper_reads(text, key)
  local start = text:find("Brimvale = {", 1, true)
  if not start then return nil end
  local i, depth, quoted = start + #"Brimvale = {", 1, false
  while i <= #text do
    local ch = text:sub(i, i)
    if ch == '"' then quoted = not quoted
    elseif not quoted and ch == "{" then depth = depth + 1
    elseif not quoted and ch == "}" then
      if depth == 1 then break end
      depth = depth - 1
    end
    i = i + 1
  end
  local block = text:sub(start, i)
  return block:match(key .. ' = "([^"]*)"')
end

t.case("the preference writer stores the session and the answers where the helper reads them", function()
  local fusion = dofile(here .. "/fusion_stub.lua")
  local dir = t.scratch()
  local fu = fusion.fu(dir .. "/Default")
  local store = need("prefs_store").new(fu)
  t.ok(store.announce({ session = "brimvale-1", dir = "/b", state = "running" }))
  local record = json.decode(hex.decode(helper_reads(t.read(fu:prefs_path()), "Session")))
  t.eq(record.session, "brimvale-1")
  t.eq(record.dir, "/b")
  t.ok(store.respond("abc", '{"ok":true,"result":"}{"}'))
  local text = t.read(fu:prefs_path())
  t.eq(helper_reads(text, "Response"), "abc:" .. hex.encode('{"ok":true,"result":"}{"}'))
  t.ok(text:find("AddTool{ id = 'FastNoise' };", 1, true), "other blocks are kept")
  t.eq(fu:GetPrefs("Global.Brimvale.Session"), fu:GetPrefs("Brimvale.Session"), "kept under Global too")
  t.eq(fu:GetPrefs("Global.Brimvale.Response"), "abc:" .. hex.encode('{"ok":true,"result":"}{"}'))
  t.eq(fu.saves, 2)
end)

t.case("a refused save is reported, not raised", function()
  local fu = { SetPrefs = function() error("no prefs here") end, SavePrefs = function() end }
  local ok, err = need("prefs_store").new(fu).respond("abc", "{}")
  t.eq(ok, nil)
  t.ok(err:find("no prefs here"), err)
end)

local launch = need("helper_launch")
t.cases("shell quoting", {
  { path = "/opt/x/helper", want = "'/opt/x/helper'" },
  { path = "/a b/$(rm -rf ~)/`x`", want = "'/a b/$(rm -rf ~)/`x`'" },
  { path = "/it's", want = "'/it'\\''s'" },
}, function(c)
  t.eq(launch.shell_quote(c.path), c.want)
end)

t.case("a quoted path reaches the program unchanged", function()
  local dir = t.scratch()
  local odd = dir .. "/a b'c$(x)"
  os.execute("mkdir -p " .. launch.shell_quote(odd))
  t.write(odd .. "/brimvale-resolve-helper", "#!/bin/sh\necho started > \"$(dirname \"$0\")/ran\"\n")
  os.execute("chmod +x " .. launch.shell_quote(odd .. "/brimvale-resolve-helper"))
  local program = launch.find_program(nil, nil, "/nonexistent:" .. odd)
  t.eq(program, odd .. "/brimvale-resolve-helper")
  os.execute(launch.launch_command(program))
  for _ = 1, 100 do
    if t.read(odd .. "/ran") then break end
    os.execute("sleep 0.02")
  end
  t.eq(t.read(odd .. "/ran"), "started\n")
end)

t.case("the helper is looked for beside the script, then where the installer said, then on PATH", function()
  local list = launch.candidates("/p/share/brimvale-resolve/resolve/Brimvale.lua", "/rec/helper", "/u/bin::/bin")
  t.eq(list[1], "/p/share/brimvale-resolve/resolve/../brimvale-resolve-helper")
  t.eq(list[2], "/p/share/brimvale-resolve/resolve/../../../bin/brimvale-resolve-helper")
  t.eq(list[3], "/rec/helper")
  t.eq(list[4], "/u/bin/brimvale-resolve-helper")
  t.eq(list[5], "/bin/brimvale-resolve-helper")
  t.eq(list[6], nil)
end)

t.finish()
