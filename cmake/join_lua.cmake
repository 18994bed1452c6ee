# Joins the parts of the script that runs inside Resolve into one file.
#   cmake -DOUT=file -DSRC_DIR=dir -DPARTS=a,b,c -DVERSION=x.y.z -P join_lua.cmake
# Each part resolve/src/<name>.lua becomes a function that is run once, on
# first need("<name>"), with need as its argument; the last part named is
# the entry and runs when the file runs.
string(REPLACE "," ";" _parts "${PARTS}")
set(_text "-- Brimvale ${VERSION}: the bridge between DaVinci Resolve and the Brimvale helper.
-- Run it from Workspace > Scripts > Utility > Brimvale. It answers the helper's
-- requests while its window is open, and starts the helper when none runs.
-- Joined from resolve/src/*.lua at build time; change those files, not this one.
local BRIMVALE_RECORDED_HELPER_HEX = nil -- the installer puts the hex of the helper's path here

local parts, loaded = {}, {}
local function need(name)
  local value = loaded[name]
  if value == nil then
    value = parts[name](need)
    loaded[name] = value
  end
  return value
end

parts[\"version\"] = function() return \"${VERSION}\" end
")
foreach(_name IN LISTS _parts)
  file(READ "${SRC_DIR}/${_name}.lua" _body)
  string(APPEND _text "\nparts[\"${_name}\"] = function(...)\n${_body}end\n")
endforeach()
string(APPEND _text "
local options = { recorded_helper = BRIMVALE_RECORDED_HELPER_HEX and need(\"hex\").decode(BRIMVALE_RECORDED_HELPER_HEX) }
local extra = rawget(_G, \"BRIMVALE_SCRIPT_OPTIONS\") -- set only by the test harness
if type(extra) == \"table\" then
  for key, value in pairs(extra) do options[key] = value end
end
need(\"main\").run(nil, options)
")
file(WRITE "${OUT}.tmp" "${_text}")
file(RENAME "${OUT}.tmp" "${OUT}")
