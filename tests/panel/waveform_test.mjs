// The panel as a caption editor, in headless Chromium against the real
// helper and a Resolve peer (see support.mjs): captions placed on a clip land
// where the clip sits, the audio plays with a playhead and keys that set
// times, the waveform zooms and scrolls, caption edges drag, and the timing
// rules mark what a captioner would fix.
//
// Environment: BRIMVALE_BUILD_DIR, BRIMVALE_SOURCE_DIR, PANEL_ARTIFACTS and
// BRIMVALE_PANEL_PEER as for panel_test.mjs. The peer's clips are 20 s long.
// With the simulator, its control file also gives the timeline whole
// (trimmed clips, drop frame).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { startWorld, until, tabTo, press, typeInto, rowState, noticeTexts, whichOnSystem } from "./support.mjs";

const sourceDir = process.env.BRIMVALE_SOURCE_DIR;
const artifacts = process.env.PANEL_ARTIFACTS || path.join(sourceDir, "tests/panel/artifacts");
fs.mkdirSync(artifacts, { recursive: true });

let world, page, control;
const srtPath = (name) => path.join(world.home, "Documents/Brimvale/Captions", name);

before(async () => {
  const scratch = fs.mkdtempSync(path.join(process.env.TMPDIR || "/tmp", "panel-control-"));
  control = path.join(scratch, "control.json");
  fs.writeFileSync(control, "{}");
  world = await startWorld({ buildDir: process.env.BRIMVALE_BUILD_DIR, sourceDir,
    peerArgs: ["--media-seconds", "20", "--control", control] });
  world.scratch = scratch;
  page = await world.open();
  await until("Resolve connected", async () => (await page.textContent("#resolve-badge")) === "Resolve: connected", 15000);
});

after(async () => {
  if (world.consoleErrors.length) console.log("browser console errors:\n" + world.consoleErrors.join("\n"));
  await world.stop();
  fs.rmSync(world.scratch, { recursive: true, force: true });
});

const wave = (fn, arg) => page.evaluate(fn, arg);
const view = () => wave(() => ({ ...document.getElementById("wave").waveform.view, width: document.getElementById("wave").clientWidth }));
const field = (name) => page.locator("[aria-label='" + name + "']");
const clockBeside = (name) => field(name).locator("xpath=following-sibling::span[1]").textContent();
const seconds = (text) => text.split(":").reduce((a, p) => a * 60 + Number(p), 0);

async function readTimeline() {
  await page.click("button[data-view=timeline]");
  // The rows of an earlier read go first, so that the new ones are awaited.
  await page.$eval("#clips tbody", (b) => b.replaceChildren());
  await page.click("#timeline-read");
  await page.waitForSelector("#clips tbody button");
  return page.$$eval("#clips tbody tr", (trs) => trs.map((tr) => ({
    name: tr.querySelector(".clip-name").textContent, time: tr.cells[2].textContent, track: tr.cells[1].textContent,
  })));
}

// Decodes the named clip and waits for its waveform.
async function decode(name) {
  const label = "Decode " + name;
  await page.click("button[data-view=timeline]");
  await page.click("button[aria-label='" + label + "']");
  await until("the decode of " + name, async () => (await rowState(page, label)) === "done", 20000);
  await page.locator("#task-rows li", { hasText: label }).first().locator("button", { hasText: "Show waveform" }).click();
  await until("the waveform of " + name, async () => (await page.getAttribute("#wave", "data-loaded")) !== null &&
    (await page.getAttribute("#wave", "aria-label")) === "Waveform of " + name &&
    (await wave(() => document.getElementById("wave").waveform.filled)) === 1);
  return page.getAttribute("#wave", "data-loaded");
}

// The waveform's x (in page pixels) of a time.
async function xAt(t) {
  const box = await page.locator("#wave").boundingBox();
  const v = await view();
  return box.x + (t - v.start) / v.spp;
}

