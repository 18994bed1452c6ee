// What a browser test of the panel needs around it: a scratch home, the real
// helper on a free port, a Resolve peer (the simulator, or the command in
// BRIMVALE_PANEL_PEER with the words {home}, {profiles}, {bridge}, {media}
// and {log} replaced), headless Chromium, and the ways a user moves through
// the page.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

export const systemPath = "/usr/local/bin:/usr/bin:/bin";

export function whichOnSystem(name) {
  return execFileSync("sh", ["-c", "command -v " + name], { env: { PATH: systemPath } }).toString().trim();
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

export async function until(what, check, ms = 10000) {
  const deadline = Date.now() + ms;
  for (;;) {
    try { const v = await check(); if (v) return v; } catch { /* not yet */ }
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export function stopChild(child, signal = "SIGTERM") {
  return new Promise((resolve) => {
    if (!child || child.exitCode !== null || child.signalCode !== null) return resolve();
    child.once("exit", () => resolve());
    child.kill(signal);
  });
}

// The helper, its peer and a browser (unless browser is false) over one
// scratch home. peerArgs are added to the peer's command line (both peers
// take --media-seconds and --control).
export async function startWorld({ buildDir, sourceDir, peerArgs = [], browser = true }) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "panel-home-"));
  const world = {
    home, profiles: path.join(home, "profiles"), media: path.join(home, "media"), log: path.join(home, "peer.log"),
    workDir: path.join(home, ".local/share/Brimvale/Resolve"), consoleErrors: [], lua: !!process.env.BRIMVALE_PANEL_PEER,
  };
  fs.mkdirSync(world.profiles, { recursive: true });
  world.port = await freePort();
  world.base = "http://127.0.0.1:" + world.port;

  const defaultPeer = "python3 " + path.join(sourceDir, "tools/sim_resolve.py") +
    " --profiles {profiles} --bridge-dir {bridge} --media-dir {media} --log {log}";
  const words = { "{home}": home, "{profiles}": world.profiles, "{bridge}": path.join(world.workDir, "bridge"),
    "{media}": world.media, "{log}": world.log };
  const argv = [...(process.env.BRIMVALE_PANEL_PEER || defaultPeer).split(" ").filter(Boolean), ...peerArgs]
    .map((w) => words[w] || w);
  world.peer = spawn(argv[0], argv.slice(1), {
    env: { ...process.env, HOME: home, BRIMVALE_FUSION_PROFILES: world.profiles,
      BRIMVALE_PANEL_PEER_MEDIA: world.media, BRIMVALE_PANEL_PEER_LOG: world.log },
    stdio: ["ignore", "inherit", "inherit"],
  });

  world.helper = spawn(path.join(buildDir, "brimvale-resolve-helper"), ["--no-browser"], {
    env: { HOME: home, PATH: systemPath, LANG: "en_GB.UTF-8",
      BRIMVALE_HELPER_PORT: String(world.port), BRIMVALE_FUSION_PROFILES: world.profiles },
    stdio: ["ignore", "inherit", "inherit"],
  });
  const ping = () => new Promise((resolve) => {
    const req = http.get({ host: "127.0.0.1", port: world.port, path: "/ping", headers: { host: "127.0.0.1:" + world.port } },
      (res) => { res.resume(); res.on("end", () => resolve(res.statusCode === 200)); });
    req.on("error", () => resolve(false));
  });
  await until("the helper to answer /ping", ping);

  if (browser) world.browser = await chromium.launch({
    executablePath: whichOnSystem("chromium"),
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });

  // A page of the panel, opened through /open, with console errors kept.
  world.open = async () => {
    const context = await world.browser.newContext({ viewport: { width: 1100, height: 900 } });
    const page = await context.newPage();
    page.on("console", (m) => { if (m.type() === "error") world.consoleErrors.push(m.text()); });
    page.on("pageerror", (e) => world.consoleErrors.push("pageerror: " + e.message));
    await page.addInitScript(() => {
      document.addEventListener("securitypolicyviolation", (e) => {
        console.error("csp violation: " + e.violatedDirective + " " + e.blockedURI);
      });
    });
    await page.goto(world.base + "/open");
    await page.waitForFunction(() => document.getElementById("info-port").textContent === String(location.port));
    return page;
  };

  world.stop = async () => {
    if (world.browser) await world.browser.close();
    await stopChild(world.peer);
    await stopChild(world.helper);
    fs.rmSync(home, { recursive: true, force: true });
  };
  return world;
}

// The accessible name as the panel gives it: aria-label, else the label of
// a field, else the text.
export function nameOfActive() {
  const e = document.activeElement;
  if (!e) return "";
  const text = e.getAttribute("aria-label") || (e.labels && e.labels[0] && e.labels[0].textContent) || e.textContent || "";
  return text.replace(/\s+/g, " ").trim();
}

// Moves the keyboard focus with Tab alone until it reaches the named control.
export async function tabTo(page, name) {
  for (let i = 0; i < 160; i++) {
    await page.keyboard.press("Tab");
    if ((await page.evaluate(nameOfActive)) === name) return;
  }
  throw new Error("Tab never reached " + JSON.stringify(name));
}

export async function press(page, name, key = "Enter") {
  await tabTo(page, name);
  await page.keyboard.press(key);
}

export async function typeInto(page, name, text) {
  await tabTo(page, name);
  await page.keyboard.press("Control+A");
  await page.keyboard.type(text);
}

export const taskRow = (page, label) => page.locator("#task-rows li", { has: page.locator(".task-name", { hasText: label }) });
export const rowState = (page, label) => taskRow(page, label).locator(".state").textContent({ timeout: 1000 });
// Messages of a kind, wherever they show: beside their controls or under
// the header.
export const noticeTexts = (page, kind) => page.locator("li.notice." + kind).allTextContents();
