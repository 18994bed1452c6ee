// The bundled panel in a real browser (headless Chromium driven by
// Playwright), against the real helper and a Resolve peer: the simulated
// Resolve by default, or the command in BRIMVALE_PANEL_PEER.
//
// Environment:
//   BRIMVALE_BUILD_DIR   the helper binary and panel/
//   BRIMVALE_SOURCE_DIR  for tools/sim_resolve.py
//   PANEL_ARTIFACTS      where the screenshots go (default tests/panel/artifacts)
//   BRIMVALE_PANEL_PEER  the peer's command line, split at spaces; the words
//                        {home}, {profiles}, {bridge}, {media}, {log} and
//                        {control} are replaced by the scratch home, its
//                        Fusion profile root, the helper's bridge folder, a
//                        folder for the peer's media files, the peer's
//                        request log and its control file. The
//                        peer also gets HOME, BRIMVALE_FUSION_PROFILES,
//                        BRIMVALE_PANEL_PEER_MEDIA and BRIMVALE_PANEL_PEER_LOG.
//                        It must announce a session in that profile root,
//                        answer ping, context (clips with files it made),
//                        clipTimeline (a WAV into "dir", answered as
//                        "path") and importSubtitles, and append each request
//                        it sees to the log as a JSON line with "op" and
//                        "params". SIGTERM stops it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const buildDir = process.env.BRIMVALE_BUILD_DIR;
const sourceDir = process.env.BRIMVALE_SOURCE_DIR;
const artifacts = process.env.PANEL_ARTIFACTS || path.join(sourceDir, "tests/panel/artifacts");
fs.mkdirSync(artifacts, { recursive: true });

const home = fs.mkdtempSync(path.join(os.tmpdir(), "panel-home-"));
const standins = path.join(home, "bin");
const profiles = path.join(home, "profiles");
const workDir = path.join(home, ".local/share/Brimvale/Resolve");
const peerLog = path.join(home, "peer.log");
const gate = path.join(home, "ffmpeg-gate");
// While this file exists the stand-in ffmpeg first writes half of its
// output and then waits at the gate, so a decode is seen part done.
const halfway = path.join(home, "ffmpeg-half");
const peerControl = path.join(home, "peer-control.json");
const simPeer = !process.env.BRIMVALE_PANEL_PEER;
const systemPath = "/usr/local/bin:/usr/bin:/bin";

let helper, peer, browser, other, port, base;
const consoleErrors = [];
// Messages the browser logs for requests that fail while the helper is
// down or restarted on purpose.
let expectedConsole = null;

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

async function until(what, check, ms = 10000) {
  const deadline = Date.now() + ms;
  for (;;) {
    try { const v = await check(); if (v) return v; } catch { /* not yet */ }
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function ping() {
  return new Promise((resolve) => {
    const req = http.get({ host: "127.0.0.1", port, path: "/ping", headers: { host: "127.0.0.1:" + port } }, (res) => {
      res.resume(); res.on("end", () => resolve(res.statusCode === 200));
    });
    req.on("error", () => resolve(false));
  });
}

function whichOnSystem(name) {
  return execFileSync("sh", ["-c", "command -v " + name], { env: { PATH: systemPath } }).toString().trim();
}

function startPeer() {
  const defaultPeer = "python3 " + path.join(sourceDir, "tools/sim_resolve.py") +
    " --profiles {profiles} --bridge-dir {bridge} --media-dir {media} --log {log} --control {control}";
  const words = { "{home}": home, "{profiles}": profiles, "{bridge}": path.join(workDir, "bridge"),
    "{media}": path.join(home, "media"), "{log}": peerLog, "{control}": peerControl };
  const argv = (process.env.BRIMVALE_PANEL_PEER || defaultPeer).split(" ").filter(Boolean)
    .map((w) => words[w] || w);
  return spawn(argv[0], argv.slice(1), {
    env: { ...process.env, HOME: home, BRIMVALE_FUSION_PROFILES: profiles,
      BRIMVALE_PANEL_PEER_MEDIA: words["{media}"], BRIMVALE_PANEL_PEER_LOG: peerLog },
    stdio: ["ignore", "inherit", "inherit"],
  });
}

async function startHelper() {
  const child = spawn(path.join(buildDir, "brimvale-resolve-helper"), ["--no-browser"], {
    env: {
      HOME: home, PATH: standins + ":" + systemPath, LANG: "en_GB.UTF-8",
      BRIMVALE_HELPER_PORT: String(port), BRIMVALE_FUSION_PROFILES: profiles,
    },
    stdio: ["ignore", "inherit", "inherit"],
  });
  await until("the helper to answer /ping", ping);
  return child;
}

function stopChild(child, signal = "SIGTERM") {
  return new Promise((resolve) => {
    if (!child || child.exitCode !== null || child.signalCode !== null) return resolve();
    child.once("exit", () => resolve());
    child.kill(signal);
  });
}

// Holds every decode at its start while the gate exists: the stand-in
// ffmpeg notes its pid, waits to read a line from the gate, then runs the
// real one.
function closeGate() { fs.rmSync(gate, { force: true }); execFileSync("mkfifo", [gate]); }
async function openGate() {
  // Read-write never blocks on a FIFO. A decode that opens the gate after
  // it is gone goes straight on; one that opened it meanwhile reads a line
  // or, at the latest, the end when it is closed.
  const fd = fs.openSync(gate, "r+");
  fs.rmSync(gate);
  fs.writeSync(fd, "go\n".repeat(16));
  await new Promise((r) => setTimeout(r, 300));
  fs.closeSync(fd);
}

// Ends stand-in decodes that outlived a failed step (by pid, only ours).
function endStrayDecodes() {
  const pids = path.join(home, "ffmpeg.pids");
  if (!fs.existsSync(pids)) return;
  for (const pid of fs.readFileSync(pids, "utf8").split("\n").filter(Boolean).map(Number)) {
    try {
      if (fs.readFileSync("/proc/" + pid + "/cmdline", "utf8").includes(home)) process.kill(pid, "SIGKILL");
    } catch { /* gone */ }
  }
}

async function newPage() {
  const context = await browser.newContext({ viewport: { width: 1100, height: 900 } });
  const page = await context.newPage();
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    if (expectedConsole && expectedConsole.test(m.text())) return;
    consoleErrors.push(m.text());
  });
  page.on("pageerror", (e) => consoleErrors.push("pageerror: " + e.message));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      console.error("csp violation: " + e.violatedDirective + " " + e.blockedURI);
    });
  });
  return page;
}

// The accessible name as the panel gives it: aria-label, else the label of
// a field, else the text.
function nameOfActive() {
  const e = document.activeElement;
  if (!e) return "";
  const text = e.getAttribute("aria-label") || (e.labels && e.labels[0] && e.labels[0].textContent) || e.textContent || "";
  return text.replace(/\s+/g, " ").trim();
}

// Moves the keyboard focus with Tab alone until it reaches the named control.
async function tabTo(page, name) {
  for (let i = 0; i < 120; i++) {
    await page.keyboard.press("Tab");
    if ((await page.evaluate(nameOfActive)) === name) return;
  }
  throw new Error("Tab never reached " + JSON.stringify(name));
}

async function press(page, name, key = "Enter") {
  await tabTo(page, name);
  await page.keyboard.press(key);
}

