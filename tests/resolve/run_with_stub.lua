-- Runs the joined script (build/.../resolve/Brimvale.lua) under LuaJIT
-- against the stub Fusion and Resolve, as the peer of a real helper: the
-- same role tools/sim_resolve.py plays, but with the product's own script.
--
--   luajit tests/resolve/run_with_stub.lua [--script FILE] [--profiles DIR] [--profile NAME]
--          [--bridge DIR] [--media-dir DIR] [--media-seconds N] [--control FILE] [--log FILE]
--          [--resolve PROFILE] [--launch-helper]
--
--   --script FILE     the joined script (default: $BRIMVALE_BUILD_DIR/resolve/Brimvale.lua)
--   --profiles DIR    Fusion profile root; the script's Fusion.prefs goes to DIR/NAME/Fusion.prefs
--                     (default: $BRIMVALE_FUSION_PROFILES, else ~/.local/share/DaVinciResolve/Fusion/Profiles)
--   --profile NAME    profile name (default: Default)
--   --bridge DIR      sets BRIMVALE_BRIDGE_DIR for the script (otherwise the script derives its
--                     folder from HOME, XDG_DATA_HOME, BRIMVALE_RESOLVE_HOME, BRIMVALE_BRIDGE_DIR
--                     exactly as the helper does)
--   --media-dir DIR   where the stub timeline's WAV files are made (default: StubMedia beside
--                     Fusion.prefs); 1 second tones, like the simulator's
--   --control FILE    JSON switches read before each request: {"project": false},
--                     {"timeline": false}, {"fail": ["GetName"]}, {"missing": ["AddTrack"]},
--                     {"items": 5000}, {"subtitleImport": false}, {"frameRate": "29.97 DF"},
--                     {"renderStatus": "Failed"}
--   --log FILE        appends one JSON line per request the script answers, just before its
--                     answer is stored: {"id", "session", "time", "op", "params", "json"} as
--                     the simulator's log has them ("params" is null when "json" is not JSON)
--   --resolve PROFILE the Resolve version and edition the stub behaves as (a row of
--                     PROFILES in resolve_stub.lua: "free-19.1" by default, "studio-21.1",
--                     "free-21.1" without io, ...); the script's globals lack what that host
--                     lacks. Where touching fu.UIManager would open the free edition's
--                     limitation dialog, the stub prints "stub: limitation dialog" instead
--   --launch-helper   let the script look for a helper on 47821-47830 and start one when none
--                     answers (off by default: a test usually runs its own helper)
--
-- Once the script has announced its session it prints one line
--   Brimvale <version>: session <name>, watching <dir>; helper <state>
-- and it stops cleanly (storing "state": "stopped") on SIGTERM or SIGINT, or
-- when a file named "stop" appears in its bridge folder; then it prints
-- "Brimvale: stopped" and exits 0.
local here = debug.getinfo(1, "S").source:sub(2):match("^(.*)/[^/]*$") or "."
local t = dofile(here .. "/testing.lua")
local fusion_stub = dofile(here .. "/fusion_stub.lua")
local stub = dofile(here .. "/resolve_stub.lua")
local need = t.parts()
local json = need("json")
local layout = need("layout")
local ffi = require("ffi")

io.stdout:setvbuf("line")

local function usage(message)
  io.stderr:write("run_with_stub: " .. message .. "\n")
  os.exit(2)
end

local opts = { profile = "Default", media_seconds = 1 }
local flags = { ["--launch-helper"] = "launch_helper" }
local valued = { ["--script"] = "script", ["--profiles"] = "profiles", ["--profile"] = "profile",
  ["--bridge"] = "bridge", ["--media-dir"] = "media_dir", ["--media-seconds"] = "media_seconds",
  ["--control"] = "control", ["--log"] = "log", ["--resolve"] = "resolve" }
local k = 1
while k <= #arg do
  local a = arg[k]
  if flags[a] then
    opts[flags[a]] = true
  elseif valued[a] then
    if arg[k + 1] == nil then usage(a .. " needs a value") end
    opts[valued[a]] = arg[k + 1]
    k = k + 1
  else
    usage("unknown argument " .. a)
  end
  k = k + 1
end
opts.media_seconds = tonumber(opts.media_seconds) or usage("--media-seconds takes a number")

ffi.cdef([[
  typedef struct { unsigned long val[16]; } brimvale_stub_sigset;
  struct brimvale_stub_timespec { long sec; long nsec; };
  int sigemptyset(brimvale_stub_sigset *set);
  int sigaddset(brimvale_stub_sigset *set, int sig);
  int sigprocmask(int how, const brimvale_stub_sigset *set, brimvale_stub_sigset *old);
  int sigtimedwait(const brimvale_stub_sigset *set, void *info, const struct brimvale_stub_timespec *timeout);
  int setenv(const char *name, const char *value, int overwrite);
]])
local C = ffi.C

if opts.bridge then C.setenv("BRIMVALE_BRIDGE_DIR", opts.bridge, 1) end
local script = opts.script or (t.build_dir and (t.build_dir .. "/resolve/Brimvale.lua"))
  or usage("--script is needed when BRIMVALE_BUILD_DIR is not set")
local profiles = opts.profiles or os.getenv("BRIMVALE_FUSION_PROFILES")
  or layout.join(layout.home(), ".local/share/DaVinciResolve/Fusion/Profiles")
