-- Finding a running helper: which answers count, against a made-up /proc
-- (the account of each process and listening socket), with the probe
-- itself replaced by a recorder. The real sockets of another account are
-- in tests/integration/resolve_script_launch_test.cc.
local here = debug.getinfo(1, "S").source:sub(2):match("^(.*)/[^/]*$") or "."
local t = dofile(here .. "/testing.lua")
local need = t.parts()
local launch = need("helper_launch")

local ME, OTHER = 1000, 2000

local function status(uid)
  return "Name:\tx\nUmask:\t0022\nState:\tS (sleeping)\nPid:\t7\nUid:\t" .. uid .. "\t" .. uid .. "\t" .. uid .. "\t" ..
    uid .. "\nGid:\t0\t0\t0\t0\n"
end

local HEADER = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"

-- One /proc/net/tcp line.
local function row(addr, port, state, uid, inode)
  return string.format("   0: %s:%04X 00000000:0000 %s 00000000:00000000 00:00000000 00000000  %5d        0 %d 1 0\n",
    addr, port, state, uid, inode or 4242)
end

local V4_LOOPBACK = "0100007F"
local V6_MAPPED = "0000000000000000FFFF00000100007F"

t.cases("listening sockets that 127.0.0.1 reaches", {
  { name = "own listener", text = row(V4_LOOPBACK, 47821, "0A", ME), want = { ME } },
  { name = "any address", text = row("00000000", 47821, "0A", OTHER), want = { OTHER } },
  { name = "v4-mapped", text = row(V6_MAPPED, 47821, "0A", OTHER), want = { OTHER } },
  { name = "dual-stack any", text = row(string.rep("0", 32), 47821, "0A", OTHER), want = { OTHER } },
  { name = "another port", text = row(V4_LOOPBACK, 47822, "0A", OTHER), want = {} },
  { name = "another address", text = row("0200007F", 47821, "0A", OTHER), want = {} },
  { name = "a connection, not a listener", text = row(V4_LOOPBACK, 47821, "01", OTHER), want = {} },
  { name = "held by no process", text = row(V4_LOOPBACK, 47821, "0A", 0, 0), want = {} },
  { name = "both", text = row(V4_LOOPBACK, 47821, "0A", ME) .. row("00000000", 47821, "0A", OTHER), want = { ME, OTHER } },
}, function(c)
  local uids = launch.listener_uids(HEADER .. c.text, 47821)
  t.eq(#uids, #c.want)
  for k, uid in ipairs(c.want) do t.eq(uids[k], uid) end
end)

t.cases("port files", {
  { text = '{"pid":4242,"port":47821}', pid = 4242, port = 47821 },
  { text = '{"pid":4242,"port":47821}\n', pid = 4242, port = 47821 },
  { text = '{"pid":0,"port":47821}' },
  { text = '{"pid":4242,"port":65536}' },
  { text = '{"pid":4242,"port":-1}' },
  { text = '{"pid":4242}' },
  { text = '{"pid":4242,"port":47821,"x":1}' },
  { text = "" },
}, function(c)
  local pid, port = launch.parse_port_file(c.text)
  t.eq(pid, c.pid)
  t.eq(port, c.port)
end)

-- A made-up /proc and work folder: `procs` maps pids to {uid, cmdline};
-- `listeners` maps ports to the uid of their socket.
local function world(setup)
  local root = t.scratch()
  local proc = root .. "/proc"
  t.mkdir(proc .. "/self")
  t.mkdir(proc .. "/net")
  t.write(proc .. "/self/status", status(ME))
  for pid, p in pairs(setup.procs or {}) do
    t.mkdir(proc .. "/" .. pid)
    t.write(proc .. "/" .. pid .. "/status", status(p.uid))
    t.write(proc .. "/" .. pid .. "/cmdline", p.cmdline .. "\0--no-browser\0")
  end
  local tcp, tcp6 = HEADER, HEADER
  for port, uid in pairs(setup.listeners or {}) do
    tcp = tcp .. row(V4_LOOPBACK, port, "0A", uid)
    tcp6 = tcp6 .. row(V6_MAPPED, port + 1000, "0A", OTHER) -- noise on other ports
  end
  t.write(proc .. "/net/tcp", tcp)
  t.write(proc .. "/net/tcp6", tcp6)
  t.mkdir(root .. "/work")
  if setup.file then t.write(root .. "/work/helper.json", setup.file) end
  local env = { BRIMVALE_RESOLVE_HOME = root .. "/work" }
  return proc, function(name) return env[name] end
end

local HELPER = "/opt/b/bin/brimvale-resolve-helper"

t.cases("which helper is trusted", {
  { name = "the file's helper, on a port the system chose",
    file = '{"pid":77,"port":50123}', procs = { [77] = { uid = ME, cmdline = HELPER } },
    listeners = { [50123] = ME }, want = 50123, asked = { 50123 } },
  { name = "the file's process is of another account",
    file = '{"pid":77,"port":50123}', procs = { [77] = { uid = OTHER, cmdline = HELPER } },
    listeners = { [50123] = ME, [47822] = ME }, want = 47822, asked = { 47822 } },
  { name = "the file's process is gone",
    file = '{"pid":77,"port":50123}', listeners = { [50123] = ME, [47821] = ME }, want = 47821, asked = { 47821 } },
  { name = "the file's process is another program",
    file = '{"pid":77,"port":50123}', procs = { [77] = { uid = ME, cmdline = "/usr/bin/python3" } },
    listeners = { [50123] = ME }, want = nil, asked = {} },
  { name = "the file's port is held by another account",
    file = '{"pid":77,"port":50123}', procs = { [77] = { uid = ME, cmdline = "brimvale-resolve-helper-localhost" } },
    listeners = { [50123] = OTHER }, want = nil, asked = {} },
  { name = "a fake of another account on the first port of the range",
    listeners = { [47821] = OTHER, [47822] = ME }, want = 47822, asked = { 47822 } },
  { name = "only fakes", listeners = { [47821] = OTHER, [47830] = OTHER }, want = nil, asked = {} },
}, function(c)
  local proc, getenv = world(c)
  local asked = {}
  local saved_proc, saved_ping = launch.PROC, launch.ping
  launch.PROC = proc
  launch.ping = function(port) asked[#asked + 1] = port return true end
  local ok, port = pcall(launch.find_port, getenv)
  launch.PROC, launch.ping = saved_proc, saved_ping
  t.ok(ok, tostring(port))
  t.eq(port, c.want)
  t.eq(table.concat(asked, ","), table.concat(c.asked, ","), "ports asked")
end)

t.case("an answer that is not from a helper is no helper", function()
  local proc, getenv = world({ listeners = { [47821] = ME } })
  local saved_proc, saved_ping = launch.PROC, launch.ping
  launch.PROC = proc
  launch.ping = function() return false end
  local port = launch.find_port(getenv)
  launch.PROC, launch.ping = saved_proc, saved_ping
  t.eq(port, nil)
end)

t.case("without io the range is asked as it is", function()
  local asked = {}
  local saved_io, saved_ping = io, launch.ping
  launch.ping = function(port) asked[#asked + 1] = port return port == 47823 end
  io = nil
  local ok, port = pcall(launch.find_port, function() return nil end)
  io = saved_io
  launch.ping = saved_ping
  t.ok(ok, tostring(port))
  t.eq(port, 47823)
  t.eq(table.concat(asked, ","), "47821,47822,47823")
end)

t.finish()
