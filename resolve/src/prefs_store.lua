-- The script's block in Fusion's preference store: "Brimvale" holding
-- "Session" (the hex of the session record's JSON) and "Response" (a
-- request id, ":" and the hex of the answer's JSON). Every change is saved
-- at once, so the helper sees Fusion.prefs change.
--
-- The block is stored twice, alike: under "Global", where every public
-- script keeps its own preferences (so it survives a save whatever Fusion
-- does with top-level keys of its own), and at the top level. The helper
-- reads the first "Brimvale = {" in the file; both copies are written
-- before each save, so either one it meets holds the same values, and a
-- top-level block left by an earlier version never goes stale.
local need = ...
local json = need("json")
local hex = need("hex")

local prefs = {}

prefs.KEY = "Brimvale"
prefs.KEYS = { "Global.Brimvale", "Brimvale" }

-- A store over the Fusion object `fu`. Its methods return true, or nil and
-- a message when Fusion refuses.
function prefs.new(fu, keys)
  keys = keys or prefs.KEYS
  local self = {}

  local function set_and_save(name, value)
    local ok, err = pcall(function()
      for _, key in ipairs(keys) do fu:SetPrefs(key .. "." .. name, value) end
      fu:SavePrefs()
    end)
    if not ok then return nil, "cannot save Fusion's preferences: " .. tostring(err) end
    return true
  end

  -- Stores the session record {"session", "dir", "state", ...}.
  function self.announce(record)
    local text, err = json.encode(record)
    if not text then return nil, err end
    return set_and_save("Session", hex.encode(text))
  end

  -- Stores the answer text (a JSON text) to request `id`.
  function self.respond(id, text)
    return set_and_save("Response", id .. ":" .. hex.encode(text))
  end

  return self
end

return prefs