local profile_dir = layout.join(profiles, opts.profile)
local media_dir = opts.media_dir or (profile_dir .. "/StubMedia")
dofile(here .. "/files.lua").mkdir(media_dir)

-- SIGTERM and SIGINT are held back and collected while the script waits,
-- so the script sees a stop file and ends in its own way.
local signals = ffi.new("brimvale_stub_sigset")
local previous = ffi.new("brimvale_stub_sigset")
C.sigemptyset(signals)
C.sigaddset(signals, 15)
C.sigaddset(signals, 2)
C.sigprocmask(0, signals, previous) -- SIG_BLOCK

local real_execute = os.execute
os.execute = function(command) -- programs the script starts get the usual signals
  C.sigprocmask(2, previous, nil) -- SIG_SETMASK
  local r = real_execute(command)
  C.sigprocmask(0, signals, nil)
  return r
end

local control_cache
local function control()
  if control_cache == nil then
    local text = opts.control and t.read(opts.control)
    control_cache = text and json.decode(text) or {}
    if type(control_cache) ~= "table" then control_cache = {} end
  end
  return control_cache
end

local stop_path = layout.join(layout.bridge_dir(), "stop")
local function wait(secs)
  control_cache = nil
  local timeout = ffi.new("struct brimvale_stub_timespec", math.floor(secs), (secs % 1) * 1e9)
  if C.sigtimedwait(signals, nil, timeout) > 0 then t.write(stop_path, "") end
end

-- The request log. The script reads request.lua only when it looks for a
-- new request and answers that request before it looks again, so the text
-- of its last read is the request behind the next answer it stores, even
-- when the helper has written another one meanwhile.
local request_path = layout.join(layout.bridge_dir(), "request.lua")
local last_read
local real_open = io.open
-- What the script last read of the request file, by whichever route.
local function note_read(path)
  if path == request_path then last_read = dofile(here .. "/files.lua").read(path) end
end

local function log_requests(log_path, fu)
  local reader = need("request_reader")
  local response_key = need("prefs_store").KEYS[1] .. ".Response"

  io.open = function(path, mode)
    if path ~= request_path or (mode and not mode:find("^r")) then return real_open(path, mode) end
    local f, err, code = real_open(path, mode)
    if not f then return f, err, code end
    local text = f:read("*a") or ""
    f:close()
    last_read = text
    local pos = 1
    -- The script's reads are served from the text just taken.
    return {
      read = function(_, n)
        if type(n) == "number" and pos > #text then return nil end
        local piece = text:sub(pos, type(n) == "number" and pos + n - 1 or #text)
        pos = pos + #piece
        return piece
      end,
      close = function() return true end,
    }
  end

  local function write(entry)
    local line = json.encode(entry)
    local f = assert(real_open(log_path, "ab"))
    f:write(line, "\n")
    f:close()
  end

  local set_prefs = fu.SetPrefs
  function fu:SetPrefs(name, value)
    if name == response_key and type(value) == "string" then
      local id = value:match("^([^:]*):")
      local request = reader.parse(last_read or "")
      if request and request.id == id then
        local params = json.decode(request.json)
        write({ id = id, session = request.session, time = request.time, op = request.op,
          params = params == nil and json.null or params, json = request.json })
      else
        write({ id = id, op = json.null, params = json.null })
      end
    end
    return set_prefs(self, name, value)
  end
end

local model = stub.new({ media_dir = media_dir, media_seconds = opts.media_seconds, control = control,
  profile = opts.resolve })
local profile = model.profile
local fu = fusion_stub.fu(profile_dir)
if opts.log then log_requests(opts.log, fu) end
local bmd = fusion_stub.bmd(wait)
local readfile = bmd.readfile
-- Fusion's reader of Lua-table files: the table the file's text makes (a
-- leading "return" allowed), never the text.
bmd.readfile = function(path)
  note_read(path)
  local text = readfile(path)
  if not text then return nil end
  local f = loadstring((text:gsub("^%s*return%s", "", 1)):match("^%s*{") and
    ("return " .. text:gsub("^%s*return%s", "", 1)) or "return nil")
  if not f then return nil end
  setfenv(f, {})
  local ok, value = pcall(f)
  return ok and type(value) == "table" and value or nil
end
-- The free edition's UI Manager opens a dialog when a script touches it.
setmetatable(fu, { __index = function(_, key)
  if key == "UIManager" and profile.uiLimited then
    print("stub: limitation dialog")
    return nil
  end
  return nil
end })

-- The script's globals: this process's, less what the profile's host lacks.
local env = {}
for k, v in pairs(_G) do env[k] = v end
local function copy(t)
  local c = {}
  for k, v in pairs(t) do c[k] = v end
  return c
end
env.os, env.bmd = copy(os), copy(bmd)
env.fu, env.fusion = fu, fu
env.Resolve = function() return model.resolve end
env.BRIMVALE_SCRIPT_OPTIONS = { helper = opts.launch_helper == true }
env.loadfile = function(path, ...)
  note_read(path)
  return loadfile(path, ...)
end
env.package = { loaded = { ffi = ffi, ["jit.util"] = require("jit.util") } }
env._G = env
for _, name in ipairs(profile.without or {}) do
  local lib, field = name:match("^(%w+)%.(%w+)$")
  if lib then env[lib][field] = nil else env[name] = nil end
  if name == "require" then env.package = nil end
end

local chunk, err = loadfile(script)
if not chunk then usage(err) end
setfenv(chunk, env)
chunk()
os.exit(0)