test("captions made on a clip land where the clip sits on the timeline", async () => {
  const rows = await readTimeline();
  const context = await wave(() => window.helper.rpc("resolve.context", {}));
  const tl = context.timeline;
  const start = tl.startTimecode;
  // The second clip on V1 sits 20 s after the timeline's start.
  const take = rows.find((r) => r.name === "Take 2 (room).wav");
  const tc = (s) => start.slice(0, 3) + "00:" + String(s).padStart(2, "0") + ":00";
  assert.equal(take.time, tc(20) + " – " + tc(40), JSON.stringify(rows));

  const samples = await decode("Take 2 (room).wav");
  assert.equal(fs.statSync(samples).size, 20 * 16000 * 2, "only the clip's 20 s are decoded");
  assert.equal(await page.getAttribute("#wave", "aria-valuemin"), "20.000");
  assert.equal(await page.getAttribute("#wave", "aria-valuemax"), "40.000");

  await tabTo(page, "Waveform of Take 2 (room).wav");
  await page.keyboard.press("Home");
  for (let i = 0; i < 5; i++) await page.keyboard.press("ArrowRight");
  await page.keyboard.press("Shift+PageDown");
  assert.match(await page.textContent("#wave-selection"), /^Selected 0:20\.500 to 0:21\.500 \(1\.00 s; \d\d:00:20:12 to \d\d:00:21:12 on the timeline\)/);
  await page.keyboard.press("Enter");
  await page.keyboard.type("Hello there.");
  assert.equal(await field("Start of caption 1").inputValue(), "0:20.500");
  assert.equal(await clockBeside("Start of caption 1"), start.slice(0, 3) + "00:20:12");

  await typeInto(page, "File name", "placed.srt");
  await press(page, "Write SRT file");
  await until("the SRT", () => fs.existsSync(srtPath("placed.srt")));
  assert.equal(fs.readFileSync(srtPath("placed.srt"), "utf8"), "1\n00:00:20,500 --> 00:00:21,500\nHello there.\n");

  if (world.lua) {
    // The product's script places the file at the timeline's start, and the
    // stub Resolve puts each cue at that frame plus its time.
    await press(page, "Import SRT into Resolve");
    await until("the import", async () => (await noticeTexts(page, "ok")).some((s) => s.includes("Resolve placed placed.srt on subtitle track")));
    const after = await readTimeline();
    const sub = after.find((r) => r.track.startsWith("S"));
    assert.ok(sub, JSON.stringify(after));
    assert.equal(sub.time.split(" – ")[0], start.slice(0, 3) + "00:20:12", "the subtitle sits where the caption was made");
  }
  await page.click("button[data-view=captions]");
  await page.screenshot({ path: path.join(artifacts, "placed.png"), fullPage: true });
});

