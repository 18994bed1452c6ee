-- A stand-in for Resolve's scripting object model: project manager,
-- project, media pool, timelines with 1-based track lists, items with and
-- without media pool items, a timeline starting at frame 86400, frame rates
-- as text, and a render queue that writes WAV files.
--
--   local stub = dofile("resolve_stub.lua")
--   local model = stub.new{ media_dir = DIR, control = function() return {...} end }
--   model.resolve                   -- what Resolve() gives
--
-- The control table, read on every call, switches faults on:
--   project = false        no project is open
--   timeline = false       the project has no current timeline
--   fail = {"GetName"}     these methods raise an error
--   missing = {"AddTrack"} these methods do not exist
--   items = N              N more items on the first video track
--   subtitleImport = false ImportMedia imports no .srt files
--   frameRate = "29.97 DF" the timeline's frame rate setting
--   dropFrame = "1"        the timeline's drop frame setting ("0"/"1")
--   renderStatus = "Failed"
--   renderPolls = N        IsRenderingInProgress says yes N times (default 2)
--
-- `options.profile` names a row of stub.PROFILES: the behaviour of one
-- Resolve version and edition, as public reports describe it (default:
-- stub.DEFAULT_PROFILE, the behaviour the script was first written for).
local dir = debug.getinfo(1, "S").source:sub(2):match("^(.*)/[^/]*$") or "."
local wav = dofile(dir .. "/wav.lua")
local exists = dofile(dir .. "/files.lua").exists

local stub = {}

