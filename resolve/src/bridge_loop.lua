-- The script's side of the bridge: announces a session in Fusion's
-- preferences, watches request.lua in the bridge folder, answers each
-- request of its own session once, and records "stopped" when it ends.
local need = ...
local json = need("json")
local reader = need("request_reader")
local chunks = need("chunks")
local prefs = need("prefs_store")
local layout = need("layout")
local ops = need("ops")
local version = need("version")

local loop = {}

local REMEMBERED_IDS = 64
-- The heartbeat: a file in the bridge folder whose time the script renews
-- every second (without saving Fusion's preferences), so that the helper
-- tells a script that is gone (Resolve killed) from one that is busy. The
-- session record announces it with its period.
loop.HEARTBEAT = "heartbeat"
loop.BEAT_SECS = 1
-- How long after a request the script stays quick (the pieces of a long
-- answer and the panel's next call follow within milliseconds).
loop.HOT_SECS = 3

-- 2 * n lowercase hex digits from the system's random source, or from
-- math.random where the script may not read files.
function loop.random_hex(n, read_file)
  local bytes = read_file and read_file("/dev/urandom", n)
  if not bytes or #bytes < n then
    math.randomseed(os.time() + math.floor((os.clock() * 1e6) % 1e6))
    local t = {}
    for k = 1, n do t[k] = string.char(math.random(0, 255)) end
    bytes = table.concat(t)
  end
  return (bytes:sub(1, n):gsub(".", function(c) return string.format("%02x", c:byte()) end))
end

-- host: {fu, resolve = function, getenv, read_file(path[, n]), exists(path),
-- remove(path), wait(secs), createdir(path)}, and where the host has them
-- read_request(path) (the request table, for hosts that cannot read text),
-- touch(path) (renews a file's time: the heartbeat) and clock() (seconds).
function loop.new(host)
  local self = {
    session = "brimvale-" .. loop.random_hex(8, host.read_file),
    dir = layout.bridge_dir(host.getenv),
    status = { last = "none yet", outcome = "" },
  }
  local store = prefs.new(host.fu)
  local chunker = chunks.new(host.chunk_limit)
  local handled, handledOrder = {}, {}
  local lastText, lastId
  local requestPath = layout.join(self.dir, "request.lua")
  local stopPath = layout.join(self.dir, "stop")
  local heartbeatPath = layout.join(self.dir, loop.HEARTBEAT)
  local clock = host.clock or os.time
  local lastBeat, lastRequest = nil, nil
  -- Without a way to remove files, a stop file already there at the start
  -- cannot be cleared: only one that appears later stops the loop.
  local stopSeen = false

  function self.beat_due()
    return host.touch ~= nil and (lastBeat == nil or clock() - lastBeat >= loop.BEAT_SECS)
  end

  function self.beat()
    if not self.beat_due() then return end
    local now = clock()
    lastBeat = now
    host.touch(heartbeatPath)
  end

  local env = {
    resolve = host.resolve, getenv = host.getenv, fileexists = host.exists,
    createdir = host.createdir, session = self.session, beat = self.beat,
    wait = function(secs)
      self.beat()
      return host.wait(secs)
    end,
    unique = function() return loop.random_hex(4, host.read_file) end,
  }

  local function record(state)
    local r = { session = self.session, dir = self.dir, state = state, script = version }
    if host.touch then r.heartbeat = loop.BEAT_SECS end
    return r
  end

  function self.announce(state)
    return store.announce(record(state or "running"))
  end

  local function remember(id)
    handled[id] = true
    handledOrder[#handledOrder + 1] = id
    if #handledOrder > REMEMBERED_IDS then handled[table.remove(handledOrder, 1)] = nil end
  end

  -- The answer text to one request.
  local function answer_text(request)
    local params, err = json.decode(request.json)
    local envelope
    if err then
      envelope = { ok = false, error = "bad_json", message = err }
    elseif request.op == "chunk" then
      envelope = chunker.answer(params)
    else
      envelope = ops.run(env, request.op, params)
    end
    local text, encodeErr = json.encode(envelope)
    if not text then
      text = json.encode({ ok = false, error = "script_error", message = "cannot write the answer: " .. encodeErr })
    end
    -- A piece is sent as it is: escaped, it is longer than the limit itself.
    if request.op == "chunk" then return text, envelope end
    return chunker.wrap(request.id, text), envelope
  end

  -- Handles the request (its text, or the table a host reader made of it);
  -- answers whether it was a new request of ours.
  function self.handle(text)
    local request = type(text) == "table" and reader.from_table(text) or reader.parse(text)
    if not request or request.session ~= self.session or handled[request.id] then return false end
    remember(request.id)
    lastRequest = clock()
    local reply, envelope = answer_text(request)
    local saved, err = store.respond(request.id, reply)
    self.status.last = request.op
    if not saved then
      self.status.outcome = err
    elseif envelope.ok then
      self.status.outcome = "ok"
    else
      self.status.outcome = tostring(envelope.error) .. (envelope.message and (": " .. envelope.message) or "")
    end
    return true
  end

  -- Whether a request came in the last few seconds.
  function self.hot()
    return lastRequest ~= nil and clock() - lastRequest < loop.HOT_SECS
  end

  -- One look at the bridge folder; false once a stop file has appeared.
  function self.tick()
    self.beat()
    local stop = host.exists(stopPath)
    if stop and not stopSeen then
      if host.remove then host.remove(stopPath) end
      return false
    end
    stopSeen = stop
    if host.read_request then
      local request = host.read_request(requestPath)
      if request and request.id ~= lastId then
        lastId = request.id
        self.handle(request)
      end
      return true
    end
    local text = host.read_file(requestPath)
    if text and text ~= lastText then
      lastText = text
      self.handle(text)
    end
    return true
  end

  -- Starts the session (a stale stop file from an earlier run is removed).
  function self.start()
    if host.createdir then host.createdir(self.dir) end
    if host.exists(stopPath) then
      if host.remove then host.remove(stopPath) end
      stopSeen = host.exists(stopPath)
    end
    self.beat()
    return self.announce("running")
  end

  function self.stop()
    return self.announce("stopped")
  end

  return self
end

return loop