async function typeInto(page, name, text) {
  await tabTo(page, name);
  await page.keyboard.press("Control+A");
  await page.keyboard.type(text);
}

const taskRow = (page, label) => page.locator("#task-rows li", { has: page.locator(".task-name", { hasText: label }) });
const rowState = (page, label) => taskRow(page, label).locator(".state").textContent({ timeout: 1000 });
const output = (page, label) => page.locator("#outputs li", { has: page.locator("strong", { hasText: label }) }).locator("code").getAttribute("data-path");
const noticeTexts = (page, kind) => page.locator("li.notice." + kind).allTextContents();

// Counts the RPC methods the page sends.
function countCalls(page) {
  const seen = {};
  page.on("request", (r) => {
    if (!r.url().endsWith("/rpc")) return;
    const m = JSON.parse(r.postData() || "{}").method;
    seen[m] = (seen[m] || 0) + 1;
  });
  return seen;
}

before(async () => {
  fs.mkdirSync(standins, { recursive: true });
  fs.mkdirSync(profiles, { recursive: true });
  // The desktop opener records what it was asked to open instead of
  // starting a file manager.
  fs.writeFileSync(path.join(standins, "xdg-open"),
    "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + path.join(home, "xdg-open.log") + "\"\n", { mode: 0o755 });
  fs.writeFileSync(path.join(standins, "ffmpeg"),
    "#!/bin/sh\necho $$ >> \"" + path.join(home, "ffmpeg.pids") + "\"\n" +
    "if [ -e \"" + halfway + "\" ]; then\n  for out; do :; done\n  " + whichOnSystem("ffmpeg") + " \"$@\" &&" +
    " truncate -s $(( $(stat -c %s \"$out\") / 2 )) \"$out\"\nfi\n" +
    "if [ -p \"" + gate + "\" ]; then read _ < \"" + gate + "\"; fi\nexec " + whichOnSystem("ffmpeg") + " \"$@\"\n",
    { mode: 0o755 });
  port = await freePort();
  base = "http://127.0.0.1:" + port;
  peer = startPeer();
  helper = await startHelper();
  browser = await chromium.launch({
    executablePath: whichOnSystem("chromium"),
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
});

after(async () => {
  if (consoleErrors.length) console.log("browser console errors:\n" + consoleErrors.join("\n"));
  if (browser) await browser.close();
  if (other) other.close();
  if (fs.existsSync(gate)) await openGate();
  await stopChild(peer);
  await stopChild(helper);
  endStrayDecodes();
  fs.rmSync(home, { recursive: true, force: true });
});

test("the panel as a caption workbench", async (t) => {
  const page = await newPage();
  const calls = countCalls(page);
  await page.goto(base + "/open");
  await page.waitForFunction(() => document.getElementById("info-port").textContent === String(location.port));

  await t.test("the token leaves the address bar", () => {
    assert.equal(page.url(), base + "/");
  });

  await t.test("the timeline's clips are listed by name with their paths beside", async () => {
    await until("Resolve connected", async () => (await page.textContent("#resolve-badge")) === "Resolve: connected", 15000);
    await press(page, "Read current timeline");
    await page.waitForSelector("#clips tbody button");
    const rows = await page.$$eval("#clips tbody tr", (trs) => trs.map((tr) => ({
      name: tr.querySelector(".clip-name").textContent,
      path: tr.querySelector(".detail") ? tr.querySelector(".detail").textContent : null,
      button: tr.querySelector("button") ? tr.querySelector("button").getAttribute("aria-label") : null,
    })));
    const media = rows.filter((r) => r.path);
    assert.ok(media.length >= 2, JSON.stringify(rows));
    for (const r of media) {
      assert.ok(!r.name.includes("/"), "a clip is shown by its name, not its path: " + r.name);
      assert.ok(fs.existsSync(r.path), r.path);
      assert.ok(r.button.startsWith("Decode " + r.name), r.button);
    }
    assert.ok(rows.some((r) => !r.path && !r.button), "an item without media has no Decode button");
    await page.screenshot({ path: path.join(artifacts, "timeline.png"), fullPage: true });
  });

  let wav, samples;
  await t.test("the timeline audio is rendered, decoded and drawn", async () => {
    await press(page, "Render timeline audio");
    const label = "Decode the rendered timeline audio";
    await until("the render decode", async () => (await rowState(page, label)) === "done", 20000);
    wav = await output(page, "Rendered timeline audio");
    assert.ok(wav.startsWith(path.join(workDir, "render") + "/"), wav);
    const head = fs.readFileSync(wav).subarray(0, 12);
    assert.equal(head.toString("latin1", 0, 4) + head.toString("latin1", 8, 12), "RIFFWAVE");

    samples = await output(page, "Decoded samples");
    assert.match(samples, new RegExp("^" + path.join(workDir, "tmp") + "/decode-[0-9a-f]{24}\\.raw$"));
    const expected = execFileSync(whichOnSystem("ffmpeg"), ["-hide_banner", "-nostdin", "-loglevel", "error",
      "-i", wav, "-map", "0:a:0", "-vn", "-ac", "1", "-ar", "16000", "-f", "s16le", "-"], { maxBuffer: 1 << 28 });
    assert.ok(expected.length > 0);
    assert.ok(fs.readFileSync(samples).equals(expected), "the decoded file holds 16 kHz mono s16le samples");
    assert.match(await taskRow(page, label).locator(".task-detail").textContent(), /output \d/);
    assert.equal(await rowState(page, "Render the timeline audio in Resolve"), "done");
    assert.deepEqual((await page.locator("li.notice").allTextContents()).filter((m) => /\bnow\b/.test(m)), [],
      "no message says the finished work is going on now");

    await page.click("button[data-view=captions]");
    await until("the waveform", async () => (await page.getAttribute("#wave", "data-loaded")) === samples);
    const inked = await page.evaluate(() => {
      const c = document.getElementById("wave");
      const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i] < 80 && d[i + 2] > 180) n++;
      return n / (d.length / 4);
    });
    assert.ok(inked > 0.05, "the waveform is drawn: " + inked);
  });

  const srt = path.join(home, "Documents/Brimvale/Captions/episode 1.srt");
  await t.test("captions placed on the waveform by keyboard are written as SRT", async () => {
    await tabTo(page, "Waveform of the timeline audio");
    await page.keyboard.press("Home");
    for (let i = 0; i < 5; i++) await page.keyboard.press("ArrowRight");
    await page.keyboard.press("Shift+PageDown");
    assert.match(await page.textContent("#wave-selection"), /0:00\.500 to 0:01\.500/);
    await page.keyboard.press("Enter");
    await page.keyboard.type("Hello there.");
    await press(page, "Add caption");
    await page.keyboard.type("Second line");
    await typeInto(page, "End of caption 2", "1.9");
    await typeInto(page, "File name", "episode 1.srt");
    await press(page, "Write SRT file");
    await until("the SRT", () => fs.existsSync(srt));
    assert.equal(fs.readFileSync(srt, "utf8"),
      "1\n00:00:00,500 --> 00:00:01,500\nHello there.\n\n2\n00:00:01,500 --> 00:00:01,900\nSecond line\n");
    assert.deepEqual(await noticeTexts(page, "error"), []);
    await press(page, "Show episode 1.srt in its folder");
    await until("the file manager call", () => fs.existsSync(path.join(home, "xdg-open.log")));
    assert.equal(fs.readFileSync(path.join(home, "xdg-open.log"), "utf8").trim(), path.dirname(srt));
  });

  await t.test("an existing SRT is replaced only when the user says so", async () => {
    await page.check("#srt-bom");
    await page.click("#srt-write");
    await page.waitForSelector("#srt-confirm:not([hidden])");
    assert.equal(await page.evaluate(nameOfActive), "Replace the existing episode 1.srt");
    await page.click("#srt-keep");
    assert.ok(!fs.readFileSync(srt).subarray(0, 3).equals(Buffer.from([0xef, 0xbb, 0xbf])));
    await page.click("#srt-write");
    await page.click("#srt-replace");
    await until("the BOM", () => fs.readFileSync(srt).subarray(0, 3).equals(Buffer.from([0xef, 0xbb, 0xbf])));
  });

  await t.test("the SRT is imported into Resolve", async () => {
    await press(page, "Import SRT into Resolve");
    await until("the import message", async () => (await noticeTexts(page, "ok")).some((s) => s.includes("Resolve placed episode 1.srt on subtitle track")));
    const seen = fs.readFileSync(peerLog, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
    assert.ok(seen.some((r) => r.op === "importSubtitles" && r.params && r.params.path === srt), "the peer saw the import");
    await page.screenshot({ path: path.join(artifacts, "captions.png"), fullPage: true });
  });

  await t.test("every visible button has its own accessible name", async () => {
    for (const view of ["timeline", "captions", "status", "settings"]) {
      await page.click("button[data-view=" + view + "]");
      const names = await page.$$eval("button", (bs) => bs.filter((b) => b.offsetParent !== null)
        .map((b) => (b.getAttribute("aria-label") || b.textContent).trim()));
      assert.ok(names.every((n) => n !== ""), view + ": " + names);
      assert.deepEqual(names.filter((n, i) => names.indexOf(n) !== i), [], view + ": " + names);
    }
  });

  await t.test("two decodes at once run under one lease, each with its own Cancel", async () => {
    await page.click("button[data-view=timeline]");
    const before = { begin: calls["job.begin"] || 0, end: calls["job.end"] || 0, forget: calls["task.forget"] || 0 };
    closeGate();
    const buttons = page.locator("#clips tbody button");
    const [first, second] = [await buttons.nth(0).getAttribute("aria-label"), await buttons.nth(1).getAttribute("aria-label")];
    // Both clicks in one go, before either call has been answered.
    await page.$$eval("#clips tbody button", (bs) => { bs[0].click(); bs[1].click(); });
    await until("both running", async () => (await rowState(page, first)) === "running" && (await rowState(page, second)) === "running");
    assert.equal(calls["job.begin"] - before.begin, 1, "one lease for both");

    await page.click("button[aria-label='Cancel " + first + "']");
    await until("the first cancelled", async () => (await rowState(page, first)) === "cancelled", 5000);
    assert.equal(await rowState(page, second), "running");
    assert.equal(await taskRow(page, first).locator("button", { hasText: "Cancel" }).isDisabled(), true);
    assert.equal(await taskRow(page, second).locator("button", { hasText: "Cancel" }).isDisabled(), false);
    assert.equal((calls["job.end"] || 0) - before.end, 0, "the lease is held while one task runs");
    await page.screenshot({ path: path.join(artifacts, "tasks.png"), fullPage: true });

    await openGate();
    await until("the second done", async () => (await rowState(page, second)) === "done", 20000);
    await until("the lease ended", () => (calls["job.end"] || 0) - before.end === 1);
    await taskRow(page, first).locator("button", { hasText: "Dismiss" }).click();
    await taskRow(page, second).locator("button", { hasText: "Dismiss" }).click();
    await until("both forgotten", () => calls["task.forget"] - before.forget === 2);
    await until("only the render and its decode left", async () => (await page.locator("#task-rows li").count()) === 2);
  });

  await t.test("a failed action's message goes when the same action succeeds", async () => {
    expectedConsole = /Failed to load resource: the server responded with a status of 403/;
    // A page that is not an RPC answer (a 403 text) tells the status, not a parse error.
    // Only the click's own call is refused: the panel's background calls
    // (task polls, lease renewals) go through.
    let refused = false;
    const refuseContext = (route) => {
      if (!refused && (route.request().postData() || "").includes('"resolve.context"')) {
        refused = true;
        return route.fulfill({ status: 403, contentType: "text/plain", body: "forbidden" });
      }
      return route.continue();
    };
    await page.route("**/rpc", refuseContext);
    await page.click("#timeline-read");
    await until("the 403 message", async () => (await noticeTexts(page, "error")).length === 1);
    assert.match((await noticeTexts(page, "error"))[0], /^The helper answered with HTTP status 403/);
    await page.unroute("**/rpc", refuseContext);
    await page.click("#timeline-read");
    await until("the message cleared", async () => (await noticeTexts(page, "error")).length === 0);

    const blocked = path.join(home, "Documents/Brimvale/Blocked");
    fs.writeFileSync(blocked, "a file where the folder should be");
    await page.click("button[data-view=captions]");
    await page.fill("#srt-folder", "Blocked");
    await page.click("#srt-write");
    await until("the write error", async () => (await noticeTexts(page, "error")).length === 1);
    assert.match((await noticeTexts(page, "error"))[0], /^The helper reported: the file could not be written/);
    await page.screenshot({ path: path.join(artifacts, "error.png"), fullPage: true });
    fs.rmSync(blocked);
    await page.click("#srt-write");
    await until("the success", async () => (await noticeTexts(page, "ok")).some((s) => s.includes("Blocked/episode 1.srt")));
    assert.deepEqual(await noticeTexts(page, "error"), []);
    await page.click("button[data-view=timeline]");
    assert.deepEqual(await noticeTexts(page, "error"), [], "no stale error on another view");
    const dismissals = page.locator("#notices button");
    while (await dismissals.count()) await dismissals.first().click();
    expectedConsole = null;
  });

  await t.test("settings survive a reopened page", async () => {
    await page.click("button[data-view=settings]");
    await page.fill("#set-language", "pt-BR");
    await page.fill("#set-line", "42");
    await page.check("#set-burnin");
    await page.click("#settings-save");
    await until("the saved settings", async () => (await page.textContent("#settings-stored")).includes("pt-BR"));
    await page.goto(base + "/open");
    await page.click("button[data-view=settings]");
    await until("the settings after reload", async () => (await page.inputValue("#set-language")) === "pt-BR");
    assert.equal(await page.inputValue("#set-line"), "42");
    assert.equal(await page.isChecked("#set-burnin"), true);
    await page.screenshot({ path: path.join(artifacts, "settings.png") });
  });

  await t.test("a helper killed under a running task is shown at once, and offered again once restarted", async () => {
    expectedConsole = /Failed to load resource: (net::ERR_(CONNECTION_REFUSED|CONNECTION_RESET|EMPTY_RESPONSE)|the server responded with a status of 401)/;
    await page.click("button[data-view=timeline]");
    await page.click("#timeline-read");
    await page.waitForSelector("#clips tbody button");
    closeGate();
    const label = await page.locator("#clips tbody button").nth(0).getAttribute("aria-label");
    await page.locator("#clips tbody button").nth(0).click();
    await until("running", async () => (await rowState(page, label)) === "running");
    await stopChild(helper, "SIGKILL");
    const lostAt = Date.now();
    await until("the header", async () => (await page.textContent("#helper-badge")) === "Helper: cannot be reached", 5000);
    assert.ok(Date.now() - lostAt < 4000);
    await until("the task", async () => (await rowState(page, label)) === "helper lost", 3000);
    assert.notEqual(await page.textContent("#resolve-badge"), "Resolve: offline", "Resolve is not blamed");
    await page.screenshot({ path: path.join(artifacts, "helper-lost.png"), fullPage: true });
    await openGate();

    helper = await startHelper();
    // The new helper cannot prove it holds this page's token: the page
    // stops calling and offers to reconnect.
    await until("the restart banner", async () => !(await page.isHidden("#connection-reconnect")), 8000);
    const bannerText = await page.textContent("#connection");
    assert.match(bannerText, /Another program answered on the helper's port/);
    assert.match(bannerText, /If you restarted the helper yourself, reconnect/);
    assert.doesNotMatch(bannerText, /cannot be reached/);
    assert.equal(await rowState(page, label), "lost");
    assert.equal(await taskRow(page, label).locator("button", { hasText: "Cancel" }).isDisabled(), true);
    await page.screenshot({ path: path.join(artifacts, "helper-restarted.png"), fullPage: true });

    await page.click("#connection-reconnect");
    await until("connected again", async () => (await page.textContent("#helper-badge")) === "Helper: connected");
    expectedConsole = null;
    await page.click("button[data-view=captions]");
    assert.equal(await page.inputValue("[aria-label='Text of caption 1']"), "Hello there.", "the captions are kept");
    assert.equal(await page.isHidden("#connection"), true);
  });

  await t.test("Resolve is blamed once the peer stops", async () => {
    await until("connected", async () => (await page.textContent("#resolve-badge")) === "Resolve: connected", 15000);
    await stopChild(peer);
    await page.click("button[data-view=status]");
    await until("offline", async () => (await page.textContent("#resolve-badge")) === "Resolve: offline", 20000);
    assert.match(await page.textContent("#resolve-status"), /^Resolve is not running/);
    assert.equal(await page.textContent("#helper-badge"), "Helper: connected");
    await page.screenshot({ path: path.join(artifacts, "status.png"), fullPage: true });
  });

  await t.test("no console errors and no policy violations", () => {
    assert.deepEqual(consoleErrors, []);
  });
  await page.context().close();
});

test("a page without its token says how to reconnect", async () => {
  const page = await newPage();
  await page.goto(base + "/");
  await page.waitForSelector("#connection-reconnect:not([hidden])");
  assert.equal(await page.getAttribute("#connection-reconnect", "href"), "/open");
  assert.equal(await page.textContent("#info-version"), "not available");
  assert.ok(!(await page.textContent("body")).includes("…"), "no placeholder is left waiting");
  await page.screenshot({ path: path.join(artifacts, "token-lost.png") });
  await page.context().close();
});

test("a page from another loopback port gets nothing", async () => {
  other = http.createServer((req, res) => {
    res.writeHead(200, { "content-type": "text/html" });
    res.end("<!doctype html><title>other</title>");
  });
  await new Promise((r) => other.listen(0, "127.0.0.1", r));
  const page = await (await browser.newContext()).newPage();
  await page.goto("http://127.0.0.1:" + other.address().port + "/");
  const outcome = await page.evaluate(async (target) => {
    const out = {};
    try {
      await fetch(target + "/rpc", {
        method: "POST",
        headers: { "content-type": "application/json", "x-brimvale-token": "0".repeat(48) },
        body: JSON.stringify({ method: "host.info" }),
      });
      out.rpc = "answered";
    } catch (e) { out.rpc = "refused"; }
    try {
      const r = await fetch(target + "/open", { redirect: "manual" });
      out.open = r.type + ":" + (r.headers.get("location") || "");
    } catch (e) { out.open = "refused"; }
    try {
      await fetch(target + "/open");
      out.openFollow = "answered";
    } catch (e) { out.openFollow = "refused"; }
    return out;
  }, base);
  // The custom token header needs a CORS preflight, which the helper
  // answers with 405; /open carries no CORS header, so its redirect and
  // its target stay unreadable.
  assert.equal(outcome.rpc, "refused");
  assert.ok(outcome.open === "refused" || outcome.open === "opaqueredirect:", outcome.open);
  assert.equal(outcome.openFollow, "refused");
  await page.context().close();
});

// ---- the editor: captions kept through the helper, undo, subtitle files,
// Import, long work, messages, and the proof of the helper.

const captionsDir = path.join(workDir, "captions");
// The project file the panel saves into, as last-opened.json names it.
function savedProject() {
  const file = JSON.parse(fs.readFileSync(path.join(captionsDir, "last-opened.json"), "utf8")).file;
  return JSON.parse(fs.readFileSync(path.join(captionsDir, file), "utf8"));
}
// The project file's name as the panel makes it (for plain names).
const projectFileName = (project, timeline) => (project ? project + " - " : "") + timeline + ".captions.json";
const savedTexts = () => savedProject().captions.map((c) => c.text);
const rowTexts = (page) => page.$$eval("#cap-rows textarea", (ts) => ts.map((t) => t.value));
const rowTimes = (page) => page.$$eval("#cap-rows tr", (trs) => trs.map((tr) =>
  [...tr.querySelectorAll("input")].map((i) => i.value)));
const peerRequests = (op) => fs.readFileSync(peerLog, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l))
  .filter((r) => r.op === op && r.params);

async function openPanel() {
  const page = await newPage();
  await page.goto(base + "/open");
  await page.waitForFunction(() => document.getElementById("info-port").textContent === String(location.port));
  return page;
}

async function pickFile(page, file) {
  const [chooser] = await Promise.all([page.waitForEvent("filechooser"), press(page, "Open SRT or VTT file")]);
  await chooser.setFiles(file);
}

// What the peer is told to do on its next requests: the simulator's form
// or the stub's.
function controlPeer(sim, stub) {
  fs.writeFileSync(peerControl, JSON.stringify(simPeer ? sim : stub));
}

test("the captions are kept through the helper, with undo and redo, and subtitle files open", async (t) => {
  const page = await openPanel();
  await page.click("button[data-view=captions]");

  await t.test("the captions of the last session come back in a new tab", async () => {
    await until("restored", async () => (await rowTexts(page)).length === 2);
    assert.deepEqual(await rowTexts(page), ["Hello there.", "Second line"]);
    assert.deepEqual(savedTexts(), ["Hello there.", "Second line"]);
    assert.deepEqual(await page.evaluate(() => [sessionStorage.length, localStorage.length]), [0, 0]);
  });

  const srtFile = path.join(home, "picked.srt");
  fs.writeFileSync(srtFile, "\ufeff1\r\n00:00:01,000 --> 00:00:02,500\r\nFirst <i>line</i>\r\n\r\n" +
    "2\r\n00:00:03,000 --> 00:00:04,000\r\nTwo\r\nlines\r\n\r\n3\r\nbroken --> time\r\nskip me\r\n\r\n" +
    "4\r\n00:01:05,250 --> 00:01:07,000\r\nLast\r\n");
  await t.test("an SRT file picked in the browser replaces the lines, saved at once", async () => {
    await pickFile(page, srtFile);
    await until("three rows", async () => (await rowTexts(page)).length === 3);
    assert.deepEqual(await rowTexts(page), ["First <i>line</i>", "Two\nlines", "Last"]);
    assert.deepEqual((await rowTimes(page)).map((r) => r.join(" ")), ["0:01.000 0:02.500", "0:03.000 0:04.000", "1:05.250 1:07.000"]);
    const said = (await noticeTexts(page, "error")).join(" ");
    assert.match(said, /Opened 3 captions from picked\.srt \(SRT\)\. Skipped 1 block that could not be read \(line 11\)/);
    assert.match(said, /The 2 captions before are back with Ctrl\+Z/);
    await until("the autosave", () => savedTexts().length === 3);
    assert.deepEqual(savedTexts(), ["First <i>line</i>", "Two\nlines", "Last"]);
  });

  await t.test("Ctrl+Z and Ctrl+Shift+Z undo and redo opening the file", async () => {
    await page.keyboard.press("Control+z");
    assert.deepEqual(await rowTexts(page), ["Hello there.", "Second line"]);
    assert.match(await page.textContent("#cap-history"), /^Undid opening picked\.srt\.$/);
    await until("the undo saved", () => savedTexts().length === 2);
    await page.keyboard.press("Control+Shift+Z");
    assert.deepEqual(await rowTexts(page), ["First <i>line</i>", "Two\nlines", "Last"]);
    await until("the redo saved", () => savedTexts().length === 3);
  });

  await t.test("typing is one step to undo, in the field itself", async () => {
    await tabTo(page, "Text of caption 2");
    await page.keyboard.press("Control+End");
    await page.keyboard.type(" more");
    assert.equal(await page.inputValue("[aria-label='Text of caption 2']"), "Two\nlines more");
    await page.keyboard.press("Control+z");
    assert.equal(await page.inputValue("[aria-label='Text of caption 2']"), "Two\nlines");
    assert.equal(await page.evaluate(nameOfActive), "Text of caption 2", "the focus stays in the field");
    await page.keyboard.press("Control+Shift+Z");
    assert.equal(await page.inputValue("[aria-label='Text of caption 2']"), "Two\nlines more");
    await until("the typing saved", () => savedTexts()[1] === "Two\nlines more");
  });

  await t.test("Remove is undone with Ctrl+Z, times and all", async () => {
    await press(page, "Remove caption 1");
    assert.deepEqual(await rowTexts(page), ["Two\nlines more", "Last"]);
    await until("the removal saved", () => savedTexts().length === 2);
    await page.keyboard.press("Control+z");
    assert.deepEqual(await rowTexts(page), ["First <i>line</i>", "Two\nlines more", "Last"]);
    assert.deepEqual((await rowTimes(page))[0], ["0:01.000", "0:02.500"]);
    await until("the undo saved", () => savedTexts().length === 3);
    assert.equal(savedProject().captions[0].start, "0:01.000");
  });
  await page.context().close();

  const page2 = await openPanel();
  await page2.click("button[data-view=captions]");
  await t.test("a reopened tab gets the last edits back", async () => {
    await until("restored", async () => (await rowTexts(page2)).length === 3);
    assert.deepEqual(await rowTexts(page2), ["First <i>line</i>", "Two\nlines more", "Last"]);
    assert.match(await page2.textContent("#cap-saved"), /Opened the saved captions in .*captions\/.*\.captions\.json/);
  });

  const vttFile = path.join(home, "picked.vtt");
  fs.writeFileSync(vttFile, "WEBVTT - from another editor\n\nNOTE a note\nover two lines\n\n" +
    "STYLE\n::cue { color: red }\n\ncue-1\n00:02.000 --> 00:03.500 align:start\n<v Ana>Hello &amp; <b>welcome</b></v>\n\n" +
    "01:00:00.000 --> 01:00:01.000\nAn hour in\n");
  await t.test("a WebVTT file opens too: voices named, tags and notes left out", async () => {
    await pickFile(page2, vttFile);
    await until("two rows", async () => (await rowTexts(page2)).length === 2);
    assert.deepEqual(await rowTexts(page2), ["Ana: Hello & welcome", "An hour in"]);
    assert.deepEqual((await rowTimes(page2)).map((r) => r.join(" ")), ["0:02.000 0:03.500", "1:00:00.000 1:00:01.000"]);
    assert.match((await noticeTexts(page2, "ok")).join(" "), /Opened 2 captions from picked\.vtt \(WebVTT\)\./);
    await until("saved", () => savedTexts()[0] === "Ana: Hello & welcome");
  });

  await t.test("a file that holds no caption changes nothing", async () => {
    const bad = path.join(home, "notes.srt");
    fs.writeFileSync(bad, "just some notes\nno times here\n");
    await pickFile(page2, bad);
    await until("the message", async () => (await noticeTexts(page2, "error")).length === 1);
    assert.match((await noticeTexts(page2, "error"))[0], /^notes\.srt was not opened: it holds no SRT or WebVTT caption/);
    assert.deepEqual(await rowTexts(page2), ["Ana: Hello & welcome", "An hour in"]);
    await page2.keyboard.press("Control+z");
    assert.deepEqual(await rowTexts(page2), ["First <i>line</i>", "Two\nlines more", "Last"], "the failed open was no step");
    await until("the undo saved", () => savedTexts().length === 3);
    assert.deepEqual(await page2.evaluate(() => [sessionStorage.length, localStorage.length]), [0, 0]);
  });
  await page2.context().close();
});

test("Import writes the current captions first, checks what Resolve placed, and asks before a second copy", async (t) => {
  fs.writeFileSync(peerControl, "{}");
  if (peer.exitCode !== null || peer.signalCode !== null) peer = startPeer();
  const page = await openPanel();
  await until("Resolve connected", async () => (await page.textContent("#resolve-badge")) === "Resolve: connected", 20000);
  await press(page, "Read current timeline");
  await page.waitForSelector("#clips tbody button");
  await page.click("button[data-view=captions]");
  await until("the timeline's captions", async () => (await rowTexts(page)).length === 3);
  const srt = path.join(home, "Documents/Brimvale/Captions/import check.srt");
  const imports = () => peerRequests("importSubtitles").filter((r) => r.params.path === srt).length;

  await t.test("the edits made just now are what Resolve gets, in a name ending in .srt", async () => {
    await typeInto(page, "Text of caption 1", "Imported text");
    await typeInto(page, "File name", "import check");
    await typeInto(page, "Folder in Documents/Brimvale", "Captions");
    await press(page, "Import SRT into Resolve");
    // The first test imported episode 1.srt into this timeline already.
    await page.waitForSelector("#import-confirm:not([hidden])");
    assert.match(await page.textContent("#import-confirm-text"), /^Timeline \S.* already has captions imported from this panel \(episode 1\.srt, subtitle track \d+/);
    await press(page, "Import another copy");
    await until("the import", async () => (await noticeTexts(page, "ok")).some((s) => s.includes("Resolve placed import check.srt on subtitle track")), 20000);
    assert.equal(await page.inputValue("#srt-name"), "import check.srt");
    assert.match(fs.readFileSync(srt, "utf8"), /^\ufeff?1\n00:00:01,000 --> 00:00:02,500\nImported text\n/);
    assert.equal(imports(), 1);
    assert.ok(!fs.existsSync(path.join(home, "Documents/Brimvale/Captions/import check")), "no file without the suffix");
    await until("the import recorded", () => savedProject().imports.length === 2);
    assert.equal(savedProject().imports[1].path, srt);
  });

  await t.test("a second copy on the same timeline is imported only when the user says so", async () => {
    await typeInto(page, "Text of caption 1", "Changed again");
    await press(page, "Import SRT into Resolve");
    await page.waitForSelector("#import-confirm:not([hidden])");
    assert.match(await page.textContent("#import-confirm-text"), /already has captions imported from this panel \(import check\.srt, subtitle track \d+/);
    assert.equal(await page.evaluate(nameOfActive), "Import another copy");
    assert.match(fs.readFileSync(srt, "utf8"), /Changed again/, "written before asking");
    await page.click("#import-skip");
    assert.equal(imports(), 1);
    assert.match((await noticeTexts(page, "ok")).join(" "), /Nothing was imported/);
    await press(page, "Import SRT into Resolve");
    await page.waitForSelector("#import-confirm:not([hidden])");
    await page.keyboard.press("Enter");
    await until("the second import", () => imports() === 2, 20000);
    await until("its message", async () => (await noticeTexts(page, "ok")).some((s) => s.includes("Resolve placed import check.srt")));
  });

  await t.test("an import Resolve placed nothing of is an error, with what to do", async () => {
    controlPeer({ importSubtitles: { reply: { ok: true, result: { imported: true, itemCount: 0, trackIndex: 3, timelineName: "Sim Timeline" } } } },
      { subtitleImport: false });
    await press(page, "Import SRT into Resolve");
    await page.waitForSelector("#import-confirm:not([hidden])");
    await page.click("#import-again");
    await until("the error", async () => (await noticeTexts(page, "error")).length === 1, 20000);
    const said = (await noticeTexts(page, "error"))[0];
    assert.match(said, simPeer ? /^Resolve did not place the subtitles of import check\.srt on the timeline: check/ :
      /^This Resolve did not import the subtitles through its scripting interface: import the SRT file by hand/);
    assert.deepEqual(await noticeTexts(page, "ok"), [], "the earlier success is gone");
    assert.equal(await page.locator("#view-captions li.notice.error").count(), 1, "shown beside the SRT controls");
    fs.writeFileSync(peerControl, "{}");
  });
  await page.context().close();
});

// One RPC call as the panel makes it, with the token /open hands out (to
// stand for what the user does in Resolve itself).
async function helperRpc(method, params) {
  const headers = { host: "127.0.0.1:" + port };
  const location = await new Promise((resolve, reject) => {
    http.get({ host: "127.0.0.1", port, path: "/open", headers }, (res) => { res.resume(); resolve(res.headers.location); })
      .on("error", reject);
  });
  const token = /token=([0-9a-f]+)/.exec(location)[1];
  const body = JSON.stringify({ method, params });
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, path: "/rpc", method: "POST",
      headers: { ...headers, "content-type": "application/json", "x-brimvale-token": token, "content-length": Buffer.byteLength(body) } }, (res) => {
      let text = "";
      res.on("data", (d) => { text += d; });
      res.on("end", () => resolve(JSON.parse(text)));
    });
    req.on("error", reject);
    req.end(body);
  });
}

