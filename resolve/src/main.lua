-- Entry point inside Resolve's scripting host: builds the host functions
-- from what this host offers (io where it exists, bmd or a sandboxed
-- loadfile otherwise), makes sure a helper runs, then answers requests in a
-- small status window in the Studio edition, or in a plain wait loop (the
-- free edition opens a "limitation" dialog when a script touches the UI
-- Manager). It waits on the bridge folder through the FFI where it can,
-- else polls.
local need = ...
local bridge_loop = need("bridge_loop")
local reader = need("request_reader")
local wake = need("wake")
local helper = need("helper_launch")
local version = need("version")

local main = {}

-- Without the FFI's wait the loop polls: quickly for a few seconds after
-- each request, so that the next call and the pieces of a long answer are
-- seen within milliseconds, and slowly when idle. Measured by
-- bench/bridge/script_bench.py on the stub's free-20.2 profile (no io, no
-- FFI: bmd.readfile each look): resolve.ping 4.8 ms median, a 5,000-item
-- context 244 ms, the idle script 0.4 % of one processor.
local HOT_POLL_SECS = 0.002
local IDLE_POLL_SECS = 0.05
-- The status window's timer; each tick looks at the folder only when the
-- watcher saw a change (or, without one, as often as the poll above).
local WINDOW_TICK_MS = 10

-- LuaJIT's listing of compiled code, for the sandboxed request reader.
local function jit_util()
  local loaded = type(package) == "table" and type(package.loaded) == "table" and package.loaded["jit.util"]
  if type(loaded) == "table" then return loaded end
  if type(require) == "function" then
    local ok, util = pcall(require, "jit.util")
    if ok and type(util) == "table" then return util end
  end
  return nil
end

local function has_io() return type(io) == "table" and type(io.open) == "function" end

local read_file = helper.read_file

local function exists(path)
  if bmd and bmd.fileexists then
    local ok, yes = pcall(bmd.fileexists, path)
    if ok then return yes and true or false end
  end
  local f = has_io() and io.open(path, "rb")
  if f then f:close() return true end
  return false
end

local function wait(secs)
  if bmd and bmd.wait then return bmd.wait(secs) end
  local deadline = os.clock() + secs
  repeat until os.clock() >= deadline
end

local function createdir(path)
  if bmd and bmd.createdir then pcall(bmd.createdir, path) end
end

-- Renews the time of the file at `path` (creating it): the heartbeat.
local function toucher(ffi)
  if has_io() then
    return function(path)
      local f = io.open(path, "wb")
      if f then f:close() end
    end
  end
  if not ffi then return nil end
  local ok = pcall(function()
    pcall(ffi.cdef, "int open(const char *path, int flags, ...);")
    pcall(ffi.cdef, "int utimensat(int dirfd, const char *path, const void *times, int flags);")
    pcall(ffi.cdef, "int close(int fd);")
    return ffi.C.open and ffi.C.utimensat and ffi.C.close
  end)
  if not ok then return nil end
  return function(path)
    local fd = ffi.C.open(path, 0x41, ffi.new("int", 384)) -- O_WRONLY | O_CREAT, 0600
    if fd >= 0 then ffi.C.close(fd) end
    ffi.C.utimensat(-100, path, nil, 0) -- AT_FDCWD, now
  end
end

