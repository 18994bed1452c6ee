-- The loop: its session record, answering each request of its own session
-- once, long answers in chunks, and stopping on a stop file.
local here = debug.getinfo(1, "S").source:sub(2):match("^(.*)/[^/]*$") or "."
local t = dofile(here .. "/testing.lua")
local fusion = dofile(here .. "/fusion_stub.lua")
local stub = dofile(here .. "/resolve_stub.lua")
local need = t.parts()
local json, hex, loop_part = need("json"), need("hex"), need("bridge_loop")

local function fixture(control, extra)
  local dir = t.scratch()
  t.mkdir(dir .. "/bridge")
  t.mkdir(dir .. "/media")
  local fu = fusion.fu(dir .. "/profiles/Default")
  local bmd = fusion.bmd(function() end)
  local model = stub.new({ media_dir = dir .. "/media", control = function() return control or {} end })
  local host = {
    fu = fu, resolve = function() return model.resolve end, wait = bmd.wait, exists = bmd.fileexists,
    read_file = t.read,
    remove = os.remove, chunk_limit = 1000,
    getenv = function(name) return name == "BRIMVALE_BRIDGE_DIR" and dir .. "/bridge" or nil end,
  }
  for k, v in pairs(extra or {}) do host[k] = v ~= false and v or nil end
  local loop = loop_part.new(host)
  local f = {}
  function f.prefs() return t.read(fu:prefs_path()) end
  function f.value(key) return f.prefs():match(key .. ' = "([^"]*)"') end
  function f.record() return json.decode(hex.decode(f.value("Session"))) end
  function f.response()
    local id, h = f.value("Response"):match("^([^:]*):(.*)$")
    return id, json.decode(hex.decode(h))
  end
  function f.send(id, op, params, session)
    t.write(dir .. "/bridge/request.lua", 'return { id = "' .. id .. '", session = "' .. (session or loop.session) ..
      '", time = 1, op = "' .. op .. '", json = [=[' .. params .. ']=] }\n')
    return loop.tick()
  end
  return loop, f, dir, fu
end

t.case("the session record names the session, its folder and its state", function()
  local loop, f, dir = fixture()
  t.ok(loop.session:find("^brimvale%-%x+$"), loop.session)
  t.ok(loop.start())
  local r = f.record()
  t.eq(r.session, loop.session)
  t.eq(r.dir, dir .. "/bridge")
  t.eq(r.state, "running")
  loop.stop()
  t.eq(f.record().state, "stopped")
  local other = fixture()
  t.ok(other.session ~= loop.session, "a fresh session per start")
end)

t.case("each request of its own session is answered once", function()
  local loop, f, _, fu = fixture()
  loop.start()
  t.eq(f.send("aaaa", "echo", '{"x":[1,"]]"]}'), true)
  local id, answer = f.response()
  t.eq(id, "aaaa")
  t.eq(json.encode(answer), '{"ok":true,"result":{"x":[1,"]]"]}}')
  local saves = fu.saves
  loop.tick()
  t.eq(fu.saves, saves, "the same request is not answered again")
  f.send("bbbb", "ping", "{}", "someone-else")
  t.eq((f.response()), "aaaa", "another session's request is ignored")
  f.send("aaaa", "ping", "{}")
  t.eq(fu.saves, saves, "an id already answered is ignored")
  f.send("cccc", "echo", "{bad")
  local _, bad = f.response()
  t.eq(bad.error, "bad_json")
end)

t.case("an unreadable request file is ignored and the loop goes on", function()
  local loop, f, dir = fixture()
  loop.start()
  t.write(dir .. "/bridge/request.lua", "return { id = ")
  t.eq(loop.tick(), true)
  t.eq(f.value("Response"), nil)
  f.send("dddd", "ping", "{}")
  t.eq((f.response()), "dddd")
end)

t.case("a long answer goes in chunks that join to the whole", function()
  local loop, f = fixture({ items = 40 })
  loop.start()
  f.send("first", "context", "{}")
  local _, head = f.response()
  t.ok(head.chunks and head.chunks > 1, "announced in chunks")
  local text = {}
  for n = 1, head.chunks do
    f.send("c" .. n, "chunk", '{"index":' .. n .. ',"of":"first"}')
    local id, part = f.response()
    t.eq(id, "c" .. n)
    text[n] = part.part
  end
  local whole, err = json.decode(table.concat(text))
  t.ok(whole, tostring(err) .. " in " .. table.concat(text):sub(1, 300))
  t.eq(whole.ok, true)
  t.eq(#whole.result.timeline.tracks.video[1].items, 42)
end)

t.case("a stop file ends the loop and is removed", function()
  local loop, _, dir = fixture()
  loop.start()
  t.eq(loop.tick(), true)
  t.write(dir .. "/bridge/stop", "")
  t.eq(loop.tick(), false)
  t.eq(t.read(dir .. "/bridge/stop"), nil)
end)

t.case("the status follows the last operation", function()
  local loop, f = fixture({ timeline = false })
  loop.start()
  f.send("eeee", "context", "{}")
  t.eq(loop.status.last, "context")
  t.ok(loop.status.outcome:find("^no_timeline"), loop.status.outcome)
end)

t.case("a heartbeat is renewed every second and announced in the record", function()
  local now, touched = 100, {}
  local loop, f = fixture(nil, { clock = function() return now end,
    touch = function(path) touched[#touched + 1] = path end })
  loop.start()
  t.eq(f.record().heartbeat, 1)
  t.eq(#touched, 1)
  t.ok(touched[1]:find("/bridge/heartbeat$"), touched[1])
  loop.tick()
  t.eq(#touched, 1, "not again within the second")
  now = 101
  loop.tick()
  t.eq(#touched, 2)
  local plain, pf = fixture()
  plain.start()
  t.eq(pf.record().heartbeat, nil, "none promised where the host cannot write files")
end)

t.case("where files cannot be removed, only a stop file that appears later stops the loop", function()
  local loop, _, dir = fixture(nil, { remove = false })
  t.write(dir .. "/bridge/stop", "")
  loop.start()
  t.eq(loop.tick(), true, "an old stop file is left alone")
  os.remove(dir .. "/bridge/stop")
  t.eq(loop.tick(), true)
  t.write(dir .. "/bridge/stop", "")
  t.eq(loop.tick(), false)
end)

t.finish()
