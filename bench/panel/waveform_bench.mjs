// Measures the caption editor's waveform on long audio (see bench/panel/run):
// the panel served by the real helper, the timeline from the simulated
// Resolve, headless Chromium driven through the DevTools protocol alone.
// Prints one line per figure; nothing is asserted.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { startWorld, until, whichOnSystem } from "../../tests/panel/support.mjs";
import { launch } from "./cdp.mjs";

const args = Object.fromEntries(process.argv.slice(2).reduce((pairs, a, i, all) =>
  (a.startsWith("--") ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []));
const seconds = Number(args.seconds || 3600);

const scratch = fs.mkdtempSync(path.join(process.env.TMPDIR || "/tmp", "panel-bench-"));
const media = path.join(scratch, "long.wav");
const control = path.join(scratch, "control.json");

// Speech-like: a tone that swells and fades, at the rate the panel decodes.
execFileSync(whichOnSystem("ffmpeg"), ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
  "sine=frequency=220:sample_rate=16000:duration=" + seconds, "-af", "volume=0.6,tremolo=f=1.7:d=0.9", "-ac", "1", media]);
const frames = seconds * 24;
fs.writeFileSync(control, JSON.stringify({ context: { reply: { ok: true, result: {
  project: { name: "Bench" },
  timeline: { name: "Long", frameRate: 24, dropFrame: false, startFrame: 86400, startTimecode: "01:00:00:00", endFrame: 86400 + frames,
    tracks: { video: [{ index: 1, name: "V1", items: [{ name: "long.wav", filePath: media, start: 86400, end: 86400 + frames,
      duration: frames, sourceStart: 0 }] }], audio: [], subtitle: [] } },
} } } }));

const world = await startWorld({ buildDir: args.build, sourceDir: args.source, peerArgs: ["--control", control], browser: false });
const profile = path.join(scratch, "profile");
fs.mkdirSync(profile);
let chrome = null;
const stats = (list) => {
  const s = [...list].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return "median " + at(0.5).toFixed(2) + " ms, p95 " + at(0.95).toFixed(2) + " ms, max " + s[s.length - 1].toFixed(2) + " ms (" + s.length + " steps)";
};
const mb = (n) => (n / 1e6).toFixed(1) + " MB";