-- How this host lets the script read the helper's request, best first:
-- its text through io; the table bmd.readfile makes of it; or the file
-- compiled by loadfile and run with an empty environment. Nil and what is
-- missing when there is no way.
local function request_reader()
  if has_io() then return nil end -- the loop reads the text itself
  local routes = {}
  if bmd and type(bmd.readfile) == "function" then
    routes[#routes + 1] = function(path)
      local ok, value = pcall(bmd.readfile, path)
      if ok and type(value) == "table" then return reader.from_table(value) end
      return nil
    end
  end
  if type(loadfile) == "function" and type(setfenv) == "function" then
    local util, compile_text = jit_util(), rawget(_G, "loadstring") or rawget(_G, "load")
    routes[#routes + 1] = function(path)
      return reader.load_sandboxed(loadfile, path, util, compile_text)
    end
  end
  if #routes == 0 then return false, "io, bmd.readfile or loadfile" end
  return function(path)
    if not exists(path) then return nil end
    for _, route in ipairs(routes) do
      local request = route(path)
      if request then return request end
    end
    return nil
  end
end

-- Resolve's scripting object, however this host offers it.
local function resolve_object()
  if type(Resolve) == "function" then
    local ok, r = pcall(Resolve)
    if ok and r then return r end
  end
  if app and app.GetResolve then
    local ok, r = pcall(app.GetResolve, app)
    if ok and r then return r end
  end
  if fusion and fusion.GetResolve then
    local ok, r = pcall(fusion.GetResolve, fusion)
    if ok and r then return r end
  end
  return rawget(_G, "resolve")
end

local function script_path()
  local info = debug and debug.getinfo and debug.getinfo(1, "S")
  local source = info and info.source
  if type(source) == "string" and source:sub(1, 1) == "@" then return source:sub(2) end
  return nil
end

function main.host()
  local ffi = wake.ffi()
  local read_request, missing = request_reader()
  local host = {
    fu = fu or fusion, resolve = resolve_object, getenv = os.getenv, read_file = read_file, exists = exists,
    remove = os.remove, wait = wait, createdir = createdir, touch = toucher(ffi), ffi = ffi,
    read_request = read_request or nil,
  }
  if read_request == false then host.missing = missing end
  if not (host.fu and host.fu.SavePrefs) then
    host.missing = (host.missing and (host.missing .. "; ") or "") .. "fu:SavePrefs"
  end
  return host
end

-- Resolve's product name and version, and whether it is the Studio
-- edition ("DaVinci Resolve Studio"; the free one is "DaVinci Resolve").
function main.edition(host)
  local r = host.resolve and host.resolve()
  local function ask(name)
    if r == nil then return nil end
    local ok, f = pcall(function() return r[name] end)
    if not ok or type(f) ~= "function" then return nil end
    local done, value = pcall(f, r)
    if done and type(value) == "string" and value ~= "" then return value end
    return nil
  end
  local product = ask("GetProductName")
  local version = ask("GetVersionString")
  return { product = product, version = version, studio = product ~= nil and product:find("Studio", 1, true) ~= nil }
end

local function edition_text(edition)
  return (edition.product or "DaVinci Resolve") .. " " .. (edition.version or "(version unknown)") ..
    (edition.studio and "" or " (free edition)")
end

local function status_lines(loop, helperText)
  return "Session: " .. loop.session, "Helper: " .. helperText,
    "Last: " .. loop.status.last .. (loop.status.outcome ~= "" and (" (" .. loop.status.outcome .. ")") or "")
end

-- The status window, its timer ticking every WINDOW_TICK_MS; nil when the
-- UI Manager is not usable here (the caller then runs the plain loop).
-- Only called in the Studio edition.
local function run_window(host, loop, helperText, watcher)
  local ui = host.fu and host.fu.UIManager
  if not ui or not (bmd and bmd.UIDispatcher) then return nil end
  local ok, err = pcall(function()
    local disp = bmd.UIDispatcher(ui)
    local session, helperLine, last = status_lines(loop, helperText)
    local win = disp:AddWindow({ ID = "BrimvaleStatus", WindowTitle = "Brimvale " .. version,
      Geometry = { 200, 200, 460, 150 } }, ui:VGroup({
        ui:Label({ ID = "Session", Text = session }),
        ui:Label({ ID = "Helper", Text = helperLine }),
        ui:Label({ ID = "Last", Text = last }),
        ui:Button({ ID = "Stop", Text = "Stop" }),
      }))
    local items = win:GetItems()
    local timer = ui:Timer({ ID = "BrimvalePoll", Interval = WINDOW_TICK_MS, SingleShot = false })
    local running = true
    local ticks, idleEvery = 0, math.floor(IDLE_POLL_SECS * 1000 / WINDOW_TICK_MS)
    local function poll()
      if not running then return end
      ticks = ticks + 1
      loop.beat()
      local look
      if watcher then look = watcher.pending() or ticks % 100 == 0
      else look = loop.hot() or ticks % idleEvery == 0 end
      if not look then return end
      if not loop.tick() then
        running = false
        disp:ExitLoop()
        return
      end
      local _, _, text = status_lines(loop, helperText)
      items.Last.Text = text
    end
    disp.On.Timeout = poll
    win.On.BrimvaleStatus.Close = function() running = false disp:ExitLoop() end
    win.On.Stop.Clicked = function() running = false disp:ExitLoop() end
    win:Show()
    timer:Start()
    disp:RunLoop()
    timer:Stop()
    win:Hide()
  end)
  if not ok then return nil, err end
  return true
end

local function run_plain(host, loop, watcher)
  local look = true
  while not look or loop.tick() do
    if watcher then
      -- Another file's event (the helper's temporary file, the heartbeat)
      -- needs no look, only the heartbeat once a second.
      look = watcher.wait(bridge_loop.BEAT_SECS) or loop.beat_due()
      host.wait(0) -- lets the host have its turn (and deliver its signals)
    else
      host.wait(loop.hot() and HOT_POLL_SECS or IDLE_POLL_SECS)
      look = true
    end
  end
end

-- Runs the script until its window closes or a stop file appears.
-- `options.window` false skips the window; `options.helper` false skips
-- looking for the helper; `options.recorded_helper` is the helper path the
-- installer wrote into the installed copy.
function main.run(host, options)
  options = options or {}
  host = host or main.host()
  local edition = main.edition(host)
  if host.missing then
    print("Brimvale " .. version .. ": cannot run in " .. edition_text(edition) .. ", which gives scripts no " ..
      host.missing .. "; the script has stopped.")
    return nil, "missing " .. host.missing
  end
  local loop = bridge_loop.new(host)
  local ok, err = loop.start()
  if not ok then
    print("Brimvale: " .. tostring(err))
    return nil, err
  end
  local helperText = "not looked for"
  if options.helper ~= false then
    local state, detail = helper.ensure(options.script_path or script_path(), options.recorded_helper, host.getenv)
    if state == "running" then helperText = "running on port " .. detail
    elseif state == "started" then helperText = "started " .. detail
    else helperText = detail end
  end
  print("Brimvale " .. version .. ": session " .. loop.session .. ", watching " .. loop.dir .. "; helper " ..
    helperText)
  local watcher = options.wake ~= false and wake.watcher(loop.dir, { "request.lua", "stop" }, host.ffi) or nil
  -- Only the Studio edition is asked for a window.
  local shown = options.window ~= false and edition.studio and run_window(host, loop, helperText, watcher)
  if not shown then
    print("Brimvale: running in " .. edition_text(edition) .. " without a window; to stop it, create the file " ..
      loop.dir .. "/stop")
    run_plain(host, loop, watcher)
  end
  if watcher then watcher.close() end
  loop.stop()
  print("Brimvale: stopped")
  return true
end

return main
