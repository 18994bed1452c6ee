-- File helpers shared by the tests and the stubs.
local files = {}

-- The whole file, or its first n bytes; nil when it cannot be opened.
function files.read(path, n)
  local f = io.open(path, "rb")
  if not f then return nil end
  local s = f:read(n or "*a")
  f:close()
  return s
end

function files.write(path, text)
  local f = assert(io.open(path, "wb"))
  f:write(text)
  f:close()
end

function files.exists(path)
  local f = io.open(path, "rb")
  if f then f:close() return true end
  return false
end

-- Text in single quotes for the shell.
function files.quote(text)
  return "'" .. text:gsub("'", "'\\''") .. "'"
end

-- Creates the folder and its parents; whether it exists afterwards.
function files.mkdir(path)
  return os.execute("mkdir -p " .. files.quote(path)) == 0
end

return files
