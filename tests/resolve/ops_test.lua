-- The operations against the stub Resolve: results, the clear codes for a
-- missing project or timeline, and errors raised inside Resolve's API.
local here = debug.getinfo(1, "S").source:sub(2):match("^(.*)/[^/]*$") or "."
local t = dofile(here .. "/testing.lua")
local stub = dofile(here .. "/resolve_stub.lua")
local need = t.parts()
local ops, json = need("ops"), need("json")

local scratch = t.scratch()
local srt
local media = scratch .. "/media"
t.mkdir(media)

-- A fresh stub per case, with its control table.
local function fixture(control, profile)
  control = control or {}
  local model = stub.new({ media_dir = media, control = function() return control end, profile = profile })
  local env = {
    resolve = function() return model.resolve end, session = "brimvale-t", wait = function() end,
    getenv = function(name) return name == "BRIMVALE_RESOLVE_HOME" and scratch .. "/work" or nil end,
    unique = function() return "u1" end,
    createdir = t.mkdir,
  }
  return function(op, params) return ops.run(env, op, params) end, model, control
end

t.case("ping names the product, its version and the script", function()
  local run = fixture()
  local a = run("ping", {})
  t.eq(a.ok, true)
  t.eq(a.result.pong, true)
  t.eq(a.result.session, "brimvale-t")
  t.eq(a.result.product, "DaVinci Resolve")
  t.eq(a.result.version, "19.1.3.7")
  t.eq(a.result.script, "test")
end)