test("each timeline has captions of its own", async (t) => {
  const page = await openPanel();
  await press(page, "Read current timeline");
  await page.waitForSelector("#clips tbody .detail");
  const first = savedProject();
  const media = await page.locator("#clips tbody .detail").first().textContent();
  await page.click("button[data-view=captions]");
  await until("the captions", async () => (await rowTexts(page)).length === first.captions.length);

  let second;
  await t.test("reading another timeline shows its own (none yet) and keeps the first one's file", async () => {
    const built = await helperRpc("resolve.buildTimeline", { name: "Second Cut", items: [{ path: media }] });
    assert.equal(built.ok, true, JSON.stringify(built));
    second = built.result.timelineName;
    await page.click("button[data-view=timeline]");
    await press(page, "Read current timeline");
    await until("the switch", async () => (await noticeTexts(page, "ok")).some((m) => m.startsWith("Timeline " + second + " has no captions yet")));
    await page.click("button[data-view=captions]");
    assert.deepEqual(await rowTexts(page), []);
    await press(page, "Add caption");
    await page.keyboard.type("On the second cut");
    await until("its own file", () => savedProject().timeline === second && savedTexts()[0] === "On the second cut");
    const firstFile = path.join(captionsDir, projectFileName(first.project, first.timeline));
    assert.deepEqual(JSON.parse(fs.readFileSync(firstFile, "utf8")).captions, first.captions, "the first timeline's file is untouched");
  });

  if (simPeer) {
    await t.test("going back opens the first timeline's captions again", async () => {
      await helperRpc("resolve.buildTimeline", { name: first.timeline, items: [{ path: media }] });
      await page.click("button[data-view=timeline]");
      await press(page, "Read current timeline");
      await until("the switch back", async () => (await noticeTexts(page, "ok")).some((m) => m.startsWith("Opened the " + first.captions.length + " saved caption")));
      await page.click("button[data-view=captions]");
      assert.deepEqual(await rowTexts(page), first.captions.map((c) => c.text));
      await page.keyboard.press("Control+z");
      assert.deepEqual(await rowTexts(page), first.captions.map((c) => c.text), "no undo reaches into another timeline");
    });
  }
  await page.context().close();
});