test("the audio plays with a playhead, and keys set the edited caption's times", async () => {
  await tabTo(page, "Waveform of Take 2 (room).wav");
  await page.keyboard.press("Home");
  await page.keyboard.press("Space");
  await until("playing", async () => (await page.getAttribute("#wave", "data-playing")) === "true", 3000);
  assert.equal(await page.textContent("#wave-play"), "Pause");
  await until("the playhead moving", async () => Number(await page.getAttribute("#wave", "data-playhead")) > 20.3, 5000);
  await page.keyboard.press("Space");
  await until("paused", async () => (await page.getAttribute("#wave", "data-playing")) === "false", 3000);
  const stopped = Number(await page.getAttribute("#wave", "data-playhead"));
  assert.ok(stopped > 20.3 && stopped < 23, String(stopped));
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(Number(await page.getAttribute("#wave", "data-playhead")), stopped, "the playhead stays where it stopped");

  // Ctrl+[ in the caption's text sets its start at the playhead.
  await page.click("[aria-label='Text of caption 1']");
  await page.keyboard.press("Control+BracketLeft");
  assert.equal(seconds(await field("Start of caption 1").inputValue()).toFixed(3), stopped.toFixed(3));
  assert.equal(await field("Text of caption 1").inputValue(), "Hello there.", "the key typed nothing");

  // Space goes on from the playhead; ] (outside a text field) sets the end.
  await page.click("#wave-play");
  await until("playing again", async () => Number(await page.getAttribute("#wave", "data-playhead")) > stopped + 0.3, 5000);
  await page.click("#wave-play");
  const second = Number(await page.getAttribute("#wave", "data-playhead"));
  assert.ok(second > stopped + 0.3, second + " after " + stopped);
  await page.focus("#wave");
  const endBefore = await field("End of caption 1").inputValue();
  await page.keyboard.press("]");
  assert.equal(seconds(await field("End of caption 1").inputValue()).toFixed(3), second.toFixed(3));
  // Each key is one step to undo and redo.
  await page.keyboard.press("Control+z");
  assert.equal(await field("End of caption 1").inputValue(), endBefore);
  assert.equal(await page.textContent("#cap-history"), "Undid setting the end of caption 1 at the playhead.");
  await page.keyboard.press("Control+Shift+z");
  assert.equal(seconds(await field("End of caption 1").inputValue()).toFixed(3), second.toFixed(3));

  // A caption plays from its start to its end and stops there by itself.
  await field("Start of caption 1").fill("20.5");
  await field("End of caption 1").fill("21.5");
  await page.click("[aria-label='Play caption 1']");
  await until("the caption playing", async () => (await page.getAttribute("#wave", "data-playing")) === "true", 3000);
  await until("the caption's end", async () => (await page.getAttribute("#wave", "data-playing")) === "false", 5000);
  assert.equal(Number(await page.getAttribute("#wave", "data-playhead")), 21.5);

  // Shift+Space plays the selection only.
  await page.focus("#wave");
  await page.keyboard.press("Home");
  await page.keyboard.press("PageDown");
  await page.keyboard.press("PageDown");
  for (let i = 0; i < 4; i++) await page.keyboard.press("Shift+ArrowRight");
  await page.keyboard.press("Shift+Space");
  await until("the selection playing", async () => (await page.getAttribute("#wave", "data-playing")) === "true", 3000);
  const during = Number(await page.getAttribute("#wave", "data-playhead"));
  assert.ok(during >= 22 && during <= 22.4, String(during));
  await until("the selection's end", async () => (await page.getAttribute("#wave", "data-playing")) === "false", 5000);
  assert.equal(Number(await page.getAttribute("#wave", "data-playhead")), 22.4);
});

test("the waveform zooms around the pointer down to 10 ms a pixel and scrolls", async () => {
  await page.focus("#wave");
  await page.keyboard.press("0");
  let v = await view();
  assert.ok(Math.abs(v.spp * v.width - 20) < 1e-6 && v.start === 20, JSON.stringify(v));
  const box = await page.locator("#wave").boundingBox();
  const x = box.x + box.width * 0.3;
  const tAt = async () => { const w = await view(); return w.start + (x - box.x) * w.spp; };
  const before = await tAt();
  await page.mouse.move(x, box.y + box.height / 2);
  for (let i = 0; i < 12; i++) await page.mouse.wheel(0, -400);
  v = await view();
  assert.ok(Math.abs(v.spp - 0.01) < 1e-9, "stops at 10 ms per pixel: " + v.spp);
  assert.equal(await page.textContent("#wave-zoom"), "10 ms per pixel");
  assert.ok(Math.abs((await tAt()) - before) < 0.011, "the time under the pointer stays there");

  // Shift+wheel scrolls, the scroll bar follows; + and - zoom from the keys.
  const bar = Number(await page.inputValue("#wave-scroll"));
  await page.keyboard.down("Shift");
  await page.mouse.wheel(0, 200);
  await page.keyboard.up("Shift");
  const scrolled = await view();
  assert.ok(Math.abs(scrolled.start - v.start - 200 * 0.01) < 1e-6, JSON.stringify([v, scrolled]));
  assert.equal(Number(await page.inputValue("#wave-scroll")), bar + 2000);
  await page.focus("#wave");
  await page.keyboard.press("-");
  assert.ok(Math.abs((await view()).spp - 0.02) < 1e-9);
  await page.keyboard.press("+");
  assert.ok(Math.abs((await view()).spp - 0.01) < 1e-9);
  await page.screenshot({ path: path.join(artifacts, "zoomed.png") });

  // Zoomed in, the view follows the playhead past its right edge; a click
  // puts the cursor where Space plays from.
  const shown = await view();
  const clickAt = box.x + box.width - 10;
  await page.mouse.click(clickAt, box.y + box.height / 2);
  const from = shown.start + (clickAt - box.x) * shown.spp;
  await page.keyboard.press("Space");
  await until("the playhead past the edge", async () => Number(await page.getAttribute("#wave", "data-playhead")) > from + 0.5, 5000);
  await page.keyboard.press("Space");
  const head = Number(await page.getAttribute("#wave", "data-playhead"));
  const followed = await view();
  assert.ok(followed.start > shown.start && head < followed.start + followed.spp * followed.width, JSON.stringify([shown, followed, head]));
  await page.keyboard.press("0");
});