-- Each profile: product and version; `render`, how a WAV is rendered
-- ("codec": GetRenderCodecs("wav") lists Linear PCM and the format can be
-- set; "preset": the codec list is empty, setting wav is refused, and only
-- LoadRenderPreset("Audio Only") works, the file then named by Resolve with
-- a suffix the script cannot guess); `renderMode`, the project's mode at
-- the start (0 individual clips: one file per clip, none of the name asked
-- for; 1 single clip); `markInOut`, whether the timeline can read and set
-- its In/Out (19.1+; SelectAllFrames clears it on every version, MarkIn
-- and MarkOut set it); `subtitles` ("none": no subtitle tracks can be added,
-- before 18.5; "placed": AppendToTimeline puts an .srt where asked and
-- returns the items; "playhead": it ignores recordFrame and trackIndex,
-- places the captions at the playhead on the first enabled subtitle track,
-- and returns nil); `trackNames` ("raise": GetTrackName of a subtitle track
-- raises); `dropFrameSetting` (timelineDropFrameTimecode is answered and
-- the frame rate text carries no "DF"); `uiLimited` (touching fu.UIManager
-- opens the free edition's "limitation" dialog); `without`, the globals and
-- library functions the scripting host lacks (run_with_stub.lua removes
-- them from the script's environment): "io", "require", "os.remove",
-- "bmd.readfile", "loadfile", ...
stub.PROFILES = {
  ["free-18.1"] = { product = "DaVinci Resolve", version = "18.1.4.9", render = "codec", renderMode = 0,
    subtitles = "none" },
  ["free-19.1"] = { product = "DaVinci Resolve", version = "19.1.3.7", render = "codec", renderMode = 1,
    markInOut = true, subtitles = "placed", uiLimited = true },
  ["studio-19.1"] = { product = "DaVinci Resolve Studio", version = "19.1.3.7", render = "codec", renderMode = 1,
    markInOut = true, subtitles = "placed" },
  ["studio-21.1"] = { product = "DaVinci Resolve Studio", version = "21.1.0.12", render = "preset", renderMode = 0,
    markInOut = true, subtitles = "playhead", trackNames = "raise", dropFrameSetting = true },
  ["free-20.2"] = { product = "DaVinci Resolve", version = "20.2.2.6", render = "codec", renderMode = 1,
    markInOut = true, subtitles = "placed", uiLimited = true, without = { "io", "require", "os.remove" } },
  ["free-21.1"] = { product = "DaVinci Resolve", version = "21.1.0.12", render = "preset", renderMode = 0,
    markInOut = true, subtitles = "playhead", trackNames = "raise", dropFrameSetting = true, uiLimited = true,
    without = { "io", "require", "os.remove", "debug", "bmd.readfile" } },
  ["free-21.2"] = { product = "DaVinci Resolve", version = "21.2.0.3", render = "preset", renderMode = 0,
    markInOut = true, subtitles = "playhead", trackNames = "raise", dropFrameSetting = true, uiLimited = true,
    without = { "io", "require", "os.remove", "debug", "bmd.readfile", "loadfile", "dofile", "load", "loadstring" } },
}
stub.DEFAULT_PROFILE = "free-19.1"

stub.MEDIA = {
  -- file name, tone frequency, track kind, track index
  { "interview_a.wav", 440, "video", 1 },
  { "Take 2 (room).wav", 660, "video", 1 },
  { "broll_city.wav", 550, "video", 2 },
  { "voice_over.wav", 330, "audio", 1 },
}

local function set_of(list)
  local s = {}
  for _, v in ipairs(list or {}) do s[v] = true end
  return s
end

function stub.new(options)
  local control = options.control or function() return {} end
  local seconds = options.media_seconds or 1
  local profile = stub.PROFILES[options.profile or stub.DEFAULT_PROFILE] or error("no stub profile " .. options.profile)
  local model = { renders = {}, calls = {}, profile = profile }

  -- Every object's methods go through this, so faults apply everywhere.
  local function object(class, fields)
    return setmetatable(fields or {}, { __index = function(_, name)
      local c = control()
      if set_of(c.missing)[name] then return nil end
      local method = class[name]
      if method and set_of(c.fail)[name] then
        return function() error("stub " .. name .. " failed", 0) end
      end
      if method then model.calls[#model.calls + 1] = name end
      return method
    end })
  end

  local MediaPoolItem, TimelineItem, Timeline, MediaPool, Project, Manager, Resolve = {}, {}, {}, {}, {}, {}, {}

  local function rate_of()
    return control().frameRate or "24"
  end
  local function setting(name)
    if name == "timelineFrameRate" then
      local rate = rate_of()
      if profile.dropFrameSetting then rate = rate:gsub("%s*N?DF$", "") end
      return rate
    end
    if name == "timelineDropFrameTimecode" and profile.dropFrameSetting then
      return control().dropFrame or (rate_of():find(" DF$") and "1" or "0")
    end
    return ""
  end
  local function fps()
    return tonumber(rate_of():match("^(%d+%.?%d*)")) or 24
  end

  -- media pool items
  function MediaPoolItem:GetName() return self.name end
  function MediaPoolItem:GetClipProperty(key)
    local props = { ["File Path"] = self.path, ["Clip Name"] = self.name, Type = self.kind }
    if key then return props[key] end
    return props
  end

  local function media_item(path)
    local frames = math.floor((wav.seconds(path) or seconds) * fps() + 0.5)
    if path:match("%.srt$") then frames = 0 end
    return object(MediaPoolItem, { path = path, name = path:match("([^/]*)$"), frames = frames,
      kind = path:match("%.srt$") and "Subtitle" or "Audio" })
  end

  -- timeline items
  function TimelineItem:GetName() return self.name end
  function TimelineItem:GetStart() return self.start end
  function TimelineItem:GetEnd() return self.start + self.duration end
  function TimelineItem:GetDuration() return self.duration end
  function TimelineItem:GetLeftOffset() return self.offset end
  function TimelineItem:GetMediaPoolItem() return self.media end

  local function timeline_item(name, start, duration, media, offset)
    return object(TimelineItem, { name = name, start = start, duration = duration, media = media, offset = offset or 0 })
  end

  -- timelines
  local function new_timeline(name)
    return object(Timeline, { name = name, startFrame = 86400, playhead = 86400 + 100, disabled = {},
      tracks = { video = { {} }, audio = { {} }, subtitle = {} } })
  end
  function Timeline:GetName() return self.name end
  function Timeline:GetStartFrame() return self.startFrame end
  function Timeline:GetEndFrame()
    local last = self.startFrame
    for _, kind in ipairs({ "video", "audio" }) do
      for _, track in ipairs(self.tracks[kind]) do
        for _, item in ipairs(track) do last = math.max(last, item.start + item.duration) end
      end
    end
    return last
  end
  function Timeline:GetStartTimecode() return "01:00:00:00" end
  function Timeline:GetSetting(name) return setting(name) end
  function Timeline:GetTrackCount(kind) return #(self.tracks[kind] or {}) end
  function Timeline:GetTrackName(kind, index)
    if kind == "subtitle" and profile.trackNames == "raise" then error("GetTrackName: no such track", 0) end
    return kind:sub(1, 1):upper() .. index
  end
  local function timecode_frame(tc)
    local h, m, sec, f = tostring(tc):match("^(%d+):(%d+):(%d+)[:;](%d+)$")
    if not h then return nil end
    return ((h * 60 + m) * 60 + sec) * math.floor(fps() + 0.5) + f
  end
  function Timeline:GetCurrentTimecode()
    local r = math.floor(fps() + 0.5)
    local f = self.playhead
    return string.format("%02d:%02d:%02d:%02d", math.floor(f / r / 3600), math.floor(f / r / 60) % 60,
      math.floor(f / r) % 60, f % r)
  end
  function Timeline:SetCurrentTimecode(tc)
    local f = timecode_frame(tc)
    if not f then return false end
    self.playhead = f
    return true
  end
  if profile.subtitles ~= "none" then
    function Timeline:SetTrackEnable(kind, index, on)
      if not (self.tracks[kind] or {})[index] then return false end
      self.disabled[kind .. index] = not on or nil
      return true
    end
    function Timeline:GetIsTrackEnabled(kind, index) return not self.disabled[kind .. index] end
  end
  if profile.markInOut then
    function Timeline:GetMarkInOut()
      if not self.markIn then return {} end
      return { video = { ["in"] = self.markIn, out = self.markOut }, audio = { ["in"] = self.markIn, out = self.markOut } }
    end
    function Timeline:SetMarkInOut(i, o)
      self.markIn, self.markOut = i, o
      return true
    end
    function Timeline:ClearMarkInOut()
      self.markIn, self.markOut = nil, nil
      return true
    end
  end
  function Timeline:GetItemListInTrack(kind, index)
    local track = (self.tracks[kind] or {})[index]
    if not track then return nil end
    local list = {}
    for k, item in ipairs(track) do list[k] = item end
    local extra = kind == "video" and index == 1 and self == model.timeline and control().items
    if extra then
      local media = model.media[1]
      local at = self.startFrame + 10000
      for k = 1, extra do list[#list + 1] = timeline_item("Extra " .. k, at + (k - 1) * 24, 24, media) end
    end
    return list
  end
  function Timeline:AddTrack(kind)
    if not self.tracks[kind] then return false end
    if kind == "subtitle" and profile.subtitles == "none" then return false end
    self.tracks[kind][#self.tracks[kind] + 1] = {}
    return true
  end

  -- media pool
  function MediaPool:ImportMedia(paths)
    local out = {}
    for _, path in ipairs(paths) do
      local srt = path:match("%.srt$")
      if exists(path) and not (srt and control().subtitleImport == false) then
        out[#out + 1] = media_item(path)
      end
    end
    return out
  end
  function MediaPool:CreateEmptyTimeline(name)
    for _, t in ipairs(model.project.timelines) do
      if t.name == name then return nil end
    end
    local t = new_timeline(name)
    model.project.timelines[#model.project.timelines + 1] = t
    return t
  end

  -- SRT cues as (start, end) seconds.
  local function srt_cues(path)
    local f = io.open(path, "rb")
    local text = f and f:read("*a") or ""
    if f then f:close() end
    local cues = {}
    for h1, m1, s1, ms1, h2, m2, s2, ms2 in text:gmatch("(%d+):(%d+):(%d+)[,.](%d+) %-%-> (%d+):(%d+):(%d+)[,.](%d+)") do
      cues[#cues + 1] = { h1 * 3600 + m1 * 60 + s1 + ms1 / 1000, h2 * 3600 + m2 * 60 + s2 + ms2 / 1000 }
    end
    return cues
  end

  local function track_end(track, from)
    local at = from
    for _, item in ipairs(track) do at = math.max(at, item.start + item.duration) end
    return at
  end

  function MediaPool:AppendToTimeline(clips)
    local timeline = model.project.current
    if not timeline then return {} end
    local placed = {}
    for _, clip in ipairs(clips) do
      local media = clip.mediaPoolItem or clip
      if media.kind == "Subtitle" and profile.subtitles == "playhead" then
        local index
        for k = 1, #timeline.tracks.subtitle do
          if not timeline.disabled["subtitle" .. k] then index = k break end
        end
        local track = index and timeline.tracks.subtitle[index]
        if not track then return nil end
        for k, cue in ipairs(srt_cues(media.path)) do
          track[#track + 1] = timeline_item("Subtitle " .. k, timeline.playhead + math.floor(cue[1] * fps()),
            math.max(1, math.floor((cue[2] - cue[1]) * fps())))
        end
        return nil
      elseif media.kind == "Subtitle" then
        local track = timeline.tracks.subtitle[clip.trackIndex or 1]
        if not track then return {} end
        local base = clip.recordFrame or timeline.startFrame
        for k, cue in ipairs(srt_cues(media.path)) do
          local item = timeline_item("Subtitle " .. k, base + math.floor(cue[1] * fps()),
            math.max(1, math.floor((cue[2] - cue[1]) * fps())))
          track[#track + 1] = item
          placed[#placed + 1] = item
        end
      else
        local track = timeline.tracks.video[clip.trackIndex or 1]
        local first = clip.startFrame or 0
        local last = clip.endFrame or (media.frames - 1)
        local item = timeline_item(media.name, clip.recordFrame or track_end(track, timeline.startFrame),
          last - first + 1, media, first)
        track[#track + 1] = item
        placed[#placed + 1] = item
      end
    end
    return placed
  end

  -- project
  function Project:GetName() return "Stub Project" end
  function Project:GetCurrentTimeline()
    if control().timeline == false then return nil end
    return self.current
  end
  function Project:SetCurrentTimeline(t)
    self.current = t
    return true
  end
  function Project:GetTimelineCount() return #self.timelines end
  function Project:GetTimelineByIndex(i) return self.timelines[i] end
  function Project:GetMediaPool() return model.pool end
  function Project:GetSetting(name) return setting(name) end
  function Project:GetRenderFormats() return { Wave = "wav", QuickTime = "mov", MP4 = "mp4" } end
  function Project:GetRenderCodecs(format)
    if format == "wav" then
      if profile.render == "preset" then return {} end
      return { ["Linear PCM"] = "LinearPCM" }
    end
    return { ["H.264"] = "H264" }
  end
  function Project:GetCurrentRenderFormatAndCodec() return { format = self.format, codec = self.codec } end
  function Project:SetCurrentRenderFormatAndCodec(format, codec)
    if profile.render == "preset" and format == "wav" then return false end
    if not (format == "wav" and codec == "LinearPCM") and not (format == "mov" and codec == "H264") then return false end
    self.format, self.codec = format, codec
    return true
  end
  function Project:LoadRenderPreset(name)
    if name ~= "Audio Only" then return false end
    self.format, self.codec = "wav", "lpcm"
    return true
  end
  function Project:GetCurrentRenderMode() return self.mode end
  function Project:SetCurrentRenderMode(mode)
    if mode ~= 0 and mode ~= 1 then return false end
    self.mode = mode
    return true
  end
  function Project:SetRenderSettings(settings)
    if type(settings.TargetDir) ~= "string" then return false end
    self.settings = self.settings or {}
    for k, v in pairs(settings) do self.settings[k] = v end
    local timeline = self.current
    if settings.SelectAllFrames then timeline.markIn, timeline.markOut = nil, nil end
    if settings.MarkIn then timeline.markIn, timeline.markOut = settings.MarkIn, settings.MarkOut end
    return true
  end
  -- The file name Resolve gives a job's output.
  local function output_name(s, format)
    if profile.render == "preset" then return s.CustomName .. "_1." .. format end
    return s.CustomName .. "." .. format
  end
  function Project:AddRenderJob()
    model.jobCount = (model.jobCount or 0) + 1
    local id = "job-" .. model.jobCount
    local s = {}
    for k, v in pairs(self.settings or {}) do s[k] = v end
    model.renders[id] = { settings = s, format = self.format, mode = self.mode, status = "Ready",
      output = output_name(s, self.format or "wav") }
    model.jobOrder = model.jobOrder or {}
    model.jobOrder[#model.jobOrder + 1] = id
    return id
  end
  function Project:GetRenderJobList()
    local list = {}
    for _, id in ipairs(model.jobOrder or {}) do
      local job = model.renders[id]
      if job then
        list[#list + 1] = { JobId = id, TargetDir = job.settings.TargetDir, OutputFilename = job.output,
          RenderMode = job.mode == 1 and "Single clip" or "Individual clips" }
      end
    end
    return list
  end
  function Project:StartRendering(id)
    local job = model.renders[id]
    if not job then return false end
    job.status, job.polls = "Rendering", 0
    self.rendering = job
    return true
  end
  function Project:IsRenderingInProgress()
    local job = self.rendering
    if not job then return false end
    job.polls = job.polls + 1
    if job.polls <= (control().renderPolls or 2) then return true end
    self.rendering = nil
    job.status = control().renderStatus or "Complete"
    if job.status == "Complete" then
      local s = job.settings
      local timeline = self.current
      local first = s.SelectAllFrames and timeline.startFrame or s.MarkIn
      local last = s.SelectAllFrames and (timeline:GetEndFrame() - 1) or s.MarkOut
      job.frames = last - first + 1
      if job.mode == 1 then
        wav.write(s.TargetDir .. "/" .. job.output, job.frames / fps(), 440)
      else
        -- individual clips: a file per clip of V1, named after the clip
        for k, item in ipairs(timeline.tracks.video[1]) do
          wav.write(s.TargetDir .. "/" .. (item.name:gsub("%.%w+$", "")) .. "_" .. k .. ".wav", item.duration / fps(), 440)
        end
      end
      model.rendered = model.rendered or {}
      model.rendered[#model.rendered + 1] = { format = job.format, first = first, last = last, frames = job.frames }
    end
    return false
  end
  function Project:GetRenderJobStatus(id)
    local job = model.renders[id]
    return job and { JobStatus = job.status, CompletionPercentage = job.status == "Complete" and 100 or 0 } or {}
  end
  function Project:DeleteRenderJob(id)
    model.renders[id] = nil
    return true
  end
  function Project:StopRendering() self.rendering = nil end

  function Manager:GetCurrentProject()
    if control().project == false then return nil end
    return model.project
  end

  function Resolve:GetProjectManager() return model.manager end
  function Resolve:GetProductName() return profile.product end
  function Resolve:GetVersionString() return profile.version end

  -- The starting timeline: three clips on V1 and V2, a title without media
  -- on V2, a voice-over on A1.
  model.media = {}
  model.pool = object(MediaPool)
  model.project = object(Project, { timelines = {}, mode = profile.renderMode, format = "mov", codec = "H264" })
  model.manager = object(Manager)
  model.resolve = object(Resolve)
  local timeline = new_timeline("Stub Timeline")
  timeline.tracks.video[2] = {}
  model.project.timelines[1] = timeline
  model.project.current = timeline
  model.timeline = timeline
  for _, m in ipairs(stub.MEDIA) do
    local path = options.media_dir .. "/" .. m[1]
    if not exists(path) then wav.write(path, seconds, m[2]) end
    local media = media_item(path)
    model.media[#model.media + 1] = media
    local track = timeline.tracks[m[3]][m[4]]
    track[#track + 1] = timeline_item(m[1], track_end(track, timeline.startFrame), media.frames, media)
  end
  local v2 = timeline.tracks.video[2]
  v2[#v2 + 1] = timeline_item("Lower Third", track_end(v2, timeline.startFrame), 24, nil)
  return model
end

return stub