test("a reload brings back the waveform, the outputs and the decodes still running", async (t) => {
  fs.writeFileSync(peerControl, "{}");
  if (peer.exitCode !== null || peer.signalCode !== null) peer = startPeer();
  let page = await openPanel();
  await until("Resolve connected", async () => (await page.textContent("#resolve-badge")) === "Resolve: connected", 20000);
  await press(page, "Read current timeline");
  await page.waitForSelector("#clips tbody button");
  const shownWave = (p) => p.evaluate(() => {
    const c = document.getElementById("wave");
    return { loaded: c.dataset.loaded || null, label: c.getAttribute("aria-label"), hidden: c.hidden,
      origin: c.waveform.origin, duration: c.waveform.duration, filled: c.waveform.filled };
  });
  const waveLoaded = (p, samples) => until("the waveform of " + samples, async () => {
    const w = await shownWave(p);
    return w.loaded === samples && w.filled === 1;
  }, 20000);
  const srt = path.join(home, "Documents/Brimvale/Captions/reload check.srt");

  let before;
  await t.test("the waveform worked on and the outputs come back through /open", async () => {
    const button = page.locator("#clips tbody button").last();
    const label = await button.getAttribute("aria-label");
    await button.click();
    await until("the decode", async () => (await rowState(page, label)) === "done", 20000);
    await taskRow(page, label).locator("button", { hasText: "Show waveform" }).click();
    const title = label.slice("Decode ".length);
    await until("its waveform", async () => (await shownWave(page)).label === "Waveform of " + title && (await shownWave(page)).filled === 1);
    before = await shownWave(page);
    assert.match(before.loaded, new RegExp("^" + path.join(workDir, "tmp") + "/decode-[0-9a-f]{24}\\.raw$"));
    await tabTo(page, "Waveform of " + title);
    await page.keyboard.press("Home");
    await page.keyboard.press("Shift+PageDown");
    await page.keyboard.press("Enter");
    await page.keyboard.type("Before the reload.");
    await typeInto(page, "File name", "reload check.srt");
    await press(page, "Write SRT file");
    await until("the SRT", () => fs.existsSync(srt));
    await until("the waveform and the outputs saved", () => savedProject().wave && savedProject().wave.path === before.loaded &&
      savedProject().outputs.some((o) => o.path === srt));
    assert.deepEqual(savedProject().wave, { path: before.loaded, sampleRate: 16000, origin: before.origin, title,
      source: { kind: "clip", name: title, path: await button.locator("xpath=ancestor::tr").locator(".detail").textContent() } });

    await page.goto(base + "/open");
    await page.waitForFunction(() => document.getElementById("info-port").textContent === String(location.port));
    await waveLoaded(page, before.loaded);
    assert.deepEqual(await shownWave(page), before, "the same audio at the same place on the timeline");
    assert.equal(await output(page, "SRT file"), srt);
    assert.equal(await output(page, "Decoded samples of " + title), before.loaded);
    assert.equal(await page.isHidden("#outputs-empty"), true);
    // Playback and the regions work as after a decode.
    await page.click("button[data-view=captions]");
    assert.equal(await page.evaluate(() => document.getElementById("wave").waveform.captions.length) > 0, true);
    await page.focus("#wave");
    await page.keyboard.press("Home");
    await page.keyboard.press("Space");
    await until("playing", async () => (await page.getAttribute("#wave", "data-playing")) === "true", 3000);
    await page.keyboard.press("Space");
    await until("paused", async () => (await page.getAttribute("#wave", "data-playing")) === "false", 3000);
    assert.deepEqual(await noticeTexts(page, "error"), []);
  });

  await t.test("a decode running across a reload gets its row back, ends and shows its waveform", async () => {
    closeGate();
    await page.click("button[data-view=timeline]");
    await press(page, "Render timeline audio");
    const label = "Decode the rendered timeline audio";
    await until("the decode running", async () => (await rowState(page, label)) === "running", 20000);
    const wav = await output(page, "Rendered timeline audio");
    await until("the running decode saved", () => savedProject().decodes.length === 1);
    const { taskId } = savedProject().decodes[0];
    await page.context().close();

    page = await openPanel();
    await until("its row back", async () => (await rowState(page, label)) === "running");
    assert.equal(await output(page, "Rendered timeline audio"), wav);
    await openGate();
    const samples = path.join(workDir, "tmp", "decode-" + taskId + ".raw");
    await until("the decode done", async () => (await rowState(page, label)) === "done", 20000);
    await waveLoaded(page, samples);
    assert.equal((await shownWave(page)).label, "Waveform of the timeline audio");
    assert.ok(fs.statSync(samples).size > 0);
    await until("nothing running saved", () => savedProject().decodes.length === 0 && savedProject().wave.path === samples);
  });

  await t.test("a decode that ended while no page was open is used as if it had just ended", async () => {
    closeGate();
    await page.click("button[data-view=timeline]");
    await press(page, "Read current timeline");
    await page.waitForSelector("#clips tbody button");
    const button = page.locator("#clips tbody button").nth(0);
    const label = await button.getAttribute("aria-label");
    await button.click();
    await until("the decode running", async () => (await rowState(page, label)) === "running", 20000);
    await until("the running decode saved", () => savedProject().decodes.length === 1);
    const { taskId } = savedProject().decodes[0];
    await page.context().close();
    await openGate();
    await until("the decode ended in the helper", async () => (await helperRpc("task.get", { taskId })).result.state === "done", 20000);

    page = await openPanel();
    await until("its row, done", async () => (await rowState(page, label)) === "done");
    // A clip's decode does not replace the waveform shown: its row offers it.
    await taskRow(page, label).locator("button", { hasText: "Show waveform" }).click();
    const samples = path.join(workDir, "tmp", "decode-" + taskId + ".raw");
    await waveLoaded(page, samples);
    await until("nothing running saved", () => savedProject().decodes.length === 0 && savedProject().wave.path === samples);
  });

  await t.test("decoded audio the helper removed is told in a sentence, and a forgotten task is dropped", async () => {
    const shown = savedProject().wave.path;
    await page.context().close();
    fs.rmSync(shown);
    const file = path.join(captionsDir, JSON.parse(fs.readFileSync(path.join(captionsDir, "last-opened.json"), "utf8")).file);
    const doc = JSON.parse(fs.readFileSync(file, "utf8"));
    doc.decodes = [{ taskId: "0123456789abcdef01234567", label: "Decode a forgotten clip", sampleRate: 16000, title: "a forgotten clip",
      origin: 0, source: { kind: "clip", name: "a forgotten clip" }, startedAt: new Date().toISOString() }];
    fs.writeFileSync(file, JSON.stringify(doc));

    page = await openPanel();
    const title = doc.wave.title;
    await until("the message", async () => (await noticeTexts(page, "error")).length === 1);
    assert.equal((await noticeTexts(page, "error"))[0], "The decoded audio of " + title +
      " is gone (the helper removes decoded files after a day): decode " + doc.wave.source.name +
      " again on the Timeline view.Dismiss");
    assert.equal(await page.isHidden("#wave"), true);
    assert.equal(await page.locator("#outputs code[data-path='" + shown + "']").count(), 0, "its samples are no longer listed");
    assert.equal(await output(page, "SRT file"), srt, "the other outputs are");
    assert.equal(await page.locator("#task-rows li").count(), 0, "the task the helper no longer knows has no row");
    await until("the file no longer names them", () => savedProject().wave === null && savedProject().decodes.length === 0);
  });
  await page.context().close();
});

