// Long work, one row each: the helper's tasks (decodes), with the job lease
// that keeps the helper alive while any of them runs, and long calls the
// page waits for (a render in Resolve).
(() => {
"use strict";

const { rpc } = window.helper;
const $ = (id) => document.getElementById(id);
const POLL_MS = 300;
const RENEW_MS = 60000; // the helper drops a lease after 300 s without renewal

// ---- the job lease: one for all running tasks, taken once even when two
// tasks start at the same moment.
const lease = { holders: 0, pending: null };

async function beginLease() {
  const { lease: id } = await rpc("job.begin");
  const held = { id, timer: null };
  held.timer = setInterval(async () => {
    try {
      await rpc("job.renew", { lease: held.id });
    } catch (e) {
      if (e.code === "job_lease_missing") {
        try { held.id = (await rpc("job.begin")).lease; } catch (e2) { /* told by the connection banner */ }
      }
    }
  }, RENEW_MS);
  return held;
}

async function holdLease() {
  lease.holders += 1;
  if (!lease.pending) lease.pending = beginLease();
  const pending = lease.pending;
  try {
    await pending;
  } catch (e) {
    lease.holders -= 1;
    if (lease.pending === pending) lease.pending = null;
    throw e;
  }
}

async function releaseLease() {
  lease.holders = Math.max(0, lease.holders - 1);
  if (lease.holders > 0 || !lease.pending) return;
  const pending = lease.pending;
  lease.pending = null;
  let held;
  try { held = await pending; } catch (e) { return; }
  clearInterval(held.timer);
  try { await rpc("job.end", { lease: held.id }); } catch (e) { /* the helper is gone, and its leases with it */ }
}

// The helper that held the lease is gone: forget it without asking.
function dropLease() {
  const pending = lease.pending;
  lease.holders = 0;
  lease.pending = null;
  if (pending) pending.then((held) => clearInterval(held.timer), () => {});
}

// ---- task rows
const tasks = new Map(); // taskId -> task
let workDir = null;
let helperLost = false;
let polling = false;
let onChange = () => {}; // the running decodes changed: the page records them
const ENDED = ["done", "error", "cancelled", "lost"];

function elapsed(task) {
  const secs = Math.max(0, Math.floor(((task.endedAt || Date.now()) - task.startedAt) / 1000));
  return Math.floor(secs / 60) + ":" + String(secs % 60).padStart(2, "0");
}

function bytes(n) {
  if (n < 1024) return n + " bytes";
  if (n < 1024 * 1024) return (n / 1024).toFixed(1) + " KB";
  return (n / 1024 / 1024).toFixed(1) + " MB";
}

const STATE_TEXT = { running: "running", done: "done", error: "failed", cancelled: "cancelled", lost: "lost" };

const clock = (secs) => Math.floor(secs / 60) + ":" + String(Math.floor(secs % 60)).padStart(2, "0");

// How far a task is, from its output's size against what it will be (for a
// decode, from the known duration); and the time left at this pace.
function progress(task) {
  if (task.state !== "running" || !(task.expectedBytes > 0) || !(task.size > 0)) return null;
  const share = Math.min(0.99, task.size / task.expectedBytes);
  const spent = (Date.now() - task.startedAt) / 1000;
  const left = spent * (1 - share) / share;
  return Math.floor(share * 100) + "% · about " + clock(left) + " left";
}

function detail(task) {
  if (task.state === "running" && helperLost) return "The helper cannot be reached: this task's state is unknown.";
  if (task.state === "lost") return "The helper stopped while this task ran; its work is gone.";
  if (task.kind === "wait") return task.note || "";
  if (task.state === "error") return window.helper.describe(task.error || "unknown", "task");
  const parts = [];
  if (task.bytesTotal > 0) parts.push(bytes(task.bytesDone) + " of " + bytes(task.bytesTotal));
  else if (task.size !== null) parts.push("output " + bytes(task.size));
  else if (task.state === "running") parts.push("no output yet");
  const far = progress(task);
  if (far) parts.push(far);
  return parts.join(" · ");
}

function button(text, label, onClick) {
  const b = document.createElement("button");
  b.type = "button";
  b.textContent = text;
  b.setAttribute("aria-label", label);
  b.addEventListener("click", onClick);
  return b;
}

function makeRow(task) {
  const li = document.createElement("li");
  li.className = "task";
  li.dataset.taskId = task.id;
  const name = Object.assign(document.createElement("span"), { className: "task-name", textContent: task.label });
  const state = Object.assign(document.createElement("span"), { className: "state" });
  const time = Object.assign(document.createElement("span"), { className: "elapsed" });
  const info = Object.assign(document.createElement("span"), { className: "task-detail" });
  const actions = Object.assign(document.createElement("span"), { className: "task-actions" });
  const cancel = button("Cancel", "Cancel " + task.label, () => cancelTask(task));
  const dismiss = button("Dismiss", "Dismiss " + task.label, () => forgetTask(task));
  dismiss.hidden = true;
  actions.append(cancel, dismiss);
  for (const extra of task.actions || []) actions.append(button(extra.text, extra.label, () => extra.run(task)));
  li.append(name, state, time, info, actions);
  task.el = { li, state, time, info, cancel, dismiss, extras: [...actions.children].slice(2) };
  $("task-rows").prepend(li);
  $("tasks").hidden = false;
}

function render(task) {
  const el = task.el;
  const lost = task.state === "running" && helperLost;
  el.state.textContent = lost ? "helper lost" : STATE_TEXT[task.state] || task.state;
  el.state.className = "state " + (lost ? "lost" : task.state);
  el.time.textContent = elapsed(task);
  el.info.textContent = detail(task);
  const ended = ENDED.includes(task.state);
  const cancelHadFocus = document.activeElement === el.cancel;
  el.cancel.disabled = ended;
  el.dismiss.hidden = !ended;
  if (ended && cancelHadFocus) el.dismiss.focus();
  for (const b of el.extras) b.hidden = task.state !== "done";
}

function outputPath(task) {
  if (task.result && typeof task.result.path === "string") return task.result.path;
  return workDir ? workDir + "/tmp/decode-" + task.id + ".raw" : null;
}

async function readSize(task) {
  const path = outputPath(task);
  if (!path) return;
  try {
    const st = await rpc("file.stat", { path });
    task.size = st.exists ? st.size : task.size;
  } catch (e) { /* the next poll tries again */ }
}

async function pollOnce(task) {
  let snap;
  try { snap = await rpc("task.get", { taskId: task.id }); } catch (e) { return; }
  if (snap.state === "missing") {
    task.state = "lost";
  } else {
    task.state = snap.state;
    task.error = snap.error;
    task.result = snap.result;
    task.bytesDone = snap.bytesDone || 0;
    task.bytesTotal = snap.bytesTotal || 0;
  }
  if (task.state === "running" && task.bytesTotal === 0 && Date.now() - task.sizeReadAt >= 1000) {
    task.sizeReadAt = Date.now();
    await readSize(task);
  }
  if (ENDED.includes(task.state)) await ended(task);
}

async function ended(task) {
  task.endedAt = Date.now();
  if (task.state === "done") await readSize(task);
  render(task);
  if (task.leased) releaseLease();
  if (task.onEnd) task.onEnd(task);
  if (task.kind === "decode") onChange();
}

async function pollLoop() {
  if (polling) return;
  polling = true;
  try {
    for (;;) {
      const running = [...tasks.values()].filter((t) => t.state === "running" && t.kind !== "wait");
      if (running.length === 0) break;
      if (!helperLost) await Promise.all(running.map(pollOnce));
      running.forEach((t) => { if (tasks.has(t.id)) render(t); });
      await new Promise((r) => setTimeout(r, POLL_MS));
    }
  } finally {
    polling = false;
  }
}

// Starts a decode of path and shows it as a row. label names the task
// ("Decode Take 2 (room).wav"); seconds, when known, is how long the audio
// is (for the share done and the time left); start and duration (seconds),
// when given, decode only that part; actions are extra buttons shown once
// it is done; onEnd is called once when it has ended; meta is kept with the
// task for runningDecodes.
async function startDecode({ path, label, sampleRate, seconds, start, duration, actions, onEnd, meta }) {
  await holdLease();
  let taskId;
  try {
    ({ taskId } = await rpc("ffmpeg.decode", { path, sampleRate, start, duration }));
  } catch (e) {
    releaseLease();
    throw e;
  }
  const task = { id: taskId, label, kind: "decode", input: path, sampleRate, state: "running", error: null,
    result: null, bytesDone: 0, bytesTotal: 0, size: null, sizeReadAt: 0, startedAt: Date.now(), endedAt: 0,
    expectedBytes: seconds > 0 ? Math.round(seconds * sampleRate) * 2 : 0, actions, onEnd, meta, leased: true };
  tasks.set(taskId, task);
  makeRow(task);
  render(task);
  onChange();
  pollLoop();
  return task;
}

// The decodes running now, as the page records them to take up again after
// a reload: what resumeDecode needs, with each task's meta.
function runningDecodes() {
  return [...tasks.values()].filter((t) => t.kind === "decode" && t.state === "running").map((t) => ({
    ...(t.meta || {}), taskId: t.id, label: t.label, sampleRate: t.sampleRate, expectedBytes: t.expectedBytes,
    startedAt: new Date(t.startedAt).toISOString(),
  }));
}

// A decode an earlier page started, taken up again: still running, it gets
// its row back and is polled to its end (under a lease of this page);
// ended meanwhile, its row shows how and onEnd is called as if it had just
// ended. One the helper no longer knows answers null and shows nothing.
// Fails when the helper cannot be asked.
async function resumeDecode({ taskId, label, sampleRate, expectedBytes, startedAt, actions, onEnd, meta }) {
  if (tasks.has(taskId)) return tasks.get(taskId);
  const snap = await rpc("task.get", { taskId });
  if (!snap || snap.state === "missing" || tasks.has(taskId)) return null;
  const task = { id: taskId, label, kind: "decode", input: null, sampleRate, state: snap.state, error: snap.error || null,
    result: snap.result || null, bytesDone: snap.bytesDone || 0, bytesTotal: snap.bytesTotal || 0, size: null,
    sizeReadAt: 0, startedAt: startedAt || Date.now(), endedAt: 0, expectedBytes: expectedBytes || 0, actions, onEnd,
    meta, leased: false };
  tasks.set(taskId, task);
  makeRow(task);
  if (task.state !== "running") {
    await ended(task);
    return task;
  }
  try {
    await holdLease();
    task.leased = true;
  } catch (e) { /* polled all the same; the helper keeps running tasks */ }
  render(task);
  pollLoop();
  return task;
}

// A long call the page waits for, shown as a row like a task: run(signal)
// does the call; Cancel aborts the signal, which abandons the wait in the
// page (the work may still go on where it runs: cancelNote says so).
// Resolves with run's result, or fails with its error ("cancelled" when
// cancelled).
let waits = 0;
function startWait({ label, running, cancelNote, run }) {
  const task = { id: "wait-" + (++waits), label, kind: "wait", state: "running", error: null, result: null,
    bytesDone: 0, bytesTotal: 0, size: null, startedAt: Date.now(), endedAt: 0, note: running || "",
    abort: new AbortController(), cancelNote };
  tasks.set(task.id, task);
  makeRow(task);
  render(task);
  const timer = setInterval(() => render(task), 1000);
  const settle = (state, note) => {
    clearInterval(timer);
    if (ENDED.includes(task.state)) return;
    task.state = state;
    task.note = note;
    task.endedAt = Date.now();
    render(task);
  };
  task.finish = (note) => settle("done", note);
  return run(task.abort.signal).then((result) => {
    task.result = result;
    if (task.state === "running") settle("done", "");
    return result;
  }, (e) => {
    if (task.abort.signal.aborted || (e && e.code === "cancelled")) settle("cancelled", task.cancelNote || "Cancelled.");
    else settle(helperLost ? "lost" : "error", e instanceof Error ? e.message : String(e));
    throw e;
  });
}

async function cancelTask(task) {
  if (task.kind === "wait") {
    task.abort.abort();
    return;
  }
  const b = task.el.cancel;
  if (b.getAttribute("aria-busy") === "true") return;
  b.setAttribute("aria-busy", "true");
  try {
    await rpc("task.cancel", { taskId: task.id });
  } catch (e) {
    window.notices.fail("task-" + task.id, "cancelling " + task.label, e);
  } finally {
    b.removeAttribute("aria-busy");
  }
}

async function forgetTask(task) {
  if (task.state !== "lost" && task.kind !== "wait") {
    try { await rpc("task.forget", { taskId: task.id }); } catch (e) {
      if (e.code !== "network_down" && e.code !== "helper_token") {
        window.notices.fail("task-" + task.id, "dismissing " + task.label, e);
        return;
      }
    }
  }
  const next = task.el.li.nextElementSibling || task.el.li.previousElementSibling;
  task.el.li.remove();
  tasks.delete(task.id);
  window.notices.clear("task-" + task.id);
  if (tasks.size === 0) $("tasks").hidden = true;
  const focusable = next && next.querySelector("button:not([hidden]):not([disabled])");
  if (focusable) focusable.focus();
}

// The connection changed: lost (nobody answers), back (the same helper
// answers again) or restarted (another helper answers: its tasks are gone).
function setHelper(state) {
  helperLost = state === "lost";
  for (const task of tasks.values()) {
    if (state === "restarted" && task.state === "running" && task.kind !== "wait") {
      task.state = "lost";
      task.endedAt = Date.now();
    }
    render(task);
  }
  if (state === "restarted") { dropLease(); onChange(); }
  if (state === "back") pollLoop();
}

function runningCount() {
  return [...tasks.values()].filter((t) => t.state === "running").length;
}

function taskOf(id) { return tasks.get(id); }

window.tasks = {
  startDecode, resumeDecode, runningDecodes, startWait, setHelper, runningCount, taskOf,
  setWorkDir: (dir) => { workDir = dir; },
  onChange: (fn) => { onChange = fn; },
};
})();