t.case("context describes the timeline with its tracks and media", function()
  local run = fixture()
  local a = run("context", {})
  t.eq(a.ok, true)
  local tl = a.result.timeline
  t.eq(a.result.project.name, "Stub Project")
  t.eq(tl.name, "Stub Timeline")
  t.eq(tl.frameRate, 24)
  t.eq(tl.startFrame, 86400)
  t.eq(tl.startTimecode, "01:00:00:00")
  t.eq(#tl.tracks.video, 2)
  t.eq(#tl.tracks.audio, 1)
  t.ok(json.is_array(tl.tracks.subtitle) and #tl.tracks.subtitle == 0, "an empty subtitle list")
  local first = tl.tracks.video[1].items[1]
  t.eq(first.name, "interview_a.wav")
  t.eq(first.filePath, media .. "/interview_a.wav")
  t.eq(first.start, 86400)
  t.eq(first["end"], 86424)
  t.eq(first.duration, 24)
  t.eq(first.sourceStart, 0)
  local title = tl.tracks.video[2].items[2]
  t.eq(title.name, "Lower Third")
  t.eq(title.filePath, nil)
  t.eq(json.encode(a):find('"subtitle":[]', 1, true) ~= nil, true)
end)

t.cases("frame rates given as text", {
  { text = "24", rate = 24, drop = false }, { text = "29.97 DF", rate = 29.97, drop = true },
  { text = "23.976", rate = 23.976, drop = false }, { text = "59.94 NDF", rate = 59.94, drop = false },
}, function(c)
  local run = fixture({ frameRate = c.text })
  local tl = run("context", {}).result.timeline
  t.eq(tl.frameRate, c.rate)
  t.eq(tl.dropFrame, c.drop)
  t.eq(tl.frameRateText, c.text)
end)

t.cases("clear codes instead of crashes", {
  { name = "no project", control = { project = false }, op = "context", code = "no_project" },
  { name = "no timeline", control = { timeline = false }, op = "context", code = "no_timeline" },
  { name = "no timeline to clip", control = { timeline = false }, op = "clipTimeline", code = "no_timeline" },
  { name = "API error in an item", control = { fail = { "GetDuration" } }, op = "context", code = "resolve_error",
    message = "GetDuration" },
  { name = "API error in the project", control = { fail = { "GetCurrentProject" } }, op = "context",
    code = "resolve_error" },
  { name = "missing method", control = { missing = { "GetTrackCount" } }, op = "context", code = "unsupported" },
  { name = "no items", op = "buildTimeline", params = { name = "x" }, code = "missing_items" },
  { name = "item without path", op = "buildTimeline", params = { items = { { start = 1 } } }, code = "bad_item" },
  { name = "missing media", op = "buildTimeline", params = { items = { { path = "/no/such.wav" } } },
    code = "file_not_found" },
  { name = "import fails", control = { fail = { "ImportMedia" } }, op = "buildTimeline",
    params = { items = { { path = media .. "/interview_a.wav" } } }, code = "resolve_error" },
  { name = "no subtitle path", op = "importSubtitles", params = {}, code = "missing_path" },
  { name = "no such subtitle file", op = "importSubtitles", params = { path = "/no/such.srt" }, code = "file_not_found" },
  { name = "render fails", control = { renderStatus = "Failed" }, op = "clipTimeline", params = {}, code = "render_failed" },
  { name = "bad range", op = "clipTimeline", params = { start = 86500, ["end"] = 86400 }, code = "bad_range" },
  { name = "unknown op", op = "explode", code = "unknown_op" },
}, function(c)
  local run = fixture(c.control)
  local a = run(c.op, c.params or {})
  t.eq(a.ok, false)
  t.eq(a.error, c.code)
  t.ok(type(a.message) == "string", "a message")
  if c.message then t.ok(a.message:find(c.message, 1, true), a.message) end
  t.ok(json.encode(a), "the answer can be written")
end)

t.case("buildTimeline imports each file once and makes a new current timeline", function()
  local run, model = fixture()
  local a = run("buildTimeline", { name = "Stub Timeline", items = {
    { path = media .. "/interview_a.wav" }, { path = media .. "/voice_over.wav", start = 0, ["end"] = 11 },
    { path = media .. "/interview_a.wav" } } })
  t.eq(a.ok, true, a.error)
  t.eq(a.result.timelineName, "Stub Timeline 2", "a name not yet taken")
  t.eq(a.result.itemCount, 3)
  local tl = run("context", {}).result.timeline
  t.eq(tl.name, "Stub Timeline 2")
  local items = tl.tracks.video[1].items
  t.eq(#items, 3)
  t.eq(items[2].duration, 12)
  t.eq(items[2].start, items[1]["end"])
  local imports = 0
  for _, name in ipairs(model.calls) do if name == "ImportMedia" then imports = imports + 1 end end
  t.eq(imports, 1)
end)

srt = scratch .. "/captions.srt"
t.write(srt, "1\n00:00:01,000 --> 00:00:02,000\nHello\n\n2\n00:00:02,500 --> 00:00:04,000\nWorld\n")

t.case("importSubtitles puts the captions on a new subtitle track at the start", function()
  local run = fixture()
  local a = run("importSubtitles", { path = srt })
  t.eq(a.ok, true, a.error)
  t.eq(a.result.trackIndex, 1)
  t.eq(a.result.itemCount, 2)
  local sub = run("context", {}).result.timeline.tracks.subtitle
  t.eq(#sub, 1)
  t.eq(sub[1].items[1].start, 86400 + 24)
  local again = run("importSubtitles", { path = srt })
  t.eq(again.result.trackIndex, 2, "a used track is left alone")
end)

t.cases("importSubtitles where Resolve cannot do a step", {
  { name = "srt not imported", control = { subtitleImport = false } },
  { name = "no AddTrack", control = { missing = { "AddTrack" } } },
}, function(c)
  local a = fixture(c.control)("importSubtitles", { path = srt })
  t.eq(a.ok, false)
  t.eq(a.error, "unsupported")
end)

t.case("clipTimeline renders the whole timeline as WAV into the folder given", function()
  local run, model = fixture()
  local dir = scratch .. "/render-a"
  local a = run("clipTimeline", { dir = dir, name = "whole" })
  t.eq(a.ok, true, a.error)
  t.eq(a.result.path, dir .. "/whole.wav")
  t.eq(t.read(a.result.path):sub(1, 4), "RIFF")
  t.eq(next(model.renders), nil, "the render job is removed")
end)

t.case("clipTimeline renders a frame range and defaults to the helper's render folder", function()
  local run, model = fixture()
  local a = run("clipTimeline", { start = 86400, ["end"] = 86411 })
  t.eq(a.ok, true, a.error)
  t.eq(a.result.path, scratch .. "/work/render/timeline-audio-u1.wav")
  t.eq(a.result.start, 86400)
  t.eq(a.result["end"], 86411)
  local wav = dofile(here .. "/wav.lua")
  t.eq(wav.seconds(a.result.path), 0.5)
end)

t.case("5000 items are listed", function()
  local a = fixture({ items = 5000 })("context", {})
  t.eq(#a.result.timeline.tracks.video[1].items, 5002)
end)

-- Each operation on the Resolve versions whose behaviour differs (the
-- stub's profiles).
local RENDER_PROFILES = {
  { name = "free-18.1", lost = { "markInOut" } }, { name = "studio-19.1" }, { name = "studio-21.1" },
}

t.cases("clipTimeline renders one file of the whole timeline and puts the user's settings back", RENDER_PROFILES,
  function(c)
  local run, model = fixture({}, c.name)
  local tl = model.timeline
  if model.profile.markInOut then tl.markIn, tl.markOut = 86410, 86420 end
  local dir = scratch .. "/render-" .. c.name
  local a = run("clipTimeline", { dir = dir, name = "whole" })
  t.eq(a.ok, true, a.error and (a.error .. ": " .. tostring(a.message)))
  t.eq(t.read(a.result.path):sub(1, 4), "RIFF", "the answer names the file written")
  t.eq(a.result.path:sub(1, #dir + 6), dir .. "/whole")
  local r = model.rendered[1]
  t.eq(r.first, 86400)
  t.eq(r.frames, tl:GetEndFrame() - 86400, "every frame of the timeline, no more")
  t.eq(model.project.format, "mov", "the user's render format is back")
  t.eq(model.project.mode, model.profile.renderMode, "the user's render mode is back")
  if model.profile.markInOut then
    t.eq(tl.markIn, 86410, "the user's In is back")
    t.eq(tl.markOut, 86420)
  end
  t.eq(json.encode(a.result.notRestored), c.lost and json.encode(c.lost) or "null")
end)

t.case("clipTimeline never overwrites a file and takes a plain name only", function()
  local run = fixture({}, "studio-19.1")
  local dir = scratch .. "/render-keep"
  t.mkdir(dir)
  t.write(dir .. "/song.wav", "the user's own song")
  local a = run("clipTimeline", { dir = dir, name = "song" })
  t.eq(a.ok, true, a.error)
  t.eq(a.result.path, dir .. "/song-2.wav")
  t.eq(t.read(dir .. "/song.wav"), "the user's own song")
  for _, bad in ipairs({ "../../x", "a/b", "..", "x\\y", "a..b" }) do
    local refused = run("clipTimeline", { dir = dir, name = bad })
    t.eq(refused.error, "bad_name", bad)
  end
end)

t.cases("importSubtitles places the captions at the start of their own track, and says so", {
  { name = "studio-19.1" }, { name = "studio-21.1" },
}, function(c)
  local run, model = fixture({}, c.name)
  local a = run("importSubtitles", { path = srt })
  t.eq(a.ok, true, a.error and (a.error .. ": " .. tostring(a.message)))
  t.eq(a.result.trackIndex, 1)
  t.eq(a.result.itemCount, 2)
  local sub = run("context", {}).result.timeline.tracks.subtitle
  t.eq(sub[1].items[1].start, 86400 + 24, "at the timeline's start, not the playhead")
  t.eq(model.timeline.playhead, 86500, "the playhead is put back")
  local again = run("importSubtitles", { path = srt })
  t.eq(again.ok, true)
  t.eq(again.result.trackIndex, 2)
  sub = run("context", {}).result.timeline.tracks.subtitle
  t.eq(#sub[1].items, 2, "the first track holds one copy")
  t.eq(#sub[2].items, 2)
  t.eq(model.timeline:GetIsTrackEnabled("subtitle", 1), true, "tracks enabled as before")
end)

t.case("importSubtitles before 18.5 answers unsupported", function()
  local a = fixture({}, "free-18.1")("importSubtitles", { path = srt })
  t.eq(a.error, "unsupported")
end)

t.cases("drop frame and track names on each version", {
  { name = "studio-19.1", rate = "29.97 DF", drop = true },
  { name = "studio-19.1", rate = "29.97 NDF", drop = false },
  { name = "studio-21.1", rate = "29.97 DF", drop = true, text = "29.97" },
  { name = "studio-21.1", rate = "29.97", dropFrame = "0", drop = false },
}, function(c)
  local run, model = fixture({ frameRate = c.rate, dropFrame = c.dropFrame }, c.name)
  model.timeline.tracks.subtitle[1] = {}
  local tl = run("context", {})
  t.eq(tl.ok, true, tl.error and tl.message)
  t.eq(tl.result.timeline.dropFrame, c.drop)
  t.eq(tl.result.timeline.frameRateText, c.text or c.rate)
  t.eq(tl.result.timeline.tracks.subtitle[1].name, "S1", "a name Resolve cannot give")
end)

t.finish()