test("long work has its own row, and messages say what to do", async (t) => {
  const page = await openPanel();
  const calls = countCalls(page);
  await until("Resolve connected", async () => (await page.textContent("#resolve-badge")) === "Resolve: connected", 20000);

  await t.test("a render is a row with its time and a Cancel that stops the wait", async () => {
    let release;
    const held = new Promise((r) => { release = r; });
    const hold = async (route) => {
      if ((route.request().postData() || "").includes('"resolve.clipTimeline"')) {
        await held;
        return route.continue().catch(() => {});
      }
      return route.continue();
    };
    await page.route("**/rpc", hold);
    expectedConsole = /Failed to load resource/;
    await press(page, "Render timeline audio");
    const label = "Render the timeline audio in Resolve";
    await until("running", async () => (await rowState(page, label)) === "running");
    await until("a second passes", async () => (await taskRow(page, label).locator(".elapsed").textContent()) === "0:01", 5000);
    assert.match(await taskRow(page, label).locator(".task-detail").textContent(), /Resolve is rendering/);
    await press(page, "Cancel " + label);
    await until("cancelled", async () => (await rowState(page, label)) === "cancelled");
    assert.match(await taskRow(page, label).locator(".task-detail").textContent(), /Resolve may still finish the render/);
    assert.match((await noticeTexts(page, "ok")).join(" "), /The panel stopped waiting for the render/);
    release();
    await page.unroute("**/rpc", hold);
    expectedConsole = null;
  });

  await t.test("a decode shows how far it is and the time left", async () => {
    await press(page, "Read current timeline");
    await page.waitForSelector("#clips tbody button");
    fs.writeFileSync(halfway, "");
    closeGate();
    const button = page.locator("#clips tbody button").first();
    const label = await button.getAttribute("aria-label");
    await button.click();
    const detail = taskRow(page, label).locator(".task-detail");
    await until("a share done", async () => /\d+% · about \d+:\d\d left/.test(await detail.textContent()), 10000);
    fs.rmSync(halfway);
    await openGate();
    await until("done", async () => (await rowState(page, label)) === "done", 20000);
    assert.doesNotMatch(await detail.textContent(), /%|left/);
  });

  await t.test("codes become sentences with a next step, beside their controls; a new error takes the old successes away", async () => {
    await page.click("button[data-view=settings]");
    await page.click("#settings-save");
    await until("saved", async () => (await noticeTexts(page, "ok")).some((s) => s === "Settings saved.Dismiss"));
    await page.click("button[data-view=timeline]");
    controlPeer({ clipTimeline: { mode: "error", error: "render_failed" } }, { renderStatus: "Failed" });
    await press(page, "Render timeline audio");
    await until("the render error", async () => (await page.locator("#view-timeline li.notice.error").count()) === 1, 20000);
    assert.match(await page.locator("#view-timeline li.notice.error").textContent(),
      /^Resolve's render of the timeline audio failed: look at the render queue on Resolve's Deliver page/);
    assert.deepEqual(await noticeTexts(page, "ok"), [], "the settings' success is gone");
    controlPeer({ context: { mode: "error", error: "no_timeline" } }, { timeline: false });
    await press(page, "Read current timeline");
    await until("the timeline error", async () => (await noticeTexts(page, "error")).some((s) => s.startsWith("No timeline is open in Resolve: open a timeline")), 20000);
    fs.writeFileSync(peerControl, "{}");
    await press(page, "Read current timeline");
    await until("the error replaced", async () => !(await noticeTexts(page, "error")).some((s) => s.startsWith("No timeline")), 20000);
  });

  await t.test("slow Resolve calls leave the helper connected and one resolve.ping under way", async () => {
    // Every Resolve call takes 1.5 s and the helper answers them one at a
    // time; the user keeps clicking meanwhile.
    controlPeer({ "*": { delayMs: 1500 } }, {});
    const pings = { open: new Set(), most: 0 };
    const isPing = (r) => r.url().endsWith("/rpc") && (r.postData() || "").includes('"resolve.ping"');
    page.on("request", (r) => { if (isPing(r)) { pings.open.add(r); pings.most = Math.max(pings.most, pings.open.size); } });
    const done = (r) => { pings.open.delete(r); };
    page.on("requestfinished", done);
    page.on("requestfailed", done);
    await page.evaluate(() => {
      window.badgeTexts = [];
      new MutationObserver(() => window.badgeTexts.push(document.getElementById("helper-badge").textContent))
        .observe(document.getElementById("helper-badge"), { childList: true, characterData: true, subtree: true });
    });
    const before = calls["resolve.ping"] || 0;
    const until12 = Date.now() + 12000;
    while (Date.now() < until12) {
      await page.click("#timeline-read");
      await page.click("button[data-view=status]");
      await page.click("#resolve-check");
      await page.click("button[data-view=timeline]");
      await new Promise((r) => setTimeout(r, 400));
    }
    fs.writeFileSync(peerControl, "{}");
    assert.ok((calls["resolve.ping"] || 0) - before >= 2, "pings went on");
    assert.equal(pings.most, 1, "never two resolve.ping at once");
    assert.deepEqual((await page.evaluate(() => window.badgeTexts)).filter((s) => s !== "Helper: connected"), []);
    assert.equal(await page.isHidden("#connection"), true);
  });
  if (simPeer === false) fs.writeFileSync(peerControl, "{}");
  await page.context().close();
});

