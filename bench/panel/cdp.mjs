// Headless Chromium driven through the DevTools protocol alone, with no
// more domains enabled than asked for. (Playwright enables the network
// domain, which keeps response bodies in the renderer for the inspector and
// so inflates its memory by what the page reads; the memory figures are
// taken without it.) Needs node --experimental-websocket.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { until } from "../../tests/panel/support.mjs";

export async function launch(executable, profileDir) {
  // Run as root (as in a container), Chromium starts only without its sandbox.
  const sandbox = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
  const child = spawn(executable, [...sandbox, "--headless=new", "--remote-debugging-port=0", "--user-data-dir=" + profileDir,
    "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update",
    "--disable-sync", "--autoplay-policy=no-user-gesture-required", "--window-size=1100,900", "about:blank"], { stdio: "ignore" });
  const portFile = path.join(profileDir, "DevToolsActivePort");
  const [port, wsPath] = (await until("DevTools", () => fs.existsSync(portFile) &&
    fs.readFileSync(portFile, "utf8").trim().split("\n").length === 2 && fs.readFileSync(portFile, "utf8").trim().split("\n"), 20000));
  const ws = new WebSocket("ws://127.0.0.1:" + port + wsPath);
  await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
  let nextId = 1;
  const waiting = new Map();
  ws.onmessage = (m) => {
    const msg = JSON.parse(m.data);
    const w = msg.id && waiting.get(msg.id);
    if (!w) return;
    waiting.delete(msg.id);
    if (msg.error) w.reject(new Error(msg.error.message)); else w.resolve(msg.result);
  };
  const send = (method, params = {}, sessionId) => new Promise((resolve, reject) => {
    const id = nextId++;
    waiting.set(id, { resolve, reject });
    ws.send(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }));
  });

  // A page at url: evaluate(expression) runs in it and gives the value.
  const open = async (url) => {
    const { targetId } = await send("Target.createTarget", { url: "about:blank" });
    const { sessionId } = await send("Target.attachToTarget", { targetId, flatten: true });
    const page = {
      send: (method, params) => send(method, params, sessionId),
      evaluate: async (expression) => {
        const r = await send("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true }, sessionId);
        if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception ? r.exceptionDetails.exception.description : r.exceptionDetails.text);
        return r.result.value;
      },
    };
    await page.send("Page.navigate", { url });
    return page;
  };

  // The resident memory of all renderers together, in bytes (the page's
  // is the one that changes).
  const rendererRss = async () => {
    const { processInfo } = await send("SystemInfo.getProcessInfo");
    let sum = 0;
    for (const p of processInfo.filter((p) => p.type === "renderer")) {
      try {
        sum += Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync("/proc/" + p.id + "/status", "utf8"))[1]) * 1024;
      } catch { /* gone */ }
    }
    return sum;
  };

  const close = () => new Promise((resolve) => {
    ws.close();
    if (child.exitCode !== null) return resolve();
    child.once("exit", resolve);
    child.kill("SIGTERM");
  });
  return { send, open, rendererRss, close };
}
