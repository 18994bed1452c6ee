-- Entry point inside Resolve's scripting host: builds the host functions
-- from what this host offers (io where it exists, bmd otherwise), makes
-- sure a helper runs, then polls about every 50 ms, in a small status
-- window where Fusion's UI Manager is usable or in a plain wait loop.
local need = ...
local bridge_loop = need("bridge_loop")
local helper = need("helper_launch")
local version = need("version")

local main = {}

local POLL_SECS = 0.05

local function read_file(path, n)
  if io and io.open then
    local f = io.open(path, "rb")
    if not f then return nil end
    local text = f:read(n or "*a")
    f:close()
    return text
  end
  if bmd and bmd.readfile and not n then
    local ok, text = pcall(bmd.readfile, path)
    if ok and type(text) == "string" then return text end
  end
  return nil
end

local function exists(path)
  if bmd and bmd.fileexists then
    local ok, yes = pcall(bmd.fileexists, path)
    if ok then return yes and true or false end
  end
  local f = io and io.open and io.open(path, "rb")
  if f then f:close() return true end
  return false
end

local function remove(path)
  if os and os.remove then os.remove(path) end
end

local function wait(secs)
  if bmd and bmd.wait then return bmd.wait(secs) end
  local deadline = os.clock() + secs
  repeat until os.clock() >= deadline
end

local function createdir(path)
  if bmd and bmd.createdir then pcall(bmd.createdir, path) end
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
  return {
    fu = fu or fusion, resolve = resolve_object, getenv = os.getenv, read_file = read_file, exists = exists,
    remove = remove, wait = wait, createdir = createdir,
  }
end

local function status_lines(loop, helperText)
  return "Session: " .. loop.session, "Helper: " .. helperText,
    "Last: " .. loop.status.last .. (loop.status.outcome ~= "" and (" (" .. loop.status.outcome .. ")") or "")
end

-- The status window with a 50 ms timer; nil when the UI Manager is not
-- usable here (the caller then polls in a plain loop).
local function run_window(host, loop, helperText)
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
    local timer = ui:Timer({ ID = "BrimvalePoll", Interval = math.floor(POLL_SECS * 1000), SingleShot = false })
    local running = true
    local function poll()
      if not running then return end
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

local function run_plain(host, loop)
  while loop.tick() do host.wait(POLL_SECS) end
end

-- Runs the script until its window closes or a stop file appears.
-- `options.window` false skips the window; `options.helper` false skips
-- looking for the helper; `options.recorded_helper` is the helper path the
-- installer wrote into the installed copy.
function main.run(host, options)
  options = options or {}
  host = host or main.host()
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
  local shown = options.window ~= false and run_window(host, loop, helperText)
  if not shown then run_plain(host, loop) end
  loop.stop()
  print("Brimvale: stopped")
  return true
end

return main
