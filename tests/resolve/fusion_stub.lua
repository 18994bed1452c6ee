-- A stand-in for Fusion's `fu` and `bmd` objects. SetPrefs/SavePrefs keep
-- a preference table and write it to <profile dir>/Fusion.prefs the way
-- Fusion saves it: a Lua table literal with tabs, other blocks around ours
-- (with braces inside strings), keys in a new order on every save, each
-- save a new file renamed over the old one.
--
--   local fusion = dofile("fusion_stub.lua")
--   local fu = fusion.fu(profile_dir)       -- fu:SetPrefs, fu:GetPrefs, fu:SavePrefs
--   local bmd = fusion.bmd(wait_function)   -- bmd.wait, bmd.fileexists, bmd.readfile, bmd.createdir
local fusion = {}
local files = dofile((debug.getinfo(1, "S").source:sub(2):match("^(.*)/[^/]*$") or ".") .. "/files.lua")

local function lua_string(s)
  if not s:find('[\\"\n]') then return '"' .. s .. '"' end -- a long hex value: no copies
  return '"' .. s:gsub("\\", "\\\\"):gsub('"', '\\"'):gsub("\n", "\\n") .. '"'
end

local function lua_key(k)
  if type(k) == "number" then return "[" .. k .. "]" end
  if k:find("^[%a_][%w_]*$") then return k end
  return "[" .. lua_string(k) .. "]"
end

local function shuffled_keys(t)
  local keys = {}
  for k in pairs(t) do keys[#keys + 1] = k end
  for i = #keys, 2, -1 do
    local j = math.random(1, i)
    keys[i], keys[j] = keys[j], keys[i]
  end
  return keys
end

local write_table

local function write_value(v, depth)
  if type(v) == "table" then
    if v.ctor then return v.ctor .. " " .. write_table(v.body, depth) end
    return write_table(v, depth)
  end
  if type(v) == "string" then return lua_string(v) end
  return tostring(v)
end

write_table = function(t, depth)
  local keys = shuffled_keys(t)
  if #keys == 0 then return "{ }" end
  local lines = { "{" }
  for n, k in ipairs(keys) do
    local comma = (n < #keys or math.random() < 0.5) and "," or ""
    lines[#lines + 1] = string.rep("\t", depth + 1) .. lua_key(k) .. " = " .. write_value(t[k], depth + 1) .. comma
  end
  lines[#lines + 1] = string.rep("\t", depth) .. "}"
  return table.concat(lines, "\n")
end

-- What Fusion keeps besides our block.
local function default_prefs()
  return {
    Version = 19.1,
    Locked = false,
    Comp = { AutoSave = { Enabled = false, Delay = 300 }, FrameFormat = { Name = "HD 1080p {24}", Rate = 24 } },
    Global = {
      Controls = { AddTool = "AddTool{ id = 'FastNoise' };", Macro = 'Text{ "a}" } and {{' },
      Paths = { ctor = "ordered()", body = { Map = { ["Scripts:"] = "UserPaths:Scripts" } } },
      Script = { Lua = { SafeMode = false } },
    },
  }
end

function fusion.fu(profile_dir)
  local prefs = default_prefs()
  local fu = { saves = 0, profile_dir = profile_dir }

  function fu:SetPrefs(name, value)
    if type(name) == "table" then
      for k, v in pairs(name) do self:SetPrefs(k, v) end
      return true
    end
    local t = prefs
    local parts = {}
    for part in name:gmatch("[^%.]+") do parts[#parts + 1] = part end
    for k = 1, #parts - 1 do
      if type(t[parts[k]]) ~= "table" then t[parts[k]] = {} end
      t = t[parts[k]]
    end
    t[parts[#parts]] = value
    return true
  end

  function fu:GetPrefs(name)
    if not name then return prefs end
    local t = prefs
    for part in name:gmatch("[^%.]+") do
      if type(t) ~= "table" then return nil end
      t = t[part]
    end
    return t
  end

  function fu:SavePrefs()
    files.mkdir(profile_dir)
    local path = profile_dir .. "/Fusion.prefs"
    local tmp = profile_dir .. "/.Fusion.prefs.tmp"
    local f = assert(io.open(tmp, "wb"))
    f:write(write_table(prefs, 0))
    f:close()
    assert(os.rename(tmp, path))
    self.saves = self.saves + 1
    return true
  end

  function fu:prefs_path() return profile_dir .. "/Fusion.prefs" end

  return fu
end

function fusion.bmd(wait)
  local bmd = {}
  function bmd.wait(secs) return wait(secs) end
  bmd.fileexists = files.exists
  bmd.readfile = files.read
  bmd.createdir = files.mkdir
  return bmd
end

return fusion
