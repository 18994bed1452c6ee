-- The helper's folders, derived from the environment by the helper's own
-- rules: a variable counts as set whenever it exists, even when empty, and
-- its value is used as it stands.
local layout = {}

-- Joins one relative component onto `base`, adding "/" only where missing.
function layout.join(base, name)
  if base == "" then return name end
  if base:sub(-1) == "/" then return base .. name end
  return base .. "/" .. name
end
local join = layout.join

function layout.home(getenv)
  return (getenv or os.getenv)("HOME") or "."
end

function layout.work_dir(getenv)
  getenv = getenv or os.getenv
  local own = getenv("BRIMVALE_RESOLVE_HOME")
  if own then return own end
  local data = getenv("XDG_DATA_HOME") or join(join(layout.home(getenv), ".local"), "share")
  return join(join(data, "Brimvale"), "Resolve")
end

function layout.bridge_dir(getenv)
  getenv = getenv or os.getenv
  return getenv("BRIMVALE_BRIDGE_DIR") or join(layout.work_dir(getenv), "bridge")
end

function layout.render_dir(getenv)
  return join(layout.work_dir(getenv), "render")
end

return layout
