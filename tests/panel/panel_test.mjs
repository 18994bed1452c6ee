// The bundled panel in a real browser (headless Chromium driven by
// Playwright), against the real helper and a Resolve peer: the simulated
// Resolve by default, or the command in BRIMVALE_PANEL_PEER.
//
// Environment:
//   BRIMVALE_BUILD_DIR   the helper binary and panel/
//   BRIMVALE_SOURCE_DIR  for tools/sim_resolve.py
//   PANEL_ARTIFACTS      where the screenshots go (default tests/panel/artifacts)
//   BRIMVALE_PANEL_PEER  the peer's command line, split at spaces; the words
//                        {home}, {profiles}, {bridge}, {media} and {log} are
//                        replaced by the scratch home, its Fusion profile
//                        root, the helper's bridge folder, a folder for the
//                        peer's media files and the peer's request log. The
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
    " --profiles {profiles} --bridge-dir {bridge} --media-dir {media} --log {log}";
  const words = { "{home}": home, "{profiles}": profiles, "{bridge}": path.join(workDir, "bridge"),
    "{media}": path.join(home, "media"), "{log}": peerLog };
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
const noticeTexts = (page, kind) => page.locator("#notices li." + kind).allTextContents();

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
    await until("the import message", async () => (await noticeTexts(page, "ok")).some((s) => s.includes("Resolve imported episode 1.srt")));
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
    await until("only the render decode left", async () => (await page.locator("#task-rows li").count()) === 1);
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

  await t.test("settings survive a reload", async () => {
    await page.click("button[data-view=settings]");
    await page.fill("#set-language", "pt-BR");
    await page.fill("#set-line", "42");
    await page.check("#set-burnin");
    await page.click("#settings-save");
    await until("the saved settings", async () => (await page.textContent("#settings-stored")).includes("pt-BR"));
    await page.reload();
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
    await until("the restart banner", async () => !(await page.isHidden("#connection-reconnect")), 8000);
    const bannerText = await page.textContent("#connection");
    assert.match(bannerText, /restarted/);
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
