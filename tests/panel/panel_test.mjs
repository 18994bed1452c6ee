// The bundled panel in a real browser (headless Chromium driven by
// Playwright), against the real helper and the simulated Resolve.
//
// Environment: BRIMVALE_BUILD_DIR (the helper binary and panel/),
// BRIMVALE_SOURCE_DIR (for tools/sim_resolve.py), PANEL_ARTIFACTS (where
// the screenshots go; defaults to tests/panel/artifacts).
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
const simDir = path.join(home, "sim");

let helper, sim, browser, other, port, base;
const consoleErrors = [];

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

function startSim() {
  const child = spawn("python3", [path.join(sourceDir, "tools/sim_resolve.py"),
    "--profiles", profiles, "--bridge-dir", path.join(home, ".local/share/Brimvale/Resolve/bridge"),
    "--media-dir", simDir, "--log", path.join(home, "sim.log")],
    { stdio: ["ignore", "inherit", "inherit"] });
  return child;
}

function stopChild(child) {
  return new Promise((resolve) => {
    if (!child || child.exitCode !== null || child.signalCode !== null) return resolve();
    child.once("exit", () => resolve());
    child.kill("SIGTERM");
  });
}

function chromiumPath() {
  for (const name of ["chromium", "chromium-browser"]) {
    try { return execFileSync("sh", ["-c", "command -v " + name]).toString().trim(); } catch { /* next */ }
  }
  throw new Error("chromium not found on PATH");
}

async function newPage() {
  const context = await browser.newContext({ viewport: { width: 1000, height: 720 } });
  const page = await context.newPage();
  page.on("console", (m) => { if (m.type() === "error") consoleErrors.push(m.text()); });
  page.on("pageerror", (e) => consoleErrors.push("pageerror: " + e.message));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      console.error("csp violation: " + e.violatedDirective + " " + e.blockedURI);
    });
  });
  return page;
}

before(async () => {
  fs.mkdirSync(standins, { recursive: true });
  fs.mkdirSync(profiles, { recursive: true });
  // The desktop opener records what it was asked to open instead of
  // starting a file manager.
  fs.writeFileSync(path.join(standins, "xdg-open"),
    "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + path.join(home, "xdg-open.log") + "\"\n", { mode: 0o755 });
  port = await freePort();
  base = "http://127.0.0.1:" + port;
  sim = startSim();
  helper = spawn(path.join(buildDir, "brimvale-resolve-helper"), ["--no-browser"], {
    env: {
      HOME: home, PATH: standins + ":/usr/local/bin:/usr/bin:/bin", LANG: "en_GB.UTF-8",
      BRIMVALE_HELPER_PORT: String(port), BRIMVALE_FUSION_PROFILES: profiles,
    },
    stdio: ["ignore", "inherit", "inherit"],
  });
  await until("the helper to answer /ping", ping);
  browser = await chromium.launch({
    executablePath: chromiumPath(),
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
});

after(async () => {
  if (consoleErrors.length) console.log("browser console errors:\n" + consoleErrors.join("\n"));
  if (browser) await browser.close();
  if (other) other.close();
  await stopChild(sim);
  await stopChild(helper);
  fs.rmSync(home, { recursive: true, force: true });
});

test("the panel works end to end", async (t) => {
  const page = await newPage();
  await page.goto(base + "/open");
  await page.waitForFunction(() => document.getElementById("info-port").textContent !== "…");

  await t.test("the token leaves the address bar", async () => {
    assert.equal(page.url(), base + "/");
    assert.ok(!page.url().includes("token"));
  });

  await t.test("the helper view shows the real port and version", async () => {
    assert.equal(await page.textContent("#info-port"), String(port));
    assert.equal(await page.textContent("#info-version"), "1.0.7");
    assert.equal(await page.textContent("#info-locale"), "en-GB");
    await page.screenshot({ path: path.join(artifacts, "helper.png") });
  });

  await t.test("a caption file written from the page lands on disk", async () => {
    await page.click("button[data-view=captions]");
    await page.fill("#cap-name", "episode1.srt");
    await page.fill("#cap-text", "First line\nSecond line");
    await page.check("#cap-bom");
    await page.click("#cap-write");
    const written = await until("the caption path", async () => {
      const t = await page.textContent("#cap-path");
      return t.startsWith("/") ? t : null;
    });
    const expected = "\uFEFF1\n00:00:00,000 --> 00:00:02,000\nFirst line\n\n2\n00:00:02,000 --> 00:00:04,000\nSecond line\n";
    assert.equal(fs.readFileSync(written, "utf8"), expected);
    assert.ok(written.startsWith(path.join(home, ".local/share/Brimvale/Resolve/captions")), written);
    await page.click("#cap-reveal");
    await until("the file manager call", () => fs.existsSync(path.join(home, "xdg-open.log")));
    await page.screenshot({ path: path.join(artifacts, "captions.png") });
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

  await t.test("Resolve shows connected", async () => {
    await page.click("button[data-view=resolve]");
    await until("connected", async () => (await page.textContent("#resolve-status")) === "connected", 15000);
    await page.screenshot({ path: path.join(artifacts, "resolve-connected.png") });
  });

  await t.test("a decode task of a timeline item runs to done", async () => {
    await page.click("button[data-view=audio]");
    await page.click("#audio-load");
    await page.waitForSelector("#audio-items button.decode");
    await page.click("#audio-items button.decode >> nth=0");
    await until("the task to finish", async () => (await page.textContent("#task-state")) === "done", 20000);
    assert.match(await page.textContent("#task-detail"), /decode-[0-9a-f]{24}\.raw/);
    await page.screenshot({ path: path.join(artifacts, "audio.png") });
  });

  await t.test("Resolve shows offline once it stops", async () => {
    await stopChild(sim);
    await page.click("button[data-view=resolve]");
    await until("offline", async () => (await page.textContent("#resolve-status")).startsWith("bridge_offline"), 20000);
    await page.screenshot({ path: path.join(artifacts, "resolve-offline.png") });
  });

  await t.test("no console errors and no policy violations", () => {
    assert.deepEqual(consoleErrors, []);
  });
  await page.context().close();
});

test("a page without its token says how to reconnect", async () => {
  const page = await newPage();
  await page.goto(base + "/");
  await page.waitForSelector("#token-lost:not([hidden])");
  assert.equal(await page.getAttribute("#token-lost a", "href"), "/open");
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
