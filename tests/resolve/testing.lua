-- A small test runner for the script's parts under LuaJIT.
--
--   local t = dofile(".../testing.lua")
--   local need = t.parts()                 -- loads resolve/src/<name>.lua
--   t.case("name", function() t.eq(a, b, "what") end)
--   t.cases("name", { {in=..., want=...}, ... }, function(c) ... end)
--   t.finish()                             -- prints "N passed, N failed"
local t = {}

local passed, failed = 0, 0

t.tests_dir = debug.getinfo(1, "S").source:sub(2):match("^(.*)/[^/]*$") or "."
local files = dofile(t.tests_dir .. "/files.lua")
t.read, t.write, t.mkdir = files.read, files.write, files.mkdir
t.source_dir = os.getenv("BRIMVALE_SOURCE_DIR") or (t.tests_dir .. "/../..")
t.build_dir = os.getenv("BRIMVALE_BUILD_DIR")

-- A loader of the script's parts, each from its own file, as the joined
-- script would load them.
function t.parts(overrides)
  local loaded = {}
  local function need(name)
    if overrides and overrides[name] ~= nil then return overrides[name] end
    if name == "version" then return "test" end
    if loaded[name] == nil then
      local chunk = assert(loadfile(t.source_dir .. "/resolve/src/" .. name .. ".lua"))
      loaded[name] = chunk(need)
    end
    return loaded[name]
  end
  return need
end

local function show(v)
  if type(v) == "string" then return string.format("%q", v) end
  return tostring(v)
end

local current

function t.eq(got, want, what)
  if got ~= want then
    error((what and (what .. ": ") or "") .. "got " .. show(got) .. ", want " .. show(want), 2)
  end
end

function t.ok(cond, what)
  if not cond then error(what or "expected true", 2) end
end

function t.case(name, fn)
  current = name
  local ok, err = xpcall(fn, debug.traceback)
  if ok then
    passed = passed + 1
  else
    failed = failed + 1
    print("FAIL " .. name .. ": " .. tostring(err))
  end
end

-- One case per row; a row's `name` (or its index) names it.
function t.cases(name, rows, fn)
  for k, row in ipairs(rows) do
    t.case(name .. " [" .. (row.name or k) .. "]", function() fn(row) end)
  end
end

-- A fresh scratch folder, removed by t.finish().
local scratch = {}
function t.scratch()
  local p = os.tmpname()
  os.remove(p)
  assert(files.mkdir(p))
  scratch[#scratch + 1] = p
  return p
end

function t.finish()
  for _, p in ipairs(scratch) do os.execute("rm -rf " .. files.quote(p)) end
  print(passed .. " passed, " .. failed .. " failed")
  os.exit(failed == 0 and 0 or 1)
end

return t
