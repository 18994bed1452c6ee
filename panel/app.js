// The panel's views: helper facts, Resolve status, settings, captions and
// audio decoding.
(() => {
"use strict";

const { rpc, RpcError } = window.helper;
const $ = (id) => document.getElementById(id);

function showMessage(text, isError) {
  const box = $("message");
  box.textContent = text;
  box.className = isError ? "banner error" : "banner";
  box.hidden = false;
}

function report(error) {
  const text = error instanceof RpcError ? error.message : String(error);
  if (error.code !== "helper_token") showMessage(text, true);
}

window.helper.listeners.tokenLost.push(() => { $("token-lost").hidden = false; });

// ---- views
function showView(name) {
  document.querySelectorAll("#tabs button").forEach((b) => b.classList.toggle("active", b.dataset.view === name));
  document.querySelectorAll(".view").forEach((v) => { v.hidden = v.id !== "view-" + name; });
}
document.querySelectorAll("#tabs button").forEach((b) => b.addEventListener("click", () => showView(b.dataset.view)));

// ---- helper
async function loadInfo() {
  try {
    const info = await rpc("host.info");
    $("info-version").textContent = info.appVersion;
    $("info-port").textContent = String(info.port);
    $("info-work").textContent = info.workDir;
    $("info-exports").textContent = info.exportsDir;
    $("info-ffmpeg").textContent = info.ffmpeg ? "found" : "not found";
    $("info-curl").textContent = info.curl ? "found" : "not found";
    $("info-locale").textContent = info.locale || "(not set)";
  } catch (e) { report(e); }
}
$("info-refresh").addEventListener("click", loadInfo);

// ---- Resolve
async function pingResolve() {
  const badge = $("resolve-badge");
  try {
    await rpc("resolve.ping", {});
    badge.className = "badge connected";
    badge.textContent = "Resolve: connected";
    $("resolve-status").textContent = "connected";
  } catch (e) {
    const code = e.code || "network_down";
    badge.className = "badge offline";
    badge.textContent = "Resolve: offline";
    $("resolve-status").textContent = code + " (" + window.helper.describeError(code) + ")";
  }
}
$("resolve-check").addEventListener("click", pingResolve);

// ---- settings
async function loadSettings() {
  try {
    const stored = await rpc("config.get");
    const s = stored && typeof stored === "object" && !Array.isArray(stored) ? stored : {};
    $("set-language").value = s.captionLanguage || "";
    $("set-line").value = s.maxLineLength === undefined ? "" : s.maxLineLength;
    $("set-burnin").checked = s.burnIn === true;
    $("settings-stored").textContent = JSON.stringify(stored);
  } catch (e) { report(e); }
}
$("settings-form").addEventListener("submit", async (ev) => {
  ev.preventDefault();
  const patch = {
    captionLanguage: $("set-language").value,
    burnIn: $("set-burnin").checked,
  };
  if ($("set-line").value !== "") patch.maxLineLength = Number($("set-line").value);
  try {
    const merged = await rpc("config.set", { patch });
    $("settings-stored").textContent = JSON.stringify(merged);
    showMessage("Settings saved.", false);
  } catch (e) { report(e); }
});

// ---- captions
function srtTime(seconds) {
  const ms = Math.round(seconds * 1000);
  const pad = (n, w) => String(n).padStart(w, "0");
  return pad(Math.floor(ms / 3600000), 2) + ":" + pad(Math.floor(ms / 60000) % 60, 2) + ":" +
    pad(Math.floor(ms / 1000) % 60, 2) + "," + pad(ms % 1000, 3);
}
function makeSrt(text, secondsEach) {
  const lines = text.split("\n").map((l) => l.trim()).filter((l) => l !== "");
  return lines.map((line, i) =>
    (i + 1) + "\n" + srtTime(i * secondsEach) + " --> " + srtTime((i + 1) * secondsEach) + "\n" + line + "\n"
  ).join("\n");
}
let lastCaptionPath = null;
$("captions-form").addEventListener("submit", async (ev) => {
  ev.preventDefault();
  const seconds = Number($("cap-seconds").value) > 0 ? Number($("cap-seconds").value) : 2;
  try {
    const result = await rpc("file.writeText", {
      name: $("cap-name").value,
      text: makeSrt($("cap-text").value, seconds),
      bom: $("cap-bom").checked,
    });
    lastCaptionPath = result.path;
    $("cap-path").textContent = result.path;
    $("cap-reveal").disabled = false;
  } catch (e) { report(e); }
});
$("cap-reveal").addEventListener("click", async () => {
  if (!lastCaptionPath) return;
  try {
    const r = await rpc("shell.reveal", { path: lastCaptionPath });
    if (!r.ok) showMessage("The file manager could not be opened.", true);
  } catch (e) { report(e); }
});

// ---- audio: a job lease is held while any decode runs
const job = { lease: null, timer: null, running: 0 };
async function jobStart() {
  job.running += 1;
  if (job.lease) return;
  const r = await rpc("job.begin");
  job.lease = r.lease;
  job.timer = setInterval(async () => {
    try { await rpc("job.renew", { lease: job.lease }); } catch (e) {
      if (e.code === "job_lease_missing") { job.lease = (await rpc("job.begin")).lease; } else { report(e); }
    }
  }, 60000);
}
async function jobStop() {
  job.running = Math.max(0, job.running - 1);
  if (job.running > 0 || !job.lease) return;
  clearInterval(job.timer);
  const lease = job.lease;
  job.lease = null;
  try { await rpc("job.end", { lease }); } catch (e) { report(e); }
}

function timelineItems(context) {
  const out = [];
  const tracks = context && context.timeline && context.timeline.tracks;
  for (const kind of ["video", "audio"]) {
    const list = tracks && Array.isArray(tracks[kind]) ? tracks[kind] : [];
    for (const track of list) {
      for (const item of Array.isArray(track.items) ? track.items : []) {
        if (typeof item.filePath === "string") out.push({ kind, name: item.name || item.filePath, path: item.filePath });
      }
    }
  }
  return out;
}

$("audio-load").addEventListener("click", async () => {
  try {
    const context = await rpc("resolve.context", {});
    const items = timelineItems(context);
    const name = context && context.timeline && context.timeline.name;
    $("audio-timeline").textContent = (name ? "Timeline " + name : "Current timeline") + ": " + items.length + " media item(s).";
    const list = $("audio-items");
    list.replaceChildren();
    for (const item of items) {
      const li = document.createElement("li");
      const button = document.createElement("button");
      button.type = "button";
      button.textContent = "Decode";
      button.className = "decode";
      button.addEventListener("click", () => decode(item.path));
      li.append(button, " " + item.kind + ": ", Object.assign(document.createElement("code"), { textContent: item.path }));
      list.append(li);
    }
  } catch (e) { report(e); }
});

let currentTask = null;
async function decode(path) {
  try {
    await jobStart();
    const { taskId } = await rpc("ffmpeg.decode", { path, sampleRate: 16000 });
    currentTask = taskId;
    $("audio-task").hidden = false;
    $("task-id").textContent = taskId;
    $("task-state").textContent = "running";
    $("task-detail").textContent = "";
    await pollTask(taskId);
  } catch (e) {
    report(e);
  } finally {
    await jobStop();
  }
}

async function pollTask(taskId) {
  for (;;) {
    const snap = await rpc("task.get", { taskId });
    $("task-state").textContent = snap.state;
    if (snap.state === "done") {
      $("task-detail").textContent = "samples in " + snap.result.path;
    } else if (snap.state === "error") {
      $("task-detail").textContent = snap.error + " (" + window.helper.describeError(snap.error) + ")";
    }
    if (snap.state !== "running") {
      await rpc("task.forget", { taskId });
      return;
    }
    await new Promise((r) => setTimeout(r, 250));
  }
}
$("task-cancel").addEventListener("click", async () => {
  if (!currentTask) return;
  try { await rpc("task.cancel", { taskId: currentTask }); } catch (e) { report(e); }
});

// ---- start
if (!window.helper.takeTokenFromUrl()) {
  $("token-lost").hidden = false;
} else {
  loadInfo();
  loadSettings();
  pingResolve();
  setInterval(pingResolve, 4000);
}
})();
