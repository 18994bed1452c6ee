-- The operations the panel asks of Resolve (their contract is in
-- docs/resolve-ops.md). Each takes the decoded parameters and answers an
-- envelope {ok = true, result = ...} or {ok = false, error = code, message =
-- text}. Every call into Resolve goes through `call`, so an error raised
-- inside Resolve's API, or a method this version lacks, becomes a code.
local need = ...
local json = need("json")
local layout = need("layout")
local version = need("version")

local ops = {}

local RENDER_WAIT_SECS = 590 -- the helper waits 600 s for these answers

local function fail(code, message) error({ op_error = code, message = message }, 0) end
ops.fail = fail

local function describe(obj, method)
  return method .. " of " .. tostring(obj)
end

-- obj:method(...) guarded: a missing method fails with "unsupported", an
-- error inside Resolve with "resolve_error".
local function call(obj, method, ...)
  if obj == nil then fail("resolve_error", "no object for " .. method) end
  local okIndex, f = pcall(function() return obj[method] end)
  if not okIndex or f == nil then
    fail("unsupported", method .. " is not available in this version of Resolve")
  end
  local results = { pcall(f, obj, ...) }
  if not results[1] then fail("resolve_error", describe(obj, method) .. " failed: " .. tostring(results[2])) end
  return unpack(results, 2, table.maxn(results))
end
ops.call = call

-- The same, giving nil where the method is missing (for optional facts).
local function try(obj, method, ...)
  local okIndex, f = pcall(function() return obj[method] end)
  if not okIndex or f == nil then return nil end
  local ok, value = pcall(f, obj, ...)
  if not ok then fail("resolve_error", describe(obj, method) .. " failed: " .. tostring(value)) end
  return value
end

local function text_param(params, name)
  local v = type(params) == "table" and params[name]
  if type(v) == "string" and v ~= "" then return v end
  return nil
end

local function number_param(params, name)
  return type(params) == "table" and json.tonumber(params[name]) or nil
end

-- The list entries of a table Resolve returned (keys 1..n), or {}.
local function list_of(t)
  if type(t) ~= "table" then return {} end
  local out = {}
  for k = 1, #t do out[k] = t[k] end
  if #out == 0 then
    for _, v in pairs(t) do out[#out + 1] = v end
  end
  return out
end

-- "29.97 DF" -> 29.97, true; "24" and "29.97 NDF" -> the rate, false.
function ops.parse_frame_rate(text)
  if type(text) == "number" then return text, false end
  if type(text) ~= "string" then return nil, false end
  local number = tonumber(text:match("^%s*(%d+%.?%d*)"))
  return number, text:find("%f[%w]DF%f[%W]") ~= nil
end

-- ---------------------------------------------------------------------------
-- Finding the project and the timeline

local function resolve_object(env)
  local r = env.resolve and env.resolve()
  if r == nil then fail("no_resolve", "the Resolve scripting object is not available") end
  return r
end

local function current_project(env)
  local manager = call(resolve_object(env), "GetProjectManager")
  if manager == nil then fail("no_project", "Resolve has no project manager") end
  local project = call(manager, "GetCurrentProject")
  if project == nil then fail("no_project", "no project is open in Resolve") end
  return project
end

local function current_timeline(project)
  local timeline = call(project, "GetCurrentTimeline")
  if timeline == nil then fail("no_timeline", "the project has no current timeline") end
  return timeline
end

local function file_exists(env, path)
  if env.fileexists then return env.fileexists(path) end
  local f = io.open(path, "rb")
  if f then f:close() return true end
  return false
end

-- ---------------------------------------------------------------------------
-- ping and echo

function ops.ping(env)
  local r = env.resolve and env.resolve()
  local result = { pong = true, session = env.session, product = "DaVinci Resolve", script = version }
  if r ~= nil then
    result.product = try(r, "GetProductName") or result.product
    result.version = try(r, "GetVersionString")
  end
  return result
end

function ops.echo(_, params)
  return params
end

-- ---------------------------------------------------------------------------
-- context

local TRACK_KINDS = { "video", "audio", "subtitle" }

local function file_path_of(item)
  local media = try(item, "GetMediaPoolItem")
  if media == nil then return nil end
  local path = try(media, "GetClipProperty", "File Path")
  if type(path) == "table" then path = path["File Path"] end
  if type(path) == "string" and path ~= "" then return path end
  return nil
end

local function item_of(item)
  local out = {
    name = call(item, "GetName"),
    start = call(item, "GetStart"),
    ["end"] = call(item, "GetEnd"),
    duration = call(item, "GetDuration"),
  }
  out.sourceStart = try(item, "GetSourceStartFrame") or try(item, "GetLeftOffset")
  out.filePath = file_path_of(item)
  return out
end

-- A track's name; one Resolve cannot give (21.1 raises or answers "" for
-- subtitle tracks) is "V1", "A2", "S1", ..., never a failure of the answer.
local function track_name(timeline, kind, index)
  local ok, name = pcall(function() return timeline:GetTrackName(kind, index) end)
  if ok and type(name) == "string" and name ~= "" then return name end
  return kind:sub(1, 1):upper() .. index
