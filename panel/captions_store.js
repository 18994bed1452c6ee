// The working captions kept on disk through the helper, and the undo and
// redo history of their edits.
//
// Each timeline has its own project file in the helper's captions folder,
// "<project> - <timeline>.captions.json" ("Untitled.captions.json" before a
// timeline is read), written a moment after each change; "last-opened.json"
// names the one to open when the panel opens again. Nothing is kept in the
// browser's storage. Beside the captions the file keeps what the page showed
// (the waveform, the outputs list and the decodes still running), so that a
// reload or a new tab gets them back.
(() => {
"use strict";

const SAVE_DELAY_MS = 600;
const COALESCE_MS = 1500;
const HISTORY = 500;
const POINTER = "last-opened.json";
const FORMAT = "brimvale-captions";

// A name the helper keeps as it is: no separators or other characters it
// would replace, single spaces, no dots or spaces at the ends, short enough
// to take the suffix.
function fileKey(text) {
  let s = String(text).replace(/[\\/:*?"<>|\u0000-\u001f]/g, "-").split(/\s+/u).filter(Boolean).join(" ");
  s = Array.from(s).slice(0, 100).join("").replace(/^[. ]+/, "").replace(/[. ]+$/, "");
  return s || "Untitled";
}

function docName(project, timeline) {
  if (!timeline) return "Untitled.captions.json";
  return fileKey((project ? project + " - " : "") + timeline) + ".captions.json";
}

const copy = (captions) => captions.map((c) => ({ start: c.start, end: c.end, text: c.text }));

// draft: the object the editor works on ({ captions, name, folder, bom,
// nameTouched }); the store adds project, timeline and imports to it and
// replaces its members in place on undo, redo and restore.
// io: { rpc, readFileRange, captionsDir() (null while unknown), session()
// (what the page shows now: { wave, outputs, decodes }) }.
// onRestore(focus): the captions were replaced; redraw and focus.
// onStatus(kind, text): kind "saved", "saving", "failed" or "idle".
const isText = (v) => typeof v === "string" && v !== "";
const isTime = (v) => typeof v === "number" && Number.isFinite(v) && v >= 0;

// Where a waveform came from: a clip (its media path and the name the
// panel gave it) or the rendered timeline audio.
function sourceOf(s) {
  if (!s || typeof s !== "object") return null;
  if (s.kind === "timeline") return { kind: "timeline" };
  if (s.kind === "clip" && isText(s.name)) return { kind: "clip", name: s.name, path: isText(s.path) ? s.path : null };
  return null;
}

// What a project file says the page showed, each part checked on its own
// (a file written before these were kept has none of them):
//   wave: { path, sampleRate, origin, title, source } or null;
//   outputs: [{ key, label, path, detail }];
//   decodes: [{ taskId, label, sampleRate, startedAt, expectedBytes, title, origin, source }].
function shownOf(doc) {
  const w = doc.wave;
  const wave = w && typeof w === "object" && isText(w.path) && w.sampleRate > 0 && isTime(w.origin) &&
    isText(w.title) && sourceOf(w.source)
    ? { path: w.path, sampleRate: w.sampleRate, origin: w.origin, title: w.title, source: sourceOf(w.source) } : null;
  const outputs = (Array.isArray(doc.outputs) ? doc.outputs : [])
    .filter((o) => o && typeof o === "object" && isText(o.key) && isText(o.label))
    .map((o) => ({ key: o.key, label: o.label, path: isText(o.path) ? o.path : null,
      detail: typeof o.detail === "string" ? o.detail : undefined }));
  const decodes = (Array.isArray(doc.decodes) ? doc.decodes : [])
    .filter((d) => d && typeof d === "object" && /^[0-9a-f]{1,64}$/.test(String(d.taskId)) && isText(d.label) &&
      d.sampleRate > 0 && isText(d.title) && isTime(d.origin) && sourceOf(d.source))
    .map((d) => ({ taskId: d.taskId, label: d.label, sampleRate: d.sampleRate, title: d.title, origin: d.origin,
      source: sourceOf(d.source), expectedBytes: isTime(d.expectedBytes) ? d.expectedBytes : 0,
      startedAt: Number.isFinite(Date.parse(d.startedAt)) ? Date.parse(d.startedAt) : Date.now() }));
  return { wave, outputs, decodes };
}

function createStore(draft, io, onRestore, onStatus) {
  const undo = [];
  const redo = [];
  let last = { kind: null, at: 0 };
  let dirty = false;
  let writing = null;
  let timer = null;
  let savedAt = null;
  let pointerFor = null; // the document name last.opened.json names
  let touched = false;   // an edit was made in this page
  let opening = false;   // restore() is reading the file: nothing is written over it
  if (!Array.isArray(draft.imports)) draft.imports = [];
  if (draft.project === undefined) draft.project = null;
  if (draft.timeline === undefined) draft.timeline = null;

  const name = () => docName(draft.project, draft.timeline);
  const dirPath = () => io.captionsDir();

  function documentText() {
    const shown = io.session ? io.session() : {};
    return JSON.stringify({
      app: FORMAT, version: 1, project: draft.project, timeline: draft.timeline,
      captions: copy(draft.captions),
      srt: { name: draft.name, folder: draft.folder, bom: draft.bom === true, nameTouched: draft.nameTouched === true,
        path: typeof draft.srtPath === "string" ? draft.srtPath : null },
      imports: draft.imports, wave: shown.wave || null, outputs: shown.outputs || [], decodes: shown.decodes || [],
      savedAt: new Date().toISOString(),
    }, null, 1) + "\n";
  }

  async function writeNow() {
    if (!dirPath() || opening) return;
    const target = name();
    dirty = false;
    onStatus("saving", "Saving…");
    try {
      const result = await io.rpc("file.writeText", { name: target, text: documentText() });
      if (pointerFor !== target) {
        await io.rpc("file.writeText", { name: POINTER, text: JSON.stringify({ file: target }) + "\n" });
        pointerFor = target;
      }
      savedAt = new Date();
      if (!dirty) onStatus("saved", "Saved " + savedAt.toLocaleTimeString() + " in " + result.path);
    } catch (e) {
      dirty = true;
      onStatus("failed", "Not saved yet (" + e.message + ") Your edits stay in this page and are saved on the next change.");
    }
  }

  // Writes now if anything is unsaved; one write at a time.
  async function flush() {
    clearTimeout(timer);
    timer = null;
    while (writing) await writing;
    if (!dirty) return;
    writing = writeNow();
    try { await writing; } finally { writing = null; }
  }

  // Something changed (captions or the SRT fields): save in a moment.
  function changed() {
    dirty = true;
    touched = true;
    clearTimeout(timer);
    timer = setTimeout(() => { flush(); }, SAVE_DELAY_MS);
  }

  // What the page shows changed (not an edit: a restore still opens the
  // saved captions after it).
  function shownChanged() {
    dirty = true;
    clearTimeout(timer);
    timer = setTimeout(() => { flush(); }, SAVE_DELAY_MS);
  }

  // Call before changing the captions. Typing into one field is one step
  // as long as the keys come within COALESCE_MS of each other; label says
  // what the step does, for the message after undo.
  function record(kind, focus, label) {
    const now = Date.now();
    const same = kind.startsWith("type:") && last.kind === kind && now - last.at < COALESCE_MS;
    last = { kind, at: now };
    if (same) return;
    undo.push({ captions: copy(draft.captions), focus, label });
    if (undo.length > HISTORY) undo.shift();
    redo.length = 0;
  }

  function step(from, to, verb) {
    const entry = from.pop();
    if (!entry) return null;
    to.push({ captions: copy(draft.captions), focus: entry.focus, label: entry.label });
    draft.captions = entry.captions;
    last = { kind: null, at: 0 };
    changed();
    onRestore(entry.focus);
    return verb + " " + entry.label + ".";
  }

  const doUndo = () => step(undo, redo, "Undid");
  const doRedo = () => step(redo, undo, "Redid");

  async function readText(path) {
    const st = await io.rpc("file.stat", { path });
    if (!st.exists) return null;
    const bytes = await io.readFileRange(path, 0, st.size);
    return new TextDecoder().decode(bytes);
  }

  async function readDocument(file) {
    const text = await readText(dirPath() + "/" + file);
    if (text === null) return null;
    const doc = JSON.parse(text);
    if (!doc || doc.app !== FORMAT || !Array.isArray(doc.captions)) throw new Error(file + " is not a captions project");
    return doc;
  }

  function adopt(doc) {
    draft.captions = doc.captions.filter((c) => c && typeof c === "object").map((c) => ({
      start: String(c.start ?? ""), end: String(c.end ?? ""), text: String(c.text ?? "") }));
    draft.project = typeof doc.project === "string" ? doc.project : null;
    draft.timeline = typeof doc.timeline === "string" ? doc.timeline : null;
    draft.imports = Array.isArray(doc.imports) ? doc.imports : [];
    const srt = doc.srt && typeof doc.srt === "object" ? doc.srt : {};
    if (typeof srt.name === "string") draft.name = srt.name;
    if (typeof srt.folder === "string") draft.folder = srt.folder;
    draft.bom = srt.bom === true;
    draft.nameTouched = srt.nameTouched === true;
    draft.srtPath = typeof srt.path === "string" ? srt.path : null;
    undo.length = 0;
    redo.length = 0;
    last = { kind: null, at: 0 };
    dirty = false;
  }

  // On open: the captions of the project file last worked on. Answers what
  // was restored ({ count, timeline, file, shown }: shown is what the page
  // showed, see shownOf), or null. An edit made meanwhile in this page wins.
  async function restore() {
    if (!dirPath()) return null;
    opening = true;
    try {
      const pointer = await readText(dirPath() + "/" + POINTER);
      let file = null;
      try { file = pointer && JSON.parse(pointer).file; } catch (e) { file = null; }
      if (typeof file !== "string" || file.includes("/")) return null;
      const doc = await readDocument(file);
      if (!doc || touched) return null;
      adopt(doc);
      pointerFor = file;
      onRestore(null);
      onStatus("saved", "Opened the saved captions in " + dirPath() + "/" + file);
      return { count: draft.captions.length, timeline: draft.timeline, file, shown: shownOf(doc) };
    } finally {
      opening = false;
      // Changes made while the file was read are written now.
      if (dirty && !timer) timer = setTimeout(() => { flush(); }, SAVE_DELAY_MS);
    }
  }

  // The timeline open in Resolve is now project/timeline: its own project
  // file is opened (the captions so far are saved first). Captions made
  // before any timeline was read go with the first timeline read. Answers
  // "same", "opened", "moved" or "new".
  async function useTimeline(project, timeline) {
    if (!timeline || (draft.project === (project || null) && draft.timeline === timeline)) return "same";
    if (!dirPath()) return "same";
    await flush();
    const wasUntitled = !draft.timeline;
    const doc = await readDocument(docName(project, timeline));
    if (doc) {
      adopt(doc);
      draft.project = project || null;
      draft.timeline = timeline;
      onRestore(null);
      pointerFor = null;
      dirty = true;
      await flush();
      return "opened";
    }
    const hadCaptions = draft.captions.length > 0;
    if (!wasUntitled || !hadCaptions) {
      draft.captions = [];
      draft.imports = [];
      undo.length = 0;
      redo.length = 0;
    }
    draft.project = project || null;
    draft.timeline = timeline;
    onRestore(null);
    dirty = true;
    await flush();
    return wasUntitled && hadCaptions ? "moved" : "new";
  }

  // Ctrl+Z and Ctrl+Shift+Z (or Ctrl+Y) undo and redo caption edits, from
  // the caption fields and from everywhere but other text fields, which
  // keep the browser's own undo.
  function onKey(e, tell) {
    if (!(e.ctrlKey || e.metaKey) || e.altKey) return;
    const key = e.key.toLowerCase();
    const isUndo = key === "z" && !e.shiftKey;
    const isRedo = (key === "z" && e.shiftKey) || (key === "y" && !e.shiftKey);
    if (!isUndo && !isRedo) return;
    const t = e.target;
    const field = t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.isContentEditable);
    if (field && !t.closest("#cap-rows")) return;
    e.preventDefault();
    const said = isUndo ? doUndo() : doRedo();
    tell(said || (isUndo ? "Nothing to undo." : "Nothing to redo."));
  }

  return {
    record, changed, shownChanged, flush, restore, useTimeline, onKey,
    undo: doUndo, redo: doRedo,
    canUndo: () => undo.length > 0, canRedo: () => redo.length > 0,
    unsaved: () => dirty || writing !== null,
    documentPath: () => (dirPath() ? dirPath() + "/" + name() : null),
  };
}

window.captionStore = { createStore, docName };
})();