test("caption edges drag on the waveform, and labels never overlap", async () => {
  const v = await view();
  const box = await page.locator("#wave").boundingBox();
  const y = box.y + box.height / 2;
  // The end of caption 1 (21.5) dragged to 23.
  await page.mouse.move(await xAt(21.5), y);
  await page.mouse.down();
  await page.mouse.move(await xAt(23), y, { steps: 5 });
  await page.mouse.up();
  const end = seconds(await field("End of caption 1").inputValue());
  assert.ok(Math.abs(end - 23) <= 1.5 * v.spp, String(end));
  assert.equal(seconds(await field("Start of caption 1").inputValue()), 20.5, "the start stays");
  // The drag is one step to undo, on the row and the region alike.
  const regionEnd = () => wave(() => document.getElementById("wave").waveform.captions[0].end);
  await page.keyboard.press("Control+z");
  assert.equal(await field("End of caption 1").inputValue(), "0:21.500");
  assert.equal(await regionEnd(), 21.5);
  assert.equal(await page.textContent("#cap-history"), "Undid moving the end of caption 1.");
  await page.keyboard.press("Control+Shift+z");
  assert.equal(seconds(await field("End of caption 1").inputValue()), end);
  assert.equal(await regionEnd(), end);
  // The start dragged past the end stops 10 ms short of it.
  await page.mouse.move(await xAt(20.5), y);
  await page.mouse.down();
  await page.mouse.move(await xAt(30), y, { steps: 5 });
  await page.mouse.up();
  assert.equal(seconds(await field("Start of caption 1").inputValue()).toFixed(3), (end - 0.01).toFixed(3));
  await field("Start of caption 1").fill("20.5");
  await field("End of caption 1").fill("21.5");

  // Seven short captions side by side, with long texts.
  for (let i = 0; i < 7; i++) {
    await page.click("#cap-add");
    const n = i + 2;
    await field("End of caption " + n).fill(String(30 + 0.3 * (i + 1)));
    await field("Start of caption " + n).fill(String(30 + 0.3 * i));
    await field("Text of caption " + n).fill("A rather long caption text number " + n);
  }
  const overlapping = () => wave(() => {
    const boxes = document.getElementById("wave").waveform.labelBoxes;
    const bad = [];
    for (const a of boxes) for (const b of boxes) {
      if (a !== b && a.y === b.y && a.x < b.x + b.width && b.x < a.x + a.width) bad.push([a, b]);
    }
    return { count: boxes.length, bad };
  });
  let labels = await overlapping();
  assert.deepEqual(labels.bad, []);
  assert.ok(labels.count >= 4, "most captions keep a label: " + labels.count);
  await page.locator("#wave").screenshot({ path: path.join(artifacts, "labels.png") });
  // Zoomed in on them, every label shows, with its text.
  await page.evaluate(() => { const w = document.getElementById("wave").waveform; w.view = { start: 29.9, spp: 0.003 }; w.clampView(); });
  labels = await overlapping();
  assert.deepEqual(labels.bad, []);
  const texts = await wave(() => document.getElementById("wave").waveform.labelBoxes.map((b) => b.text));
  assert.ok(texts.some((t) => t.startsWith("3 A rather")), JSON.stringify(texts));
  await page.focus("#wave");
  await page.keyboard.press("0");
  for (let i = 0; i < 7; i++) await page.click("[aria-label='Remove caption 2']");
});