end

-- Whether the timeline counts drop frame timecode: its own setting
-- "timelineDropFrameTimecode" ("0"/"1"), else the project's, else the "DF"
-- of the frame rate text (which recent versions leave out).
local function drop_frame(timeline, project, rateDrop)
  for _, obj in ipairs({ timeline, project }) do
    local ok, value = pcall(function() return obj:GetSetting("timelineDropFrameTimecode") end)
    if ok and (value == "1" or value == 1 or value == true) then return true end
    if ok and (value == "0" or value == 0 or value == false) then return false end
  end
  return rateDrop
end

local function tracks_of(timeline, kind)
  local tracks = json.array()
  local count = call(timeline, "GetTrackCount", kind) or 0
  for index = 1, count do
    local items = json.array()
    local list = try(timeline, "GetItemListInTrack", kind, index)
    if list == nil then list = call(timeline, "GetItemsInTrack", kind, index) end
    for _, item in ipairs(list_of(list)) do items[#items + 1] = item_of(item) end
    tracks[#tracks + 1] = {
      index = index,
      name = track_name(timeline, kind, index),
      items = items,
    }
  end
  return tracks
end

function ops.context(env)
  local project = current_project(env)
  local timeline = current_timeline(project)
  local rateText = try(timeline, "GetSetting", "timelineFrameRate") or try(project, "GetSetting", "timelineFrameRate")
  local rate, rateDrop = ops.parse_frame_rate(rateText)
  local drop = drop_frame(timeline, project, rateDrop)
  local tracks = {}
  for _, kind in ipairs(TRACK_KINDS) do tracks[kind] = tracks_of(timeline, kind) end
  return {
    project = { name = call(project, "GetName") },
    timeline = {
      name = call(timeline, "GetName"),
      frameRate = rate,
      frameRateText = type(rateText) == "string" and rateText or nil,
      dropFrame = drop,
      startFrame = call(timeline, "GetStartFrame"),
      endFrame = try(timeline, "GetEndFrame"),
      startTimecode = try(timeline, "GetStartTimecode"),
      tracks = tracks,
    },
  }
end

-- ---------------------------------------------------------------------------
-- buildTimeline

local function timeline_names(project)
  local names = {}
  local count = try(project, "GetTimelineCount") or 0
  for index = 1, count do
    local t = call(project, "GetTimelineByIndex", index)
    if t ~= nil then names[call(t, "GetName") or ""] = true end
  end
  return names
end

-- `name`, or "name 2", "name 3", ... when the project already has it.
local function unused_name(project, name)
  local names = timeline_names(project)
  if not names[name] then return name end
  local n = 2
  while names[name .. " " .. n] do n = n + 1 end
  return name .. " " .. n
end

local function media_path(media)
  local path = try(media, "GetClipProperty", "File Path")
  if type(path) == "table" then path = path["File Path"] end
  return path
end

-- Imports every distinct path once; the media pool item of each path.
local function import_media(env, pool, paths)
  local wanted, list = {}, {}
  for _, path in ipairs(paths) do
    if not file_exists(env, path) then fail("file_not_found", "no such media file: " .. path) end
    if not wanted[path] then
      wanted[path] = true
      list[#list + 1] = path
    end
  end
  local imported = list_of(call(pool, "ImportMedia", list))
  local byPath = {}
  for k, media in ipairs(imported) do
    byPath[media_path(media) or list[k]] = media
  end
  for _, path in ipairs(list) do
    if byPath[path] == nil then fail("import_failed", "Resolve did not import " .. path) end
  end
  return byPath
end

function ops.buildTimeline(env, params)
  local items = type(params) == "table" and params.items
  if type(items) ~= "table" or #items == 0 then fail("missing_items", "items must list at least one media file") end
  local paths = {}
  for k, item in ipairs(items) do
    local path = text_param(item, "path")
    if not path then fail("bad_item", "item " .. k .. " has no path") end
    paths[k] = path
  end
  local project = current_project(env)
  local pool = call(project, "GetMediaPool")
  local byPath = import_media(env, pool, paths)
  local name = unused_name(project, text_param(params, "name") or "Brimvale Timeline")
  local timeline = call(pool, "CreateEmptyTimeline", name)
  if timeline == nil then fail("timeline_create_failed", "Resolve did not create the timeline " .. name) end
  call(project, "SetCurrentTimeline", timeline)
  local clips = {}
  for k, item in ipairs(items) do
    local clip = { mediaPoolItem = byPath[paths[k]] }
    clip.startFrame = number_param(item, "start")
    clip.endFrame = number_param(item, "end")
    clips[k] = clip
  end
  local appended = call(pool, "AppendToTimeline", clips)
  local count = appended == true and #clips or #list_of(appended)
  if count == 0 then fail("append_failed", "Resolve put none of the clips on the timeline") end
  return { built = true, timelineName = name, itemCount = count }
end

-- ---------------------------------------------------------------------------
-- importSubtitles

local function subtitle_track(timeline)
  local count = call(timeline, "GetTrackCount", "subtitle") or 0
  for index = 1, count do
    if #list_of(call(timeline, "GetItemListInTrack", "subtitle", index)) == 0 then return index end
  end
  if call(timeline, "AddTrack", "subtitle") == false then
    fail("unsupported", "Resolve did not add a subtitle track")
  end
  local now = call(timeline, "GetTrackCount", "subtitle") or 0
  if now <= count then fail("unsupported", "Resolve did not add a subtitle track") end
  return now
end

local function subtitle_items(timeline, index)
  return #list_of(call(timeline, "GetItemListInTrack", "subtitle", index))
end

-- Puts the playhead at the timeline's start and enables only subtitle
-- track `track` (Resolve 21.1 places an appended .srt at the playhead on
-- the enabled subtitle track, whatever recordFrame and trackIndex say);
-- answers a function that puts both back as they were.
local function aim_subtitles(timeline, track)
  local undo = {}
  local playhead = try(timeline, "GetCurrentTimecode")
  local start = try(timeline, "GetStartTimecode")
  if start and try(timeline, "SetCurrentTimecode", start) and playhead then
    undo[#undo + 1] = function() try(timeline, "SetCurrentTimecode", playhead) end
  end
  local count = call(timeline, "GetTrackCount", "subtitle") or 0
  for index = 1, count do
    local was = try(timeline, "GetIsTrackEnabled", "subtitle", index)
    if try(timeline, "SetTrackEnable", "subtitle", index, index == track) and was ~= nil then
      undo[#undo + 1] = function() try(timeline, "SetTrackEnable", "subtitle", index, was and true or false) end
    end
  end
  return function()
    for _, f in ipairs(undo) do pcall(f) end
  end
end

function ops.importSubtitles(env, params)
  local path = text_param(params, "path")
  if not path then fail("missing_path", "path must name an .srt file") end
  if not file_exists(env, path) then fail("file_not_found", "no such subtitle file: " .. path) end
  local project = current_project(env)
  local timeline = current_timeline(project)
  local pool = call(project, "GetMediaPool")
  local media = list_of(call(pool, "ImportMedia", { path }))[1]
  if media == nil then
    fail("unsupported", "this version of Resolve does not import subtitle files through its scripting API")
  end
  local track = subtitle_track(timeline)
  -- Success is judged by the track's items, not by what AppendToTimeline
  -- answers: 21.1 answers nil although it placed the captions.
  local before = subtitle_items(timeline, track)
  local restore = aim_subtitles(timeline, track)
  local ok, err = pcall(call, pool, "AppendToTimeline", { {
    mediaPoolItem = media, trackIndex = track, recordFrame = call(timeline, "GetStartFrame"),
  } })
  restore()
  if not ok then error(err, 0) end
  local onTrack = subtitle_items(timeline, track)
  if onTrack <= before then
    fail("unsupported", "Resolve did not place the subtitles on the timeline")
  end
  return { imported = true, timelineName = call(timeline, "GetName"), path = path,
           trackIndex = track, itemCount = onTrack }
end

-- ---------------------------------------------------------------------------
-- clipTimeline

-- Sets the render format to WAV: the format and a PCM codec among those
-- this Resolve offers, or, where it lists no codec for WAV or refuses it
-- (Studio 21.x), the "Audio Only" preset.
local function choose_wav(project)
  local formats = try(project, "GetRenderFormats")
  local format = "wav"
  if type(formats) == "table" then
    format = nil
    for description, extension in pairs(formats) do
      if tostring(extension):lower() == "wav" or tostring(description):lower():find("wav") then
        format = extension
        break
      end
    end
  end
  if format then
    local codecs = try(project, "GetRenderCodecs", format)
    local codec = "LinearPCM"
    if type(codecs) == "table" then
      codec = nil
      for description, name in pairs(codecs) do
        if codec == nil or tostring(description):find("PCM") then codec = name end
      end
    end
    if codec and call(project, "SetCurrentRenderFormatAndCodec", format, codec) ~= false then return end
  end
  if try(project, "LoadRenderPreset", "Audio Only") then return end
  fail("render_format_unavailable", "Resolve offers no WAV render format, and no \"Audio Only\" preset")
end

-- What the user had, read where this version can: the render format and
-- codec, the render mode and the timeline's In/Out. `restore()` puts them
-- back and answers the names of what it could not.
local function render_state(project, timeline)
  local saved = {
    formatCodec = try(project, "GetCurrentRenderFormatAndCodec"),
    mode = try(project, "GetCurrentRenderMode"),
  }
  local okMarks, marks = pcall(function() return timeline:GetMarkInOut() end)
  saved.marks = okMarks and type(marks) == "table" and marks or nil
  local state = {}
  function state.restore()
    local lost = json.array()
    local fc = saved.formatCodec
    if not (type(fc) == "table" and fc.format and fc.codec and
            pcall(call, project, "SetCurrentRenderFormatAndCodec", fc.format, fc.codec)) then
      lost[#lost + 1] = "renderFormat"
    end
    if not (type(saved.mode) == "number" and pcall(call, project, "SetCurrentRenderMode", saved.mode)) then
      lost[#lost + 1] = "renderMode"
    end
    local marks = saved.marks
    local done = false
    if marks then
      local v = marks.video or marks.audio
      if type(v) == "table" and v["in"] ~= nil and v.out ~= nil then
        done = pcall(call, timeline, "SetMarkInOut", v["in"], v.out, "all")
      else
        done = pcall(call, timeline, "ClearMarkInOut", "all")
      end
    end
    if not done then lost[#lost + 1] = "markInOut" end
    return lost
  end
  return state
end

-- A file name of the caller's: plain, no folder in it.
local function plain_name(name)
  if name:find("[/\\%z]") or name:find("..", 1, true) or name == "." then
    fail("bad_name", "name must be a plain file name, without folders or \"..\"")
  end
  return (name:gsub("[^%w%-%._ ]", "_"))
end

local function wait_for_render(env, project, job)
  local waited = 0
  while call(project, "IsRenderingInProgress") do
    if waited >= RENDER_WAIT_SECS then
      try(project, "StopRendering")
      fail("render_timeout", "the render did not finish in time")
    end
    env.wait(0.2)
    waited = waited + 0.2
  end
  local status = try(project, "GetRenderJobStatus", job)
  local state = type(status) == "table" and status.JobStatus
  if state ~= nil and state ~= "Complete" then
    fail("render_failed", "the render ended as " .. tostring(state) .. (status.Error and (": " .. status.Error) or ""))
  end
end

-- The folder and file name Resolve gives job `id`, from its job list.
local function job_output(project, id)
  for _, job in ipairs(list_of(try(project, "GetRenderJobList"))) do
    if type(job) == "table" and job.JobId == id and type(job.OutputFilename) == "string" and job.OutputFilename ~= "" then
      return job.TargetDir, job.OutputFilename
    end
  end
  return nil
end

local MAX_NAME_TRIES = 100

-- Adds the render job under `base` or, where a file of that name is there
-- already, under "base-2", "base-3", ...: an existing file is never
-- overwritten. Answers the job and the path it will write.
local function add_job(env, project, settings, dir, base)
  for n = 1, MAX_NAME_TRIES do
    settings.CustomName = n == 1 and base or (base .. "-" .. n)
    if call(project, "SetRenderSettings", settings) == false then
      fail("render_settings_refused", "Resolve refused the render settings")
    end
    local job = call(project, "AddRenderJob")
    if job == nil or job == "" then fail("render_job_failed", "Resolve did not add the render job") end
    local target, file = job_output(project, job)
    local path = layout.join(target or dir, file or (settings.CustomName .. ".wav"))
    if not file_exists(env, path) then return job, path end
    try(project, "DeleteRenderJob", job)
  end
  fail("render_job_failed", "no free file name for " .. base .. " in " .. dir)
end

function ops.clipTimeline(env, params)
  local dir = text_param(params, "dir") or layout.render_dir(env.getenv)
  local startFrame, endFrame = number_param(params, "start"), number_param(params, "end")
  local name = text_param(params, "name")
  name = name and plain_name(name) or ("timeline-audio-" .. (env.unique and env.unique() or os.time()))
  local project = current_project(env)
  local timeline = current_timeline(project)
  local ranged = startFrame ~= nil or endFrame ~= nil
  -- MarkIn and MarkOut are absolute, inclusive frames; the whole timeline
  -- is marked rather than SelectAllFrames, which also clears the user's
  -- In/Out.
  local first, last = call(timeline, "GetStartFrame"), call(timeline, "GetEndFrame") - 1
  if ranged then
    startFrame = startFrame or first
    endFrame = endFrame or last
    if startFrame > endFrame then fail("bad_range", "start lies after end") end
    first, last = startFrame, endFrame
  end
  if env.createdir then env.createdir(dir) end
  local state = render_state(project, timeline)
  local ok, result = pcall(function()
    choose_wav(project)
    -- One file for the timeline, whatever mode the project was left in.
    try(project, "SetCurrentRenderMode", 1)
    local settings = { TargetDir = dir, ExportVideo = false, ExportAudio = true, MarkIn = first, MarkOut = last }
    local job, path = add_job(env, project, settings, dir, name)
    local started = call(project, "StartRendering", job)
    if started == false then
      try(project, "DeleteRenderJob", job)
      fail("render_failed", "Resolve did not start rendering")
    end
    local rendered, err = pcall(wait_for_render, env, project, job)
    try(project, "DeleteRenderJob", job)
    if not rendered then error(err, 0) end
    if not file_exists(env, path) then fail("render_missing", "the render left no file at " .. path) end
    return path
  end)
  local lost = state.restore()
  if not ok then error(result, 0) end
  local answer = { clipped = true, path = result, timelineName = call(timeline, "GetName"),
                   start = ranged and startFrame or nil, ["end"] = ranged and endFrame or nil }
  if #lost > 0 then answer.notRestored = lost end
  return answer
end

-- ---------------------------------------------------------------------------

local NAMES = { ping = true, echo = true, context = true, buildTimeline = true, importSubtitles = true,
                clipTimeline = true }

-- The answer envelope to operation `op` with `params`.
function ops.run(env, op, params)
  if not NAMES[op] then return { ok = false, error = "unknown_op", message = "no operation " .. tostring(op) } end
  local ok, result = pcall(ops[op], env, params)
  if ok then return { ok = true, result = result } end
  if type(result) == "table" and result.op_error then
    return { ok = false, error = result.op_error, message = result.message }
  end
  return { ok = false, error = "script_error", message = tostring(result) }
end

return ops