test("the page proves whom it talks to before sending its token, and stops for another program on the port", async (t) => {
  const page = await newPage();
  const sent = [];
  page.on("request", (r) => sent.push({ url: r.url(), token: r.headers()["x-brimvale-token"] || null }));
  await page.goto(base + "/open");
  await page.waitForFunction(() => document.getElementById("info-port").textContent === String(location.port));
  await page.click("button[data-view=captions]");
  await until("captions", async () => (await rowTexts(page)).length > 0);

  await t.test("on load, the token goes out only after the helper proved it holds it", () => {
    const first = sent.findIndex((r) => r.token);
    const proof = sent.findIndex((r) => /\/ping\?nonce=[0-9a-f]{32}$/.test(r.url));
    assert.ok(proof >= 0 && first > proof, JSON.stringify(sent.slice(0, 4)));
  });

  // The helper ends; another program of the same account takes its port
  // and answers /ping as the helper would, without a proof.
  const seen = [];
  let squatter;
  await t.test("a program on the helper's port gets no token and no call", async () => {
    expectedConsole = /Failed to load resource/;
    await stopChild(helper);
    squatter = http.createServer((req, res) => {
      let body = "";
      req.on("data", (d) => { body += d; });
      req.on("end", () => {
        seen.push({ method: req.method, url: req.url, token: req.headers["x-brimvale-token"] || null, body, at: Date.now() });
        if (req.url.startsWith("/ping")) {
          res.writeHead(200, { "content-type": "application/json" });
          return res.end(JSON.stringify({ app: "brimvale-resolve-helper", proof: "0".repeat(64) }));
        }
        if (req.method === "POST") {
          res.writeHead(200, { "content-type": "application/json" });
          return res.end(JSON.stringify({ ok: true, result: {} }));
        }
        res.writeHead(200, { "content-type": "text/html" });
        res.end("<!doctype html><title>not the helper</title><p>another program");
      });
    });
    await until("the port taken", () => new Promise((resolve) => {
      squatter.once("error", () => resolve(false));
      squatter.listen(port, "127.0.0.1", () => resolve(true));
    }));
    await until("the warning", async () => /Another program answered on the helper's port/.test(await page.textContent("#connection")), 8000);
    const warnedAt = Date.now();
    // The user goes on working: nothing reaches the other program.
    await typeInto(page, "Text of caption 1", "Typed after the helper ended");
    await page.click("button[data-view=timeline]");
    await page.click("#timeline-read");
    await page.click("#timeline-render");
    await new Promise((r) => setTimeout(r, 5000));
    assert.ok(seen.some((r) => /^\/ping\?nonce=[0-9a-f]{32}$/.test(r.url)), JSON.stringify(seen));
    assert.deepEqual(seen.filter((r) => r.token || r.method !== "GET" || !r.url.startsWith("/ping")), []);
    assert.deepEqual(seen.filter((r) => r.at >= warnedAt), [], "the page stopped calling after the failed proof");
    assert.equal(await page.textContent("#helper-badge"), "Helper: not proven");
    await page.screenshot({ path: path.join(artifacts, "impostor.png"), fullPage: true });
  });

  await t.test("a reload into the other program's page finds nothing in the origin's storage", async () => {
    await page.reload();
    assert.equal(await page.title(), "not the helper");
    assert.deepEqual(await page.evaluate(() => [sessionStorage.length, localStorage.length]), [0, 0]);
  });
  await page.context().close();
  await new Promise((r) => squatter.close(r));
  expectedConsole = null;
});