test("timing rules mark rows and regions, offer fixes and are listed on writing", async () => {
  await page.click("button[data-view=settings]");
  await page.fill("#set-line", "20");
  await page.fill("#set-cps", "12");
  await page.click("#settings-save");
  await until("saved", async () => (await page.textContent("#settings-stored")).includes("maxCharsPerSecond"));
  await page.click("button[data-view=captions]");

  const add = async (start, end, text) => {
    await page.click("#cap-add");
    const n = await page.locator("#cap-rows tr").count();
    await field("End of caption " + n).fill(String(end));
    await field("Start of caption " + n).fill(String(start));
    await field("Text of caption " + n).fill(text);
    return n;
  };
  const problemsOf = (n) => page.locator("#cap-rows tr").nth(n - 1).locator(".cap-problems li").allTextContents();
  const overlap = await add(24, 25.5, "One more");
  const next = await add(25, 26, "Next one");
  const gapped = await add(26.05, 27, "Close by");
  const long = await add(28, 31, "This line is far longer than twenty");
  const fast = await add(31.5, 32.5, "Hello there, you two");
  const short = await add(33, 33.4, "Hi");
  const past = await add(39, 40.5, "The end");

  assert.match((await problemsOf(overlap)).join(), /Overlaps caption 3\.Trim to the next caption/);
  assert.match((await problemsOf(next)).join(), /Only 50 ms before caption 4 \(under two frames\)\.Close the gap/);
  assert.match((await problemsOf(long)).join(), /Line 1 has 35 characters \(over 20\)\.Split the long line/);
  assert.match((await problemsOf(fast)).join(), /^Reads at 20 characters per second \(over 12\)\.$/);
  assert.match((await problemsOf(short)).join(), /Shown for only 0\.40 s \(under 0\.7 s\)\./);
  assert.match((await problemsOf(past)).join(), /Runs past the end of the audio\.Trim to the end of the audio/);
  assert.deepEqual(await problemsOf(gapped), []);
  const marked = await wave(() => document.getElementById("wave").waveform.captions.map((c) => c.bad));
  assert.deepEqual(marked, [false, true, true, false, true, true, true, true]);

  // Writing warns and lists them, and still writes.
  await page.fill("#srt-name", "rules.srt");
  await page.click("#srt-write");
  await until("the warning", async () => (await noticeTexts(page, "warn")).length === 1);
  const warning = (await noticeTexts(page, "warn"))[0];
  assert.equal(await page.locator("[data-notices~='srt'] li.warn").count(), 1, "the warning shows beside the Write button");
  assert.match(warning, /^Written with 6 timing problems: Caption 2: Overlaps caption 3\. Caption 3: Only 50 ms/);
  assert.ok(fs.existsSync(srtPath("rules.srt")));

  // The plain fixes.
  await page.click("[aria-label='Trim to the next caption (caption " + overlap + ")']");
  assert.equal(await field("End of caption " + overlap).inputValue(), "0:25.000");
  assert.deepEqual(await problemsOf(overlap), []);
  // A fix is a step to undo; the marks follow undo and redo.
  const regionBad = () => wave((i) => document.getElementById("wave").waveform.captions[i].bad, overlap - 1);
  assert.equal(await regionBad(), false);
  await page.keyboard.press("Control+z");
  assert.equal(await field("End of caption " + overlap).inputValue(), "0:25.500");
  assert.match((await problemsOf(overlap)).join(), /Overlaps caption 3\./);
  assert.equal(await regionBad(), true);
  await page.keyboard.press("Control+Shift+z");
  assert.equal(await field("End of caption " + overlap).inputValue(), "0:25.000");
  assert.deepEqual(await problemsOf(overlap), []);
  assert.equal(await regionBad(), false);
  await page.click("[aria-label='Close the gap (caption " + next + ")']");
  assert.equal(await field("End of caption " + next).inputValue(), "0:26.050");
  await page.click("[aria-label='Trim to the end of the audio (caption " + past + ")']");
  assert.equal(await field("End of caption " + past).inputValue(), "0:40.000");
  await page.click("[aria-label='Split the long line (caption " + long + ")']");
  const text = field("Text of caption " + long);
  assert.equal(await text.inputValue(), "This line is far\nlonger than twenty");
  assert.equal(await text.getAttribute("rows"), "2", "both lines show while edited");
  assert.deepEqual(await problemsOf(long), []);
  await page.click("#srt-write");
  await page.click("#srt-replace");
  await until("the shorter warning", async () => /^Written with 2 timing problems/.test((await noticeTexts(page, "warn"))[0] || ""))
    .catch(async (e) => { throw new Error(e.message + ": " + JSON.stringify(await page.locator("li.notice").allTextContents())); });

  // An end before the start is marked at once.
  await field("End of caption " + short).fill("32");
  assert.deepEqual(await problemsOf(short), ["Ends before it starts."]);
  await field("End of caption " + short).fill("33.4");
  // A time that is no time shows as such.
  await field("Start of caption " + short).fill("soon");
  const look = await field("Start of caption " + short).evaluate((e) => [e.getAttribute("aria-invalid"), getComputedStyle(e).backgroundColor]);
  assert.deepEqual(look, ["true", "rgb(251, 233, 231)"]);
  await page.screenshot({ path: path.join(artifacts, "rules.png"), fullPage: true });
  await field("Start of caption " + short).fill("33");
  while ((await page.locator("#cap-rows tr").count()) > 1) await page.click("[aria-label='Remove caption 2']");

  // An opened SRT is checked at once, and so is what undo brings back.
  const picked = path.join(world.scratch, "overlapping.srt");
  fs.writeFileSync(picked, "1\n00:00:24,000 --> 00:00:25,500\nOne\n\n2\n00:00:25,000 --> 00:00:26,000\nTwo\n");
  const [chooser] = await Promise.all([page.waitForEvent("filechooser"), press(page, "Open SRT or VTT file")]);
  await chooser.setFiles(picked);
  await until("the opened file", async () => (await page.locator("#cap-rows tr").count()) === 2);
  assert.match((await problemsOf(1)).join(), /^Overlaps caption 2\./);
  const regions = () => wave(() => document.getElementById("wave").waveform.captions.map((c) => c.bad));
  assert.deepEqual(await regions(), [true, false]);
  await page.keyboard.press("Control+z");
  assert.equal(await page.locator("#cap-rows tr").count(), 1);
  assert.deepEqual(await problemsOf(1), []);
  assert.deepEqual(await regions(), [false]);
});

