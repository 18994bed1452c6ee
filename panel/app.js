// The caption workbench: read Resolve's timeline, render or decode its
// audio, place captions on the waveform, write the SRT and import it into
// Resolve. Also the helper's status and the panel's settings.
(() => {
"use strict";

const { rpc, readFileRange, RpcError } = window.helper;
const { notify, clear, fail } = window.notices;
const { formatTime, parseTime } = window.wave;
const $ = (id) => document.getElementById(id);
const SAMPLE_RATE = 16000;

const baseName = (path) => String(path).split("/").filter(Boolean).pop() || String(path);

// A path as the user knows it: the home folder written as "~".
function shownPath(path) {
  const home = info && info.exportsDir.endsWith("/Documents/Brimvale") ? info.exportsDir.slice(0, -19) : null;
  return home && path.startsWith(home + "/") ? "~" + path.slice(home.length) : path;
}
let info = null;        // host.info, once read
let timeline = null;    // the timeline last read from Resolve

// Runs fn while button shows that its call is under way; a second click
// meanwhile does nothing. The button keeps its focus.
async function busy(button, fn) {
  if (button.getAttribute("aria-busy") === "true") return;
  button.setAttribute("aria-busy", "true");
  try { await fn(); } finally { button.removeAttribute("aria-busy"); }
}

function makeButton(text, label, onClick) {
  const b = document.createElement("button");
  b.type = "button";
  b.textContent = text;
  if (label) b.setAttribute("aria-label", label);
  b.addEventListener("click", () => busy(b, () => onClick(b)));
  return b;
}

// ---- views
function showView(name) {
  document.querySelectorAll("#tabs button").forEach((b) => {
    if (b.dataset.view === name) b.setAttribute("aria-current", "page"); else b.removeAttribute("aria-current");
  });
  document.querySelectorAll(".view").forEach((v) => { v.hidden = v.id !== "view-" + name; });
  if (name === "captions") waveform.draw();
}
document.querySelectorAll("#tabs button").forEach((b) => b.addEventListener("click", () => showView(b.dataset.view)));

// ---- the connection to the helper
let helperState = "connected"; // "connected", "lost", "restarted" or "impostor"
let hadToken = false;

function badge(id, kind, text) {
  const el = $(id);
  el.className = "badge " + kind;
  el.textContent = text;
}

function banner(text, reconnect) {
  $("connection").hidden = !text;
  $("connection-text").textContent = text || "";
  $("connection-reconnect").hidden = !reconnect;
}

function helperLost() {
  if (helperState !== "connected") return;
  helperState = "lost";
  badge("helper-badge", "offline", "Helper: cannot be reached");
  badge("resolve-badge", "unknown", "Resolve: unknown");
  $("info-state").textContent = "cannot be reached";
  banner("The helper cannot be reached. Running tasks show their state again once it is back.", false);
  window.tasks.setHelper("lost");
}

function helperBack() {
  if (helperState !== "lost") return;
  helperState = "connected";
  badge("helper-badge", "connected", "Helper: connected");
  $("info-state").textContent = "connected";
  banner(null);
  window.notices.clearCodes(["network_down"]);
  window.tasks.setHelper("back");
  pingResolve();
}

function helperRestarted() {
  if (helperState === "restarted" || helperState === "impostor") return;
  helperState = "restarted";
  badge("helper-badge", "offline", hadToken ? "Helper: restarted" : "Helper: not connected");
  badge("resolve-badge", "unknown", "Resolve: unknown");
  $("info-state").textContent = hadToken ? "restarted: reconnect" : "not connected";
  banner(hadToken
    ? "The helper was restarted, so this page's connection to it ended. Tasks it was running are gone; your captions are saved in the helper's captions folder and come back when you reconnect." + unsavedNote()
    : "This page has no connection to the helper: it was opened without the helper's link.", true);
  window.notices.clearCodes(["network_down", "helper_token"]);
  window.tasks.setHelper("restarted");
}

// Whoever answers on the port could not prove it is the helper that gave
// this page its token: a restarted helper, or another program. The page
// sends nothing more.
function helperImpostor() {
  if (helperState === "impostor") return;
  helperState = "impostor";
  badge("helper-badge", "offline", "Helper: not proven");
  badge("resolve-badge", "unknown", "Resolve: unknown");
  $("info-state").textContent = "another program answered";
  banner("Another program answered on the helper's port, so this page stopped calling it and sent it nothing." +
    " If you restarted the helper yourself, reconnect; otherwise close this page." + unsavedNote(), true);
  window.notices.clearCodes(["network_down", "helper_token"]);
  window.tasks.setHelper("restarted");
}

function unsavedNote() {
  return store.unsaved() ? " The last edits could not be saved to the helper." : "";
}

window.helper.listeners.impostor.push(helperImpostor);
window.helper.listeners.unreachable.push(helperLost);
window.helper.listeners.reachable.push(helperBack);
window.helper.listeners.tokenLost.push(helperRestarted);

// Asks /ping for its proof every WATCH_MS, the next ask only after the last
// was answered.
const WATCH_MS = 2000;
async function watchHelper() {
  if (helperState === "restarted" || helperState === "impostor") return;
  const outcome = await window.helper.prove();
  if (outcome === "ok" && helperState === "lost") {
    try { await rpc("host.info"); } catch (e) { /* the listeners tell what happened */ }
    if (helperState === "connected") store.flush();
  }
  if (outcome !== "impostor") setTimeout(watchHelper, WATCH_MS);
}

// ---- status
const FACTS = ["info-version", "info-port", "info-work", "info-exports", "info-ffmpeg", "info-curl", "info-locale"];

function factsUnavailable() {
  for (const id of [...FACTS, "settings-stored"]) {
    if ($(id).classList.contains("pending")) { $(id).textContent = "not available"; $(id).classList.remove("pending"); }
  }
}

async function loadInfo() {
  try {
    info = await rpc("host.info");
  } catch (e) {
    fail("info", "reading the helper's facts", e);
    factsUnavailable();
    return null;
  }
  clear("info");
  const values = [info.appVersion, String(info.port), info.workDir, info.exportsDir,
    info.ffmpeg ? "found" : "not found", info.curl ? "found" : "not found", info.locale || "(not set)"];
  FACTS.forEach((id, i) => { $(id).textContent = values[i]; $(id).classList.remove("pending"); });
  $("info-state").textContent = "connected";
  badge("helper-badge", "connected", "Helper: connected");
  window.tasks.setWorkDir(info.workDir);
  return info;
}
$("info-refresh").addEventListener("click", (ev) => busy(ev.currentTarget, loadInfo));

// One resolve.ping at a time: a new one only once the last is answered.
let resolvePinging = null;
function pingResolve() {
  if (!resolvePinging) resolvePinging = askResolve().finally(() => { resolvePinging = null; });
  return resolvePinging;
}
async function askResolve() {
  if (helperState !== "connected") return;
  try {
    const pong = await rpc("resolve.ping", {});
    badge("resolve-badge", "connected", "Resolve: connected");
    const product = pong && typeof pong.product === "string" ? " (" + pong.product +
      (typeof pong.version === "string" ? " " + pong.version : "") + ")" : "";
    $("resolve-status").textContent = "connected" + product;
  } catch (e) {
    if (e.code === "network_down" || e.code === "helper_token" || e.code === "helper_impostor") return;
    badge("resolve-badge", "offline", "Resolve: offline");
    $("resolve-status").textContent = e.message;
  }
}
$("resolve-check").addEventListener("click", (ev) => busy(ev.currentTarget, pingResolve));

// ---- the timeline
function frameRateOf(tl) {
  const rate = typeof tl.frameRate === "number" ? tl.frameRate : parseFloat(tl.frameRate);
  return rate > 0 ? rate : 24;
}

function clipsOf(context) {
  const tl = (context && context.timeline) || {};
  const tracks = tl.tracks || {};
  const origin = typeof tl.startFrame === "number" ? tl.startFrame : 0;
  const fps = frameRateOf(tl);
  // Frames become seconds at the exact rate (29.97 is 30000/1001).
  const clock = new window.timecode.Clock({ fps, dropFrame: tl.dropFrame === true, startTimecode: tl.startTimecode, startFrame: tl.startFrame });
  const clips = [];
  for (const kind of ["video", "audio", "subtitle"]) {
    const list = Array.isArray(tracks[kind]) ? tracks[kind] : [];
    list.forEach((track, t) => {
      const trackName = kind[0].toUpperCase() + ((track && track.index) || t + 1);
      for (const item of (track && Array.isArray(track.items)) ? track.items : []) {
        if (!item || typeof item !== "object") continue;
        const path = typeof item.filePath === "string" ? item.filePath : null;
        const name = typeof item.name === "string" && item.name ? item.name : path ? baseName(path) : "(unnamed item)";
        const start = typeof item.start === "number" ? clock.frames(item.start - origin) : null;
        const end = typeof item.end === "number" ? clock.frames(item.end - origin) : null;
        // The part of the media the clip uses: from its source start, as
        // long as it lasts on the timeline (frames at the timeline's rate).
        const sourceStart = typeof item.sourceStart === "number" && item.sourceStart > 0 ? clock.frames(item.sourceStart) : 0;
        const used = start !== null && end !== null && end > start ? end - start : null;
        clips.push({ kind, track: trackName, name, path, start, end, sourceStart, used, type: item.type });
      }
    });
  }
  const seconds = typeof tl.endFrame === "number" && typeof tl.startFrame === "number" ? (tl.endFrame - tl.startFrame) / fps : null;
  return { name: typeof tl.name === "string" ? tl.name : null, fps, seconds,
    project: context && context.project && context.project.name, clips, clock };
}

function clipTime(clip) {
  if (clip.start === null) return "";
  const clock = timeline && timeline.clock;
  return (clock ? clock.timecode(clip.start) : formatTime(clip.start, 2)) +
    (clip.end === null ? "" : " – " + (clock ? clock.timecode(clip.end) : formatTime(clip.end, 2)));
}

function showTimeline() {
  const media = timeline.clips.filter((c) => c.path);
  const named = new Map();
  media.forEach((c) => named.set(c.name, (named.get(c.name) || 0) + 1));
  $("timeline-summary").textContent = [
    timeline.project ? "Project " + timeline.project : null,
    "Timeline " + (timeline.name || "(unnamed)"),
    Math.round(timeline.fps * 1000) / 1000 + " fps" + (timeline.clock.drop ? " drop frame" : ""),
    "starts at " + timeline.clock.timecode(0),
    media.length + " clip" + (media.length === 1 ? "" : "s") + " with media",
  ].filter(Boolean).join(" · ");
  const body = $("clips").tBodies[0];
  body.replaceChildren();
  for (const clip of timeline.clips) {
    const row = body.insertRow();
    const nameCell = row.insertCell();
    nameCell.append(Object.assign(document.createElement("span"), { className: "clip-name", textContent: clip.name }));
    if (clip.path) {
      nameCell.title = clip.path;
      nameCell.append(Object.assign(document.createElement("span"), { className: "detail", textContent: clip.path }));
    }
    row.insertCell().textContent = clip.track;
    row.insertCell().textContent = clipTime(clip);
    const action = row.insertCell();
    if (!clip.path) {
      action.textContent = clip.kind === "subtitle" ? "subtitle" : "no media file";
      action.className = "hint";
      continue;
    }
    // Two clips of the same media get names that still tell them apart.
    const label = named.get(clip.name) > 1 ? clip.name + " on " + clip.track + " at " + clipTime(clip) : clip.name;
    action.append(makeButton("Decode", "Decode " + label, () => decodeClip(clip, label)));
  }
  $("clips").hidden = timeline.clips.length === 0;
}

$("timeline-read").addEventListener("click", (ev) => busy(ev.currentTarget, async () => {
  try {
    timeline = clipsOf(await rpc("resolve.context", {}));
  } catch (e) {
    fail("timeline", "reading the timeline", e);
    return;
  }
  clear("timeline");
  window.timecode.clock = timeline.clock;
  renderCaptions(null);
  showTimeline();
  await openTimelineCaptions();
  if (!draft.nameTouched && timeline.name) {
    $("srt-name").value = timeline.name + ".srt";
    saveDraft();
  }
}));

// Each timeline has its own saved captions: reading another timeline opens
// its captions (those so far are saved first).
async function openTimelineCaptions() {
  if (!timeline.name) return;
  let how;
  try {
    how = await store.useTimeline(timeline.project, timeline.name);
  } catch (e) {
    fail("captions", "opening the saved captions of timeline " + timeline.name, e);
    return;
  }
  const n = draft.captions.length;
  const texts = {
    opened: "Opened the " + n + " saved caption" + (n === 1 ? "" : "s") + " of timeline " + timeline.name + ".",
    moved: "The captions made so far now belong to timeline " + timeline.name + ".",
    new: "Timeline " + timeline.name + " has no captions yet; the captions of the other timeline are saved.",
  };
  if (texts[how]) notify("timeline-captions", "ok", texts[how], "the captions of this timeline");
}

async function decodeClip(clip, label) {
  const key = "decode-" + clip.path;
  try {
    // Only the used part is decoded, and its waveform starts where the
    // clip sits on the timeline.
    const meta = { title: label, origin: clip.start === null ? 0 : clip.start, source: { kind: "clip", name: label, path: clip.path } };
    await window.tasks.startDecode({
      path: clip.path, label: "Decode " + label, sampleRate: SAMPLE_RATE,
      seconds: clip.used || (clip.start !== null && clip.end !== null ? clip.end - clip.start : 0),
      start: clip.sourceStart > 0 ? clip.sourceStart : undefined, duration: clip.used || undefined,
      ...decodeEnds(meta), meta,
    });
    clear(key);
  } catch (e) {
    fail(key, "decoding " + label, e);
  }
}

$("timeline-render").addEventListener("click", (ev) => busy(ev.currentTarget, async () => {
  let path;
  try {
    const dir = await rpc("file.renderDir");
    if (!dir.ok) {
      notify("render", "error", "The helper reported: its render folder " + shownPath(dir.path) + " cannot be written.", "rendering the timeline audio");
      return;
    }
    // The script takes a plain file name: no folders and no "..".
    const name = sanitizeFileName(((timeline && timeline.name) || "Timeline") + " audio").replace(/\.{2,}/g, ".");
    const result = await window.tasks.startWait({
      label: "Render the timeline audio in Resolve",
      running: "Resolve is rendering; the panel waits for it.",
      cancelNote: "No longer waited for: Resolve may still finish the render, and its file will not be used.",
      run: (signal) => rpc("resolve.clipTimeline", { dir: dir.path, name }, { signal }),
    });
    path = result && (typeof result.path === "string" ? result.path : result.filePath);
    if (typeof path !== "string") {
      notify("render", "error", "Resolve's script did not say where it rendered the audio.", "rendering the timeline audio");
      return;
    }
  } catch (e) {
    if (e.code === "cancelled") notify("render", "ok", "The panel stopped waiting for the render. Resolve may still finish it; render again when you need the audio.", "rendering the timeline audio");
    else fail("render", "rendering the timeline audio", e);
    return;
  }
  clear("render");
  addOutput("render", "Rendered timeline audio", path);
  try {
    const meta = { title: "the timeline audio", origin: 0, source: { kind: "timeline" } };
    await window.tasks.startDecode({
      path, label: "Decode the rendered timeline audio", sampleRate: SAMPLE_RATE,
      seconds: timeline && timeline.seconds > 0 ? timeline.seconds : 0,
      ...decodeEnds(meta), meta,
    });
  } catch (e) {
    fail("render", "decoding the rendered timeline audio", e);
  }
}));

// What a decode does once done: its row offers its waveform, and shows it
// at once when it is the rendered timeline audio or nothing is shown yet.
// meta: { title, origin, source } (source: { kind: "clip", name, path } or
// { kind: "timeline" }).
function decodeEnds(meta) {
  const whole = meta.source.kind === "timeline";
  return {
    actions: [{ text: "Show waveform", label: "Show the waveform of " + (whole ? "the rendered timeline audio" : meta.title),
      run: (t) => showWave(t, meta, true) }],
    onEnd: (t) => { if (t.state === "done" && (whole || !wave.path)) showWave(t, meta, false); },
  };
}

// ---- the waveform
// shown: what is on the canvas, as the project file keeps it ({ path,
// sampleRate, origin, title, source }).
const wave = { path: null, end: null, shown: null };
const onClock = (a, b) => (window.timecode.clock
  ? "; " + window.timecode.label(a) + (b === undefined ? "" : " to " + window.timecode.label(b)) + " on the timeline" : "");
const waveform = new window.wave.Waveform($("wave"), {
  change: (sel) => {
    // A cursor the user moved is where Space plays from next.
    if (!player.playing && player.stoppedAt !== null && waveform.cursor !== player.stoppedAt) {
      player.stoppedAt = null;
      waveform.setPlayhead(null);
    }
    $("cap-add-selection").disabled = !sel;
    $("play-selection").disabled = !sel;
    $("wave-selection").textContent = sel
      ? "Selected " + formatTime(sel.start) + " to " + formatTime(sel.end) + " (" + (sel.end - sel.start).toFixed(2) + " s" +
        onClock(sel.start, sel.end) + ")"
      : wave.path ? "Cursor at " + formatTime(waveform.cursor) + onClock(waveform.cursor) + "; nothing selected." : "";
  },
  // An edge dragged on the waveform moves the caption's time in its row;
  // the whole drag is one step to undo.
  edit: (i, times, done) => dragEdge(i, times, done),
  pick: (i) => focusCaption(i),
  view: (view) => showWaveView(view),
});
// The scroll bar and zoom text under the waveform.
function showWaveView(view) {
  const span = view.spp * waveform.width();
  const bar = $("wave-scroll");
  const room = Math.max(0, waveform.duration - span);
  bar.max = String(Math.round(room * 1000));
  bar.value = String(Math.round((view.start - waveform.origin) * 1000));
  bar.disabled = room <= 0;
  $("wave-zoom").textContent = waveform.duration
    ? (view.spp >= 1 ? view.spp.toFixed(1) + " s" : Math.round(view.spp * 1000) + " ms") + " per pixel" : "";
}
$("wave-scroll").addEventListener("input", (ev) => waveform.scrollTo(waveform.origin + Number(ev.target.value) / 1000));
$("wave").addEventListener("addselection", () => addCaptionForSelection());

// Shows the decoded samples of task (its result.path, size when known and
// sampleRate) as the waveform of meta.title starting at meta.origin on the
// timeline. quiet: shown again from the project file, which has it already.
async function showWave(task, meta, switchView, quiet = false) {
  if (switchView) showView("captions");
  const path = task.result.path;
  const { title, origin } = meta;
  try {
    let size = task.size;
    if (size === null) size = (await rpc("file.stat", { path })).size || 0;
    const seconds = size / 2 / task.sampleRate;
    $("wave-title").textContent = "Waveform of " + title + " (" + formatTime(seconds, 1) + ")";
    $("wave").setAttribute("aria-label", "Waveform of " + title);
    $("wave").hidden = false;
    $("wave-help").hidden = false;
    wave.path = path;
    addOutput("samples", "Decoded samples of " + title, path, (size / 1024).toFixed(1) + " KB, 16-bit mono at " + task.sampleRate + " Hz", true);
    player.setSource(null);
    wave.end = origin + seconds;
    $("wave-controls").hidden = false;
    // The audio's end is known now: the rows and the regions are checked
    // against it.
    checkRules();
    waveform.setCaptions(captionTimes(), -1);
    await waveform.load({ path, size, sampleRate: task.sampleRate, read: readFileRange, origin });
    player.setSource({ samples: waveform.samples, rate: task.sampleRate, origin });
    clear("wave");
    $("wave").dataset.loaded = path;
    wave.shown = { path, sampleRate: task.sampleRate, origin, title, source: meta.source };
    if (!quiet) store.shownChanged();
  } catch (e) {
    fail("wave", "showing the waveform", e);
  }
}

// After a reload or in a new tab: the outputs, the waveform and the
// decodes the project file says the page showed come back. shown: as
// captionStore's restore answers it.
async function showAgain(shown) {
  for (const out of shown.outputs) addOutput(out.key, out.label, out.path, out.detail, true);
  const w = shown.wave;
  if (w) {
    let st = null;
    try {
      st = await rpc("file.stat", { path: w.path });
    } catch (e) {
      fail("wave", "showing the waveform of " + w.title + " again", e);
    }
    if (st && st.exists) {
      await showWave({ result: { path: w.path }, size: st.size, sampleRate: w.sampleRate }, w, false, true);
    } else if (st) {
      // Decoded files are removed a day after they were made.
      if (outputs.has("samples") && outputs.get("samples").path === w.path) outputs.delete("samples");
      addOutput(null);
      notify("wave", "error", "The decoded audio of " + w.title + " is gone (the helper removes decoded files after a day): " +
        (w.source.kind === "timeline" ? "render the timeline audio again" : "decode " + w.source.name + " again") +
        " on the Timeline view.", "showing the waveform");
      store.shownChanged();
    }
  }
  let dropped = false;
  for (const d of shown.decodes) {
    const meta = { title: d.title, origin: d.origin, source: d.source };
    try {
      // A task the helper no longer knows (it was restarted) is dropped.
      if (!(await window.tasks.resumeDecode({ ...d, ...decodeEnds(meta), meta }))) dropped = true;
    } catch (e) {
      fail("decode", "taking up the decode of " + d.title + " again", e);
    }
  }
  if (dropped) store.shownChanged();
}

// ---- the caption lines, saved through the helper (captions_store.js)
const draft = { captions: [], nameTouched: false, name: $("srt-name").value, folder: $("srt-folder").value, bom: false };
const store = window.captionStore.createStore(draft, {
  rpc, readFileRange, captionsDir: () => (info ? info.workDir + "/captions" : null),
  session: () => ({
    wave: wave.shown,
    outputs: [...outputs].map(([key, out]) => ({ key, label: out.label, path: out.path || null, detail: out.detail })),
    decodes: window.tasks.runningDecodes(),
  }),
}, (focus) => {
  $("srt-name").value = draft.name;
  $("srt-folder").value = draft.folder;
  $("srt-bom").checked = draft.bom === true;
  renderCaptions(focus);
  if (focus && !$("cap-rows").contains(document.activeElement)) $("cap-add").focus();
  $("srt-import").disabled = draft.captions.length === 0;
  $("cap-undo").disabled = !store.canUndo();
  $("cap-redo").disabled = !store.canRedo();
}, (kind, text) => {
  $("cap-saved").textContent = text;
  $("cap-saved").dataset.state = kind;
});

function saveDraft() {
  draft.name = $("srt-name").value;
  draft.folder = $("srt-folder").value;
  draft.bom = $("srt-bom").checked;
  store.changed();
  $("cap-undo").disabled = !store.canUndo();
  $("cap-redo").disabled = !store.canRedo();
  $("srt-import").disabled = draft.captions.length === 0;
}

function tellHistory(text) {
  $("cap-history").textContent = text;
  $("cap-undo").disabled = !store.canUndo();
  $("cap-redo").disabled = !store.canRedo();
}
document.addEventListener("keydown", (e) => store.onKey(e, tellHistory), true);
$("cap-undo").addEventListener("click", () => tellHistory(store.undo() || "Nothing to undo."));
$("cap-redo").addEventListener("click", () => tellHistory(store.redo() || "Nothing to redo."));
// Leaving with edits not yet on disk: the browser asks first, and the
// write is started at once.
window.addEventListener("beforeunload", (e) => {
  if (!store.unsaved()) return;
  store.flush();
  e.preventDefault();
  e.returnValue = "";
});
window.addEventListener("pagehide", () => { store.flush(); });

// An SRT or WebVTT file picked here is read in the page and replaces the
// caption lines (one step to undo).
$("cap-open").addEventListener("click", () => $("cap-open-file").click());
$("cap-open-file").addEventListener("change", async (ev) => {
  const file = ev.target.files && ev.target.files[0];
  ev.target.value = "";
  if (!file) return;
  const about = "opening a subtitle file";
  let parsed;
  try {
    parsed = window.subtitles.parseSubtitles(await file.text());
  } catch (e) {
    notify("open", "error", "The panel could not read " + file.name + ": " + String(e.message || e), about);
    return;
  }
  if (parsed.problem) {
    notify("open", "error", file.name + " was not opened: " + parsed.problem + ". Pick an .srt or .vtt file.", about);
    return;
  }
  const had = draft.captions.length;
  store.record("open", { row: 0, field: "text" }, "opening " + file.name);
  draft.captions = parsed.cues.map((c) => ({ start: formatTime(c.start), end: formatTime(c.end), text: c.lines.join("\n") }));
  captionsChanged(null);
  tellHistory("");
  const n = parsed.cues.length;
  const skipped = parsed.skipped.length
    ? " Skipped " + parsed.skipped.length + " block" + (parsed.skipped.length === 1 ? "" : "s") + " that could not be read (line " +
      parsed.skipped.slice(0, 5).map((b) => b.line).join(", ") + (parsed.skipped.length > 5 ? ", …" : "") + ")."
    : "";
  notify("open", parsed.skipped.length ? "error" : "ok", "Opened " + n + " caption" + (n === 1 ? "" : "s") + " from " + file.name +
    " (" + parsed.format + ")." + skipped + (had ? " The " + had + " caption" + (had === 1 ? "" : "s") + " before are back with Ctrl+Z." : ""), about);
});
$("srt-name").addEventListener("input", () => { draft.nameTouched = true; saveDraft(); });
$("srt-folder").addEventListener("input", saveDraft);
$("srt-bom").addEventListener("change", saveDraft);

let problems = [];
const captionTimes = () => draft.captions.map((c, i) => ({
  start: parseTime(c.start), end: parseTime(c.end), label: String(c.text).split(/\r?\n/)[0].trim(),
  bad: !!(problems[i] && problems[i].length),
}));

// A time as the draft keeps it: a timecode typed on the timeline's clock
// becomes seconds from the timeline's start at once, so that the saved
// captions read the same in a page that has not read the timeline yet.
// Anything else is kept as typed.
function keptTime(text) {
  const t = parseTime(text);
  return t >= 0 && !(window.timecode.parseSeconds(text) >= 0) ? formatTime(t) : text;
}

function captionField(i, field, tag, label) {
  const input = document.createElement(tag);
  input.value = draft.captions[i][field];
  // Every line of a caption shows while it is edited.
  const fit = () => { if (tag === "textarea") input.rows = Math.max(1, input.value.split("\n").length); };
  fit();
  input.dataset.field = field;
  input.setAttribute("aria-label", label + " of caption " + (i + 1));
  const check = () => {
    const bad = field === "text" ? false : !(parseTime(input.value) >= 0);
    if (bad) input.setAttribute("aria-invalid", "true"); else input.removeAttribute("aria-invalid");
    if (clockText) clockText.textContent = bad ? "" : window.timecode.label(parseTime(input.value));
  };
  // The time on the timeline's clock beside a time field.
  const clockText = field === "text" ? null : Object.assign(document.createElement("span"), { className: "tc" });
  input.clockText = clockText;
  input.addEventListener("input", () => {
    store.record("type:" + i + ":" + field, { row: i, field }, "the edit of caption " + (i + 1));
    draft.captions[i][field] = field === "text" ? input.value : keptTime(input.value);
    fit();
    check();
    saveDraft();
    checkRules();
    waveform.setCaptions(captionTimes(), i);
  });
  input.addEventListener("change", () => {
    const t = parseTime(input.value);
    if (field !== "text" && t >= 0 && formatTime(t) !== input.value) {
      store.record("type:" + i + ":" + field, { row: i, field }, "the edit of caption " + (i + 1));
      input.value = draft.captions[i][field] = formatTime(t);
    }
    saveDraft();
  });
  check();
  return input;
}

// The cell of a time field: the field and its clock time under it.
function timeCell(row, i, field, label) {
  const input = captionField(i, field, "input", label);
  row.insertCell().append(input, input.clockText);
}

function renderCaptions(focus) {
  const body = $("cap-rows");
  body.replaceChildren();
  draft.captions.forEach((cap, i) => {
    const row = body.insertRow();
    row.addEventListener("focusin", () => waveform.setCaptions(captionTimes(), i));
    row.insertCell().textContent = String(i + 1);
    timeCell(row, i, "start", "Start");
    timeCell(row, i, "end", "End");
    row.insertCell().append(captionField(i, "text", "textarea", "Text"));
    const actions = row.insertCell();
    actions.className = "cap-actions";
    const use = makeButton("Use selection", "Use the selection for caption " + (i + 1), () => {
      const sel = waveform.selection();
      if (!sel) {
        notify("captions", "error", "Select a stretch of the waveform first.", "the caption lines");
        return;
      }
      clear("captions");
      store.record("use:" + i, { row: i, field: "use" }, "using the selection for caption " + (i + 1));
      cap.start = formatTime(sel.start);
      cap.end = formatTime(sel.end);
      captionsChanged({ row: i, field: "use" });
    });
    use.dataset.field = "use";
    const remove = makeButton("Remove", "Remove caption " + (i + 1), () => {
      store.record("remove", { row: i, field: "remove" }, "removing caption " + (i + 1));
      draft.captions.splice(i, 1);
      captionsChanged(draft.captions.length ? { row: Math.min(i, draft.captions.length - 1), field: "remove" } : null);
      if (!draft.captions.length) $("cap-add").focus();
    });
    remove.dataset.field = "remove";
    const play = makeButton("Play", "Play caption " + (i + 1), () => playCaption(i));
    play.dataset.field = "play";
    actions.append(play, use, remove);
  });
  $("cap-empty").hidden = draft.captions.length > 0;
  checkRules();
  waveform.setCaptions(captionTimes(), focus ? focus.row : -1);
  if (focus) {
    const target = body.rows[focus.row] && body.rows[focus.row].querySelector("[data-field=" + focus.field + "]");
    if (target) target.focus();
  }
}

function captionsChanged(focus) {
  saveDraft();
  renderCaptions(focus);
}

function insertCaption(start, end) {
  const cap = { start: formatTime(start), end: formatTime(end), text: "" };
  let at = draft.captions.findIndex((c) => parseTime(c.start) > start);
  if (at < 0) at = draft.captions.length;
  store.record("add", { row: Math.max(0, at - 1), field: "text" }, "adding caption " + (at + 1));
  draft.captions.splice(at, 0, cap);
  captionsChanged({ row: at, field: "text" });
}

$("cap-add").addEventListener("click", () => {
  const ends = captionTimes().map((c) => c.end).filter((t) => t >= 0);
  const start = ends.length ? Math.max(...ends) : 0;
  insertCaption(start, start + 2);
});

function addCaptionForSelection() {
  const sel = waveform.selection();
  if (sel) insertCaption(sel.start, sel.end);
}
$("cap-add-selection").addEventListener("click", addCaptionForSelection);

// A drag of a caption's edge: recorded for undo at its first move that
// changes a time.
let dragRecorded = false;
function dragEdge(i, times, done) {
  const cap = draft.captions[i];
  if (!dragRecorded && cap) {
    const moved = ["start", "end"].find((f) => times[f] !== undefined && !(Math.abs(times[f] - parseTime(cap[f])) < 0.0005));
    if (moved) {
      store.record("drag", { row: i, field: moved }, "moving the " + moved + " of caption " + (i + 1));
      dragRecorded = true;
    }
  }
  if (done) dragRecorded = false;
  setCaptionTimes(i, times, done);
}

// Sets a caption's times (from a dragged edge, the playhead or a fix) in
// its row. The caller records the step for undo.
function setCaptionTimes(i, times, done) {
  const cap = draft.captions[i];
  const row = $("cap-rows").rows[i];
  if (!cap || !row) return;
  for (const field of ["start", "end"]) {
    if (times[field] === undefined) continue;
    cap[field] = formatTime(times[field]);
    const input = row.querySelector("[data-field=" + field + "]");
    input.value = cap[field];
    input.removeAttribute("aria-invalid");
    input.clockText.textContent = window.timecode.label(times[field]);
  }
  if (done) saveDraft();
  checkRules();
  waveform.setCaptions(captionTimes(), i);
}

function focusCaption(i) {
  const row = $("cap-rows").rows[i];
  const text = row && row.querySelector("[data-field=text]");
  if (text) text.focus();
}

// The caption being edited: the row that holds the focus, else the one last
// focused.
let editing = -1;
$("cap-rows").addEventListener("focusin", (ev) => {
  const row = ev.target.closest("tr");
  if (row) editing = row.sectionRowIndex;
});

// ---- timing rules
const rules = { maxCps: 17, maxLine: 42 };

function checkRules() {
  const clock = window.timecode.clock;
  problems = window.timingRules.check(
    draft.captions.map((c) => ({ start: parseTime(c.start), end: parseTime(c.end), text: c.text })),
    { ...rules, frame: clock ? clock.frames(1) : 1 / 24, audioEnd: wave.end });
  const body = $("cap-rows");
  problems.forEach((list, i) => {
    if (body.rows[i]) window.timingRules.markRow(body.rows[i], i, list, (fix) => applyFix(i, fix));
  });
}

function applyFix(i, fix) {
  store.record("fix", { row: i, field: fix.text !== undefined ? "text" : "end" },
    "the fix of caption " + (i + 1) + " (" + fix.label.toLowerCase() + ")");
  if (fix.end !== undefined) setCaptionTimes(i, { end: fix.end }, true);
  if (fix.text !== undefined) {
    draft.captions[i].text = fix.text;
    captionsChanged({ row: i, field: "text" });
  }
  focusCaption(i);
}

// ---- listening
// The playhead stays where playback stopped; Space goes on from there.
const player = new window.playback.Player((t) => {
  waveform.setPlayhead(t === null ? player.stoppedAt : t);
  $("wave-play").textContent = t === null ? "Play" : "Pause";
  $("wave-play").setAttribute("aria-pressed", String(t !== null));
  $("wave").dataset.playing = String(t !== null);
});

// Space: from the playhead where it stopped inside the selection or at the
// cursor, to the end.
function playPause() {
  if (player.playing) { player.stop(); return; }
  const sel = waveform.selection();
  const from = player.stoppedAt !== null && (!sel || (player.stoppedAt >= sel.start && player.stoppedAt < sel.end))
    ? player.stoppedAt : sel ? sel.start : waveform.cursor;
  player.play(from);
}

function playSelection() {
  const sel = waveform.selection();
  if (sel) player.play(sel.start, sel.end);
}

function playCaption(i) {
  const t = captionTimes()[i];
  if (!wave.path) {
    notify("captions", "error", "There is no audio to play yet: decode a clip or render the timeline audio.", "the caption lines");
    return;
  }
  if (t && t.end > t.start) player.play(t.start, t.end);
}

// Sets the edited caption's start or end where the playhead is (or the
// cursor, when nothing plays).
function timeToPlayhead(field) {
  const i = editing;
  if (!draft.captions[i]) {
    notify("captions", "error", "Choose a caption first: click in its row, or its region on the waveform.", "the caption lines");
    return;
  }
  const at = player.playing ? player.position() : player.stoppedAt !== null ? player.stoppedAt : waveform.cursor;
  store.record("playhead", { row: i, field }, "setting the " + field + " of caption " + (i + 1) + " at the playhead");
  setCaptionTimes(i, { [field]: Math.round(at * 1000) / 1000 }, true);
}

$("wave-play").addEventListener("click", playPause);
$("play-selection").addEventListener("click", playSelection);
$("wave-zoom-in").addEventListener("click", () => waveform.zoom(0.5));
$("wave-zoom-out").addEventListener("click", () => waveform.zoom(2));
$("wave-zoom-fit").addEventListener("click", () => waveform.fit());

// Keys of the captions view. In a text field they need Ctrl (Ctrl+Space,
// Ctrl+[ and Ctrl+]), elsewhere they work alone.
document.addEventListener("keydown", (ev) => {
  if ($("view-captions").hidden || !wave.path || ev.altKey || ev.metaKey) return;
  const typing = ev.target.matches("input:not([type=checkbox]):not([type=range]), textarea");
  if (typing !== ev.ctrlKey) return;
  if (!typing && ev.target.matches("button") && (ev.key === " " || ev.key === "Enter")) return;
  const acts = { " ": ev.shiftKey ? playSelection : playPause, "[": () => timeToPlayhead("start"), "]": () => timeToPlayhead("end") };
  const act = acts[ev.key];
  if (!act) return;
  ev.preventDefault();
  act();
});

// ---- the SRT file
function srtTime(seconds) {
  const ms = Math.round(seconds * 1000);
  const pad = (n, w) => String(n).padStart(w, "0");
  return pad(Math.floor(ms / 3600000), 2) + ":" + pad(Math.floor(ms / 60000) % 60, 2) + ":" +
    pad(Math.floor(ms / 1000) % 60, 2) + "," + pad(ms % 1000, 3);
}

// The captions in time order, or the first problem found.
function checkedCaptions() {
  const list = draft.captions.map((c, i) => ({
    n: i + 1, start: parseTime(c.start), end: parseTime(c.end),
    lines: c.text.split(/\r?\n/).map((l) => l.trim()).filter((l) => l !== ""),
  }));
  if (list.length === 0) return { problem: "There are no captions to write: add one first." };
  for (const c of list) {
    if (!(c.start >= 0)) return { problem: "Caption " + c.n + " has no valid start time (write it as 1.5, 0:01.5 or 00:00:01,500)." };
    if (!(c.end >= 0)) return { problem: "Caption " + c.n + " has no valid end time (write it as 1.5, 0:01.5 or 00:00:01,500)." };
    if (!(c.end > c.start)) return { problem: "Caption " + c.n + " ends before it starts." };
    if (c.lines.length === 0) return { problem: "Caption " + c.n + " has no text." };
  }
  return { captions: list.sort((a, b) => a.start - b.start) };
}

function makeSrt(captions) {
  return captions.map((c, i) =>
    (i + 1) + "\n" + srtTime(c.start) + " --> " + srtTime(c.end) + "\n" + c.lines.join("\n") + "\n").join("\n");
}

// The same name the helper makes of a name chosen here (for the warning
// before replacing a file; the helper's answer has the final path).
function sanitizeFileName(text) {
  let s = String(text).replace(/[\\/:*?"<>|\u0000-\u001f]/g, "-");
  s = s.split(/\s+/u).filter(Boolean).join(" ");
  s = Array.from(s).slice(0, 120).join("");
  s = s.replace(/^[. ]+/, "").replace(/[. ]+$/, "");
  return s || "file";
}

// The name the SRT is written under: always ending in ".srt" (another
// subtitle or text extension is replaced).
function srtFileName(text) {
  const name = sanitizeFileName(text);
  if (/\.srt$/i.test(name)) return name;
  const stem = Array.from(name.replace(/\.(vtt|txt|sub|ass|ssa)$/i, "")).slice(0, 116).join("").replace(/[. ]+$/, "");
  return (stem || "captions") + ".srt";
}

// Writes the captions as SRT. Answers { path, count } once written, or
// null (the reason is shown; replacing a file not written by this panel
// first asks). replace: the user said to replace the existing file.
async function writeSrt(replace, key = "srt") {
  const about = key === "import" ? "importing the SRT file into Resolve" : "writing the SRT file";
  const checked = checkedCaptions();
  if (checked.problem) {
    notify(key, "error", (key === "import" ? "Nothing was imported: " : "") + checked.problem, about);
    return null;
  }
  const asked = $("srt-name").value;
  const name = srtFileName(asked);
  if (name !== asked) {
    $("srt-name").value = name;
    saveDraft();
  }
  const folder = $("srt-folder").value;
  const text = makeSrt(checked.captions);
  let path;
  try {
    if (!info && !(await loadInfo())) return null;
    const target = info.exportsDir + "/" + sanitizeFileName(folder) + "/" + name;
    // Import may replace the file it wrote itself without asking again.
    const own = key === "import" && target === draft.srtPath;
    if (!replace && !own && (await rpc("file.stat", { path: target })).exists) {
      $("srt-confirm-text").textContent = name + " already exists in " + shownPath(target.slice(0, target.lastIndexOf("/"))) + ". Replace it?";
      $("srt-replace").setAttribute("aria-label", "Replace the existing " + name);
      $("srt-confirm").dataset.then = key;
      $("srt-confirm").hidden = false;
      $("srt-replace").focus();
      if (key === "import") notify("import", "error", "Nothing was imported yet: the current captions must be written first. Replace the existing file, or choose another file name.", about);
      return null;
    }
    const result = await rpc("file.writeText", { name, folder: "exports", subfolder: folder, bom: $("srt-bom").checked, text });
    path = result.path;
  } catch (e) {
    fail(key, about, e);
    return null;
  }
  draft.srtPath = path;
  saveDraft();
  const n = checked.captions.length;
  notify("srt", "ok", "Wrote " + n + " caption" + (n === 1 ? "" : "s") + " to " + shownPath(path) + "." +
    (name !== asked ? " (The file name was made to end in .srt.)" : ""), "writing the SRT file");
  // Written as they are; the timing problems are listed to be seen to.
  checkRules();
  const listed = window.timingRules.summary(problems);
  if (listed.length) {
    notify("srt-rules", "warn", "Written with " + listed.length + " timing problem" + (listed.length === 1 ? "" : "s") +
      ": " + listed.join(" "), "the timing problems");
  } else {
    clear("srt-rules");
  }
  addOutput("srt", "SRT file", path);
  return { path, count: n };
}

$("srt-form").addEventListener("submit", (ev) => {
  ev.preventDefault();
  $("srt-confirm").hidden = true;
  busy($("srt-write"), () => writeSrt(false));
});
$("srt-replace").addEventListener("click", () => {
  const then = $("srt-confirm").dataset.then;
  $("srt-confirm").hidden = true;
  if (then === "import") {
    $("srt-import").focus();
    busy($("srt-import"), () => importSrt(true, false));
    return;
  }
  $("srt-write").focus();
  busy($("srt-write"), () => writeSrt(true));
});
$("srt-keep").addEventListener("click", () => {
  $("srt-confirm").hidden = true;
  ($("srt-confirm").dataset.then === "import" ? $("srt-import") : $("srt-write")).focus();
});

// Import: the current captions are written first, the timeline Resolve has
// open is checked for a copy this panel imported before (the user is
// asked before a second one), and the answer must say where Resolve
// placed the subtitles.
async function importSrt(replace, again) {
  const about = "importing the SRT file into Resolve";
  $("import-confirm").hidden = true;
  const written = await writeSrt(replace, "import");
  if (!written) return;
  let result;
  try {
    const context = await rpc("resolve.context", {});
    const tl = (context && context.timeline) || {};
    const project = context && context.project && context.project.name;
    const before = draft.imports.filter((r) => r.timeline === tl.name && (r.project || null) === (project || null));
    if (!again && before.length) {
      const prior = before[before.length - 1];
      $("import-confirm-text").textContent = "Timeline " + tl.name + " already has captions imported from this panel (" +
        baseName(prior.path) + ", subtitle track " + prior.trackIndex + ", " + new Date(prior.at).toLocaleString() +
        "). Import another copy on a new subtitle track? (If you removed that track in Resolve, import again.)";
      $("import-confirm").hidden = false;
      $("import-again").focus();
      clear("import");
      return;
    }
    result = await rpc("resolve.importSubtitles", { path: written.path });
    const count = result && typeof result.itemCount === "number" ? result.itemCount : 0;
    if (!result || result.imported !== true || count < 1) {
      notify("import", "error", "Resolve did not place the subtitles of " + baseName(written.path) +
        " on the timeline: check the timeline's subtitle tracks in Resolve, or import the file there by hand (File > Import > Subtitle).", about);
      return;
    }
    draft.imports.push({ project: project || null, timeline: result.timelineName || tl.name, path: written.path,
      trackIndex: result.trackIndex, itemCount: count, at: new Date().toISOString() });
    saveDraft();
    const where = "subtitle track " + result.trackIndex + " of timeline " + (result.timelineName || tl.name);
    notify("import", "ok", "Resolve placed " + baseName(written.path) + " on " + where + " (" + count + " item" +
      (count === 1 ? "" : "s") + " on that track).", about);
    addOutput("import", "Imported into Resolve", null, baseName(written.path) + " on " + where);
  } catch (e) {
    fail("import", about, e);
  }
}

$("srt-import").addEventListener("click", (ev) => busy(ev.currentTarget, () => importSrt(false, false)));
$("import-again").addEventListener("click", () => busy($("srt-import"), () => importSrt(false, true)));
$("import-skip").addEventListener("click", () => {
  $("import-confirm").hidden = true;
  notify("import", "ok", "Nothing was imported: the timeline keeps the copy it has.", "importing the SRT file into Resolve");
  $("srt-import").focus();
});

// ---- where each output went
const outputs = new Map();

// Lists an output (key null: only redraws the list). quiet: listed again
// from the project file, which has it already.
function addOutput(key, label, path, detail, quiet = false) {
  if (key !== null) outputs.set(key, { label, path, detail });
  if (key !== null && !quiet) store.shownChanged();
  const list = $("outputs");
  list.replaceChildren();
  for (const out of outputs.values()) {
    const li = document.createElement("li");
    const what = document.createElement("div");
    what.append(Object.assign(document.createElement("strong"), { textContent: out.label }));
    if (out.path) {
      const code = Object.assign(document.createElement("code"), { textContent: shownPath(out.path), title: out.path });
      code.dataset.path = out.path;
      what.append(code);
    }
    if (out.detail) what.append(Object.assign(document.createElement("span"), { className: "hint", textContent: out.detail }));
    li.append(what);
    if (out.path) li.append(makeButton("Show in folder", "Show " + baseName(out.path) + " in its folder", () => reveal(out.path)));
    list.append(li);
  }
  $("outputs-empty").hidden = outputs.size > 0;
}

async function reveal(path) {
  try {
    const r = await rpc("shell.reveal", { path });
    if (!r.ok) {
      notify("reveal", "error", "The helper reported: it could not start the file manager.", "showing a file in its folder");
      return;
    }
    clear("reveal");
  } catch (e) {
    fail("reveal", "showing a file in its folder", e);
  }
}

// ---- settings
// The settings the timing rules use; unset ones keep their defaults.
function useSettings(s) {
  const d = window.timingRules.DEFAULTS;
  rules.maxLine = s && Number(s.maxLineLength) > 0 ? Number(s.maxLineLength) : d.maxLine;
  rules.maxCps = s && Number(s.maxCharsPerSecond) > 0 ? Number(s.maxCharsPerSecond) : d.maxCps;
  checkRules();
  waveform.setCaptions(captionTimes(), waveform.active);
}

async function loadSettings() {
  try {
    const stored = await rpc("config.get");
    const s = stored && typeof stored === "object" && !Array.isArray(stored) ? stored : {};
    $("set-language").value = s.captionLanguage || "";
    $("set-line").value = s.maxLineLength === undefined ? "" : s.maxLineLength;
    $("set-cps").value = s.maxCharsPerSecond === undefined ? "" : s.maxCharsPerSecond;
    useSettings(s);
    $("set-burnin").checked = s.burnIn === true;
    $("settings-stored").textContent = JSON.stringify(stored);
    $("settings-stored").classList.remove("pending");
  } catch (e) {
    fail("settings", "reading the settings", e);
    factsUnavailable();
  }
}
$("settings-form").addEventListener("submit", (ev) => {
  ev.preventDefault();
  busy($("settings-save"), async () => {
    const patch = { captionLanguage: $("set-language").value, burnIn: $("set-burnin").checked };
    if ($("set-line").value !== "") patch.maxLineLength = Number($("set-line").value);
    if ($("set-cps").value !== "") patch.maxCharsPerSecond = Number($("set-cps").value);
    try {
      const merged = await rpc("config.set", { patch });
      useSettings(merged);
      $("settings-stored").textContent = JSON.stringify(merged);
      notify("settings", "ok", "Settings saved.", "saving the settings");
    } catch (e) { fail("settings", "saving the settings", e); }
  });
});

// ---- start
renderCaptions(null);
if (!window.helper.takeTokenFromUrl()) {
  factsUnavailable();
  helperRestarted();
} else {
  hadToken = true;
  loadInfo().then(async (facts) => {
    if (!facts) return;
    try {
      const restored = await store.restore();
      if (restored) {
        notify("captions", "ok", "Restored " + restored.count + " caption" + (restored.count === 1 ? "" : "s") +
          (restored.timeline ? " of timeline " + restored.timeline : "") + " saved by the panel.", "restoring the captions");
        await showAgain(restored.shown);
      }
    } catch (e) {
      fail("captions", "restoring the saved captions", e);
    }
  });
  window.tasks.onChange(() => store.shownChanged());
  loadSettings();
  pingResolve();
  setInterval(pingResolve, 4000);
  setTimeout(watchHelper, WATCH_MS);
}
})();
