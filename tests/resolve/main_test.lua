-- The entry point: the Studio edition answers from its status window's
-- timer, the free edition never touches the UI Manager and answers from
-- the plain loop, and a host with no way to read the request says so once.
local here = debug.getinfo(1, "S").source:sub(2):match("^(.*)/[^/]*$") or "."
local t = dofile(here .. "/testing.lua")
local fusion = dofile(here .. "/fusion_stub.lua")
local stub = dofile(here .. "/resolve_stub.lua")
local need = t.parts()
local main, json, hex = need("main"), need("json"), need("hex")

-- A UI Manager and dispatcher that run the window's timer a few times,
-- sending one ping in between, then close the window.
local function fake_ui(send)
  local ui, made = {}, { ticks = 0 }
  for _, kind in ipairs({ "VGroup", "Label", "Button" }) do
    ui[kind] = function(_, props) return { kind = kind, props = props } end
  end
  function ui:Timer(props)
    made.interval = props.Interval
    return { Start = function() end, Stop = function() end }
  end
  local dispatcher = { On = {} }
  function dispatcher:AddWindow()
    made.window = true
    return { On = { BrimvaleStatus = {}, Stop = {} }, Show = function() end, Hide = function() end,
      GetItems = function() return { Last = {} } end }
  end
  function dispatcher:ExitLoop() self.done = true end
  function dispatcher:RunLoop()
    while not self.done and made.ticks < 400 do
      made.ticks = made.ticks + 1
      if made.ticks == 5 then send() end
      if made.ticks == 300 then self.done = true end
      self.On.Timeout()
    end
  end
  return ui, function() return dispatcher end, made
end

local function fixture(profile)
  local dir = t.scratch()
  t.mkdir(dir .. "/bridge")
  local fu = fusion.fu(dir .. "/profiles/Default")
  local model = stub.new({ media_dir = dir, profile = profile })
  local host = {
    fu = fu, resolve = function() return model.resolve end, read_file = t.read, exists = fusion.bmd().fileexists,
    remove = os.remove, wait = function() end, createdir = t.mkdir,
    getenv = function(name) return name == "BRIMVALE_BRIDGE_DIR" and dir .. "/bridge" or nil end,
  }
  local f = { dir = dir, fu = fu }
  function f.session()
    local value = t.read(fu:prefs_path()):match('Session = "([^"]*)"')
    return json.decode(hex.decode(value)).session
  end
  function f.send()
    t.write(dir .. "/bridge/request.lua", 'return { id = "w1", session = "' .. f.session() ..
      '", time = 1, op = "ping", json = [=[{}]=] }\n')
  end
  function f.answer() return t.read(fu:prefs_path()):match('Response = "w1:([^"]*)"') end
  return host, f
end

t.case("the Studio edition answers from its window's timer", function()
  local host, f = fixture("studio-19.1")
  local ui, dispatcher, made = fake_ui(function() f.send() end)
  host.fu.UIManager = ui
  local saved = rawget(_G, "bmd")
  bmd = { UIDispatcher = dispatcher }
  local ok = main.run(host, { helper = false, wake = false })
  bmd = saved
  t.eq(ok, true)
  t.eq(made.window, true)
  t.eq(made.interval, 10)
  local answer = json.decode(hex.decode(f.answer() or ""))
  t.eq(answer and answer.result.product, "DaVinci Resolve Studio")
end)

t.case("the free edition never touches the UI Manager", function()
  local host, f = fixture("free-19.1")
  local touched = false
  setmetatable(host.fu, { __index = function(_, key)
    if key == "UIManager" then touched = true end
  end })
  local sent = false
  host.wait = function()
    if not sent then
      sent = true
      f.send()
    elseif f.answer() then
      t.write(f.dir .. "/bridge/stop", "")
    end
  end
  t.eq(main.run(host, { helper = false, wake = false }), true)
  t.eq(touched, false)
  t.ok(f.answer(), "answered from the plain loop")
end)

t.case("a host that cannot read the request says so once and ends", function()
  local host = fixture("free-21.2")
  host.read_file, host.missing = nil, "io, bmd.readfile or loadfile"
  local lines = {}
  local real_print = print
  print = function(s) lines[#lines + 1] = s end
  local ok, err = main.run(host, { helper = false })
  print = real_print
  t.eq(ok, nil)
  t.ok(err:find("missing", 1, true), err)
  t.eq(#lines, 1)
  t.ok(lines[1]:find("DaVinci Resolve 21.2.0.3 (free edition)", 1, true), lines[1])
end)

t.finish()