// A 10 s file, silent but for a 20 ms beep at 5 s.
function beepFile() {
  const file = path.join(world.scratch, "beep.wav");
  execFileSync(whichOnSystem("ffmpeg"), ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
    "aevalsrc='if(between(t,5,5.02),0.9*sin(2*PI*1000*t),0)':s=48000:d=10", file]);
  return file;
}

function timelineReply(tl, item) {
  fs.writeFileSync(control, JSON.stringify({ context: { reply: { ok: true, result: {
    project: { name: "Shaped" },
    timeline: { name: "Shaped", endFrame: item.end, ...tl,
      tracks: { video: [{ index: 1, name: "V1", items: [item] }], audio: [], subtitle: [] } },
  } } } }));
}

test("a trimmed clip decodes only its used part, and times are the timeline's", async (t) => {
  if (world.lua) return t.skip("the stub Resolve's clips are not trimmed");
  const file = beepFile();
  // At 01:00:06:21 on a 24 fps timeline from 01:00:00:00, using 3 s to 7 s
  // of the file: the beep at 5 s is heard at 8.875 s on the timeline.
  timelineReply({ frameRate: 24, frameRateText: "24", dropFrame: false, startFrame: 86400, startTimecode: "01:00:00:00" },
    { name: "beep.wav", filePath: file, start: 86400 + 165, end: 86400 + 165 + 96, duration: 96, sourceStart: 72 });
  const rows = await readTimeline();
  assert.equal(rows[0].time, "01:00:06:21 – 01:00:10:21");
  // Another timeline: its captions start empty (the earlier ones stay
  // with their own timeline).
  await until("the shaped timeline's captions", async () =>
    (await noticeTexts(page, "ok")).some((m) => m.startsWith("Timeline Shaped has no captions yet")));
  assert.equal(await page.locator("#cap-rows tr").count(), 0);
  // A caption inside the earlier audio but past this clip's end: marked on
  // its row and its region once the clip's waveform shows.
  await page.click("button[data-view=captions]");
  await page.click("#cap-add");
  await field("End of caption 1").fill("12");
  await field("Start of caption 1").fill("11");
  await field("Text of caption 1").fill("Later");
  assert.equal(await wave(() => document.getElementById("wave").waveform.captions[0].bad), false);
  const samples = await decode("beep.wav");
  assert.match((await page.locator("#cap-rows tr").first().locator(".cap-problems li").allTextContents()).join(),
    /Runs past the end of the audio/);
  assert.equal(await wave(() => document.getElementById("wave").waveform.captions[0].bad), true, "the region is marked too");
  await page.click("[aria-label='Remove caption 1']");
  assert.equal(fs.statSync(samples).size, 4 * 16000 * 2, "4 s decoded");
  const loudest = await wave(() => {
    const w = document.getElementById("wave").waveform;
    let at = 0;
    w.samples.forEach((v, i) => { if (Math.abs(v) > Math.abs(w.samples[at])) at = i; });
    return w.origin + at / w.rate;
  });
  assert.ok(loudest >= 8.875 && loudest < 8.9, String(loudest));

  await page.click("#cap-add");
  await typeInto(page, "End of caption 1", "01:00:09:12");
  // Saved as seconds from the timeline's start while still typed as a
  // timecode: a page that reopens them has no clock until it reads the
  // timeline.
  const saved = path.join(world.workDir, "captions", "Shaped - Shaped.captions.json");
  await until("the end saved in seconds", () => JSON.parse(fs.readFileSync(saved, "utf8")).captions[0].end === "0:09.500", 5000);
  assert.equal(await field("End of caption 1").inputValue(), "01:00:09:12", "the field keeps what is typed");
  await typeInto(page, "Start of caption 1", "01:00:08:21");
  await page.keyboard.press("Tab");
  assert.equal(await field("Start of caption 1").inputValue(), "0:08.875");
  assert.equal(await field("End of caption 1").inputValue(), "0:09.500");
  assert.equal(await clockBeside("Start of caption 1"), "01:00:08:21");
  await field("Text of caption 1").fill("Beep");
  await page.fill("#srt-name", "trimmed.srt");
  await page.click("#srt-write");
  await until("the SRT", () => fs.existsSync(srtPath("trimmed.srt")))
    .catch(async (e) => { throw new Error(e.message + ": " + JSON.stringify(await page.locator("li.notice").allTextContents())); });
  assert.equal(fs.readFileSync(srtPath("trimmed.srt"), "utf8"), "1\n00:00:08,875 --> 00:00:09,500\nBeep\n");
});