try {
  chrome = await launch(whichOnSystem("chromium"), profile);
  const page = await chrome.open(world.base + "/open");
  const run = (fn, arg) => page.evaluate("(" + fn + ")(" + JSON.stringify(arg === undefined ? null : arg) + ")");
  const settled = async () => {
    await page.send("HeapProfiler.collectGarbage");
    await new Promise((r) => setTimeout(r, 500));
    return chrome.rendererRss();
  };
  await until("the panel", () => run(() => document.getElementById("resolve-badge")?.textContent === "Resolve: connected"), 20000);
  await run(() => document.getElementById("timeline-read").click());
  await until("the clip", () => run(() => !!document.querySelector("button[aria-label='Decode long.wav']")));
  const before = await settled();
  // The moments the page sees the task done and has drawn all of it.
  await run(() => {
    window.benchMarks = {};
    new MutationObserver(() => {
      const state = document.querySelector("#task-rows .state");
      if (state && state.textContent === "done" && !window.benchMarks.done) window.benchMarks.done = performance.now();
      if (document.getElementById("wave").dataset.loaded && !window.benchMarks.drawn) {
        window.benchMarks.drawn = performance.now();
        window.benchMarks.drawnWall = Date.now();
      }
    }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    document.querySelector("button[data-view=captions]").click();
  });
  const decodeStart = Date.now();
  await run(() => document.querySelector("button[aria-label='Decode long.wav']").click());
  const marks = await until("the waveform", () => run(() => window.benchMarks.drawn && window.benchMarks), seconds * 100 + 60000);
  const samples = fs.readdirSync(path.join(world.workDir, "tmp")).filter((f) => f.startsWith("decode-"))
    .map((f) => path.join(world.workDir, "tmp", f))[0];
  const size = fs.statSync(samples).size;
  const decodeEnd = fs.statSync(samples).mtimeMs;
  console.log("audio: " + seconds + " s at 16 kHz, " + mb(size) + " of samples; the decode took " +
    ((decodeEnd - decodeStart) / 1000).toFixed(2) + " s");
  console.log("drawn whole after the page saw the decode done: " + ((marks.drawn - marks.done) / 1000).toFixed(3) + " s");
  console.log("drawn whole after the decode's last write (file mtime): " + ((marks.drawnWall - decodeEnd) / 1000).toFixed(3) + " s (bar: 2 s)");

  const after = await settled();
  console.log("renderer resident memory: " + mb(before) + " before, " + mb(after) + " with the waveform: +" + mb(after - before) +
    " = " + ((after - before) / size).toFixed(2) + " × the samples (bar: 2 ×)");
  const heap = await page.send("Runtime.getHeapUsage");
  console.log("JS heap used: " + mb(heap.usedSize) +
    (heap.backingStorageSize !== undefined ? ", array buffers " + mb(heap.backingStorageSize) + " = " + (heap.backingStorageSize / size).toFixed(2) + " × the samples" : ""));

  // Playback holds a few seconds of audio buffers, not a copy of the hour.
  await run(() => document.getElementById("wave-play").click());
  await until("playing", () => run(() => Number(document.getElementById("wave").dataset.playhead) > 1), 10000);
  const playing = await settled();
  await run(() => document.getElementById("wave-play").click());
  console.log("while playing: +" + mb(playing - after));

  // Zoom steps (each with its redraw) from the whole file to 10 ms a pixel
  // and back, then scroll steps at a few zooms; timed in the page.
  const timed = await run(() => {
    const w = document.getElementById("wave").waveform;
    const zoom = [];
    const scroll = {};
    w.fit();
    for (let k = 0; k < 2; k++) {
      for (let i = 0; i < 200 && w.view.spp > 0.0100001; i++) {
        const t0 = performance.now(); w.zoom(0.85, w.width() * 0.4); zoom.push(performance.now() - t0);
      }
      for (let i = 0; i < 200 && w.view.spp < w.maxSpp() * 0.9999; i++) {
        const t0 = performance.now(); w.zoom(1 / 0.85, w.width() * 0.6); zoom.push(performance.now() - t0);
      }
    }
    for (const spp of [w.maxSpp() / 4, 1, 0.05, 0.01]) {
      w.view = { start: w.origin + w.duration / 3, spp };
      w.clampView();
      const list = [];
      for (let i = 0; i < 100; i++) { const t0 = performance.now(); w.scrollBy(i % 2 ? -120 : 150); list.push(performance.now() - t0); }
      scroll[spp >= 1 ? spp.toFixed(1) + " s/px" : Math.round(spp * 1000) + " ms/px"] = list;
    }
    w.fit();
    return { zoom, scroll, width: w.width() };
  });
  console.log("canvas width: " + timed.width + " px");
  console.log("zoom step with its redraw (bar: one 16 ms frame): " + stats(timed.zoom));
  for (const [at, list] of Object.entries(timed.scroll)) console.log("scroll step with its redraw at " + at + ": " + stats(list));

  // Real wheel events: from the event to the next animation frame, by then
  // redrawn.
  const box = await run(() => {
    const c = document.getElementById("wave");
    c.scrollIntoView({ block: "center" });
    const r = c.getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
  });
  const frameTimes = [];
  for (let i = 0; i < 40; i++) {
    await run(() => {
      window.benchWheel = null;
      document.getElementById("wave").addEventListener("wheel", () => {
        const t0 = performance.now();
        requestAnimationFrame(() => { window.benchWheel = performance.now() - t0; });
      }, { once: true });
    });
    await page.send("Input.dispatchMouseEvent", { type: "mouseWheel", x: box.x, y: box.y, deltaX: 0, deltaY: i < 20 ? -300 : 300 });
    frameTimes.push((await until("the frame", () => run(() => window.benchWheel !== null && [window.benchWheel])))[0]);
  }
  console.log("wheel event to the next animation frame: " + stats(frameTimes));
} finally {
  if (chrome) await chrome.close();
  await world.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
}