test("a drop-frame timeline counts its timecode as Resolve does", async (t) => {
  if (world.lua) return t.skip("shaped by the simulator's control file");
  // 29.97 drop frame from 01:00:00;00: frame 1800 after the start is
  // 01:01:00;02 (;00 and ;01 are skipped at the minute), 60.06 s in.
  timelineReply({ frameRate: 29.97, frameRateText: "29.97 DF", dropFrame: true, startFrame: 107892, startTimecode: "01:00:00;00" },
    { name: "beep.wav", filePath: path.join(world.scratch, "beep.wav"), start: 107892 + 1800, end: 107892 + 2100, duration: 300, sourceStart: 0 });
  const rows = await readTimeline();
  assert.match(await page.textContent("#timeline-summary"), /29\.97 fps drop frame · starts at 01:00:00;00/);
  assert.equal(rows[0].time, "01:01:00;02 – 01:01:10;02");
  await page.click("button[data-view=captions]");
  await field("Start of caption 1").fill("01:01:00;02");
  await field("Start of caption 1").dispatchEvent("change");
  assert.equal(await field("Start of caption 1").inputValue(), "1:00.060");
  assert.equal(await clockBeside("Start of caption 1"), "01:01:00;02");
  await field("Start of caption 1").fill("01:01:00;01");
  assert.equal(await field("Start of caption 1").getAttribute("aria-invalid"), "true", "a skipped number is no time");
});

test("no console errors and no policy violations", () => {
  assert.deepEqual(world.consoleErrors, []);
});
