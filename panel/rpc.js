// Talking to the helper: the per-run token, the one RPC endpoint, the file
// range route and the helper's liveness answer with its proof.
(() => {
"use strict";

// The token lives only in this page's memory. Nothing is kept in the
// origin's storage: whoever serves this port next could read it.
let currentToken = null;

// The helper's /open redirect puts the token in the fragment; take it out
// of the address bar at once.
function takeTokenFromUrl() {
  const match = /(?:^#|&)token=([0-9a-f]+)/.exec(window.location.hash);
  if (match) {
    currentToken = match[1];
    history.replaceState(null, "", window.location.pathname + window.location.search);
  }
  return currentToken;
}

const HELPER_TEXTS = {
  update_busy: "it is busy applying an update or shutting down",
  unknown_method: "it does not know this request",
  bad_json: "it could not read the request",
  path_not_allowed: "that file lies outside the folders it may use: pick a file in the work or exports folder, or one the timeline uses",
  url_not_allowed: "it opens only the product's own web pages",
  file_write: "the file could not be written: check that the folder is a folder you can write to and that the disk has room",
  file_missing: "the file could not be found: it may have been moved or deleted",
  file_read: "the file could not be read",
  ffmpeg_missing: "ffmpeg is not installed: install it (sudo apt install ffmpeg), then try again",
  ffmpeg_failed: "ffmpeg could not decode this file: check that it still exists and has a sound track",
  curl_missing: "curl is not installed: install it (sudo apt install curl), then try again",
  network: "the network request failed: check the internet connection, then try again",
  job_lease_missing: "it had dropped this job",
  worker_failed: "it could not start the task: try again, or restart the helper if it keeps failing",
};

// Errors the bridge itself reports; any other code from a "resolve." call is
// the script's own.
const BRIDGE_TEXTS = {
  bridge_offline: "Resolve is not running, or the Brimvale script is not started in it: start Resolve and run Workspace > Scripts > Brimvale.",
  bridge_timeout: "Resolve did not answer in time: check that Resolve is not showing a dialog, then try again.",
  bridge_error: "Resolve's script reported an error: try again, or restart the Brimvale script in Resolve.",
  bridge_bad_response: "Resolve's answer could not be read: restart the Brimvale script in Resolve and try again.",
  bad_request: "The helper would not pass this request on to Resolve.",
  // The script's own codes (docs/resolve-ops.md), each with what to do.
  no_project: "No project is open in Resolve: open a project, then try again.",
  no_timeline: "No timeline is open in Resolve: open a timeline, then try again.",
  bad_range: "The part of the timeline to render ends before it starts.",
  render_format_unavailable: "Resolve cannot render WAV audio here: check that this Resolve can render audio-only WAV files.",
  render_settings_refused: "Resolve refused the audio render settings: close Resolve's render settings if they are open, then try again.",
  render_job_failed: "Resolve could not queue the audio render: clear its render queue, then try again.",
  render_failed: "Resolve's render of the timeline audio failed: look at the render queue on Resolve's Deliver page for the reason, then try again.",
  render_timeout: "Resolve was still rendering the timeline audio after ten minutes: let it finish, or render a shorter timeline.",
  render_missing: "Resolve said it rendered the audio, but the file is not where it was told to write it: check the render folder's free space, then try again.",
  file_not_found: "Resolve's script could not find the file: write it again, then import it.",
  unsupported: "This Resolve did not import the subtitles through its scripting interface: import the SRT file by hand (File > Import > Subtitle).",
  import_failed: "Resolve could not import the media: check that the files still exist.",
};

// What went wrong, naming the party at fault.
function describe(code, method) {
  if (code === "network_down") return "The helper cannot be reached.";
  if (code === "helper_impostor") return "Another program answered on the helper's port, so this page stopped calling it.";
  if (code === "cancelled") return "Cancelled.";
  if (code === "helper_token") return "The helper did not accept this page (it was restarted, or the page was opened without its link).";
  if (code === "bad_answer") return "The helper's answer could not be read.";
  if (code.startsWith("http_")) return "The helper answered with HTTP status " + code.slice(5) + " instead of a reply.";
  if (method && method.startsWith("resolve.")) {
    if (BRIDGE_TEXTS[code]) return BRIDGE_TEXTS[code];
    if (code.startsWith("bridge_write")) return "The helper could not write its request for Resolve.";
    return "Resolve's script reported: " + code + ".";
  }
  if (code.startsWith("missing_")) return "The helper reported: a required value is missing (" + code.slice(8) + ").";
  return "The helper reported: " + (HELPER_TEXTS[code] || code) + ".";
}

class RpcError extends Error {
  constructor(code, method) {
    super(describe(code, method));
    this.code = code;
    this.method = method || "";
  }
}

// tokenLost: the helper refused the token (or there is none);
// unreachable: a request found nobody listening; reachable: a request was
// answered with the token accepted; impostor: whoever answers on the port
// could not prove it holds this page's token.
const listeners = { tokenLost: [], unreachable: [], reachable: [], impostor: [] };
const emit = (name) => listeners[name].forEach((f) => f());

// ---- the proof: before the token goes out again after a lost connection
// (and on load), the page asks GET /ping?nonce=<hex> and checks that the
// answer is the HMAC-SHA256 of its nonce under the token. A proof is
// trusted for PROOF_MS; a failed request clears it.
const PROOF_MS = 1000;
const PING_MS = 5000;
let provenAt = 0;
let proving = null;
let stopped = false;

const hex = (bytes) => Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, "0")).join("");

async function expectedProof(nonce) {
  const enc = new TextEncoder();
  const key = await crypto.subtle.importKey("raw", enc.encode(currentToken), { name: "HMAC", hash: "SHA-256" }, false, ["sign"]);
  return hex(await crypto.subtle.sign("HMAC", key, enc.encode(nonce)));
}

// "ok", "unreachable" or "impostor". /ping carries no token and is never
// held back behind the page's own calls (see the slots below).
async function askProof() {
  const nonce = hex(crypto.getRandomValues(new Uint8Array(16)));
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), PING_MS);
  let body;
  try {
    const response = await fetch("/ping?nonce=" + nonce, { signal: abort.signal, cache: "no-store" });
    body = await response.text();
  } catch (e) {
    return "unreachable";
  } finally {
    clearTimeout(timer);
  }
  let answer = null;
  try { answer = JSON.parse(body); } catch (e) { /* not the helper's answer */ }
  const proof = answer && typeof answer.proof === "string" ? answer.proof : "";
  return proof === (await expectedProof(nonce)) ? "ok" : "impostor";
}

// Asks for a proof now (one at a time); tells the listeners what it found.
function prove() {
  if (stopped) return Promise.resolve("impostor");
  if (!currentToken) return Promise.resolve("no_token");
  if (!proving) {
    proving = askProof().then((outcome) => {
      proving = null;
      if (outcome === "ok") provenAt = Date.now();
      else provenAt = 0;
      if (outcome === "impostor") {
        stopped = true;
        emit("impostor");
      } else if (outcome === "unreachable") {
        emit("unreachable");
      }
      return outcome;
    });
  }
  return proving;
}

async function ensureProven(method) {
  if (stopped) throw new RpcError("helper_impostor", method);
  if (!currentToken) {
    emit("tokenLost");
    throw new RpcError("helper_token", method);
  }
  if (Date.now() - provenAt < PROOF_MS) return;
  const outcome = await prove();
  if (outcome === "ok") return;
  throw new RpcError(outcome === "impostor" ? "helper_impostor" : "network_down", method);
}

// ---- slots: Chromium opens at most six connections to one host and queues
// the rest, and the helper answers Resolve calls one at a time. At most
// four calls of the page are under way at once, at most two of them to
// Resolve, so a /ping always finds a free connection.
function slots(size) {
  let free = size;
  const waiting = [];
  return {
    async take(signal) {
      if (free > 0) { free -= 1; return; }
      await new Promise((resolve, reject) => {
        const entry = { resolve };
        waiting.push(entry);
        if (signal) signal.addEventListener("abort", () => {
          const at = waiting.indexOf(entry);
          if (at >= 0) { waiting.splice(at, 1); reject(new RpcError("cancelled")); }
        }, { once: true });
      });
    },
    give() {
      const next = waiting.shift();
      if (next) next.resolve(); else free += 1;
    },
  };
}
const callSlots = slots(4);
const resolveSlots = slots(2);

function token(method) {
  if (!currentToken) {
    emit("tokenLost");
    throw new RpcError("helper_token", method);
  }
  return currentToken;
}

async function send(url, init, method) {
  try {
    return await fetch(url, init);
  } catch (e) {
    if (init.signal && init.signal.aborted) throw new RpcError("cancelled", method);
    provenAt = 0;
    emit("unreachable");
    throw new RpcError("network_down", method);
  }
}

async function bodyOf(response, kind, method, signal) {
  try {
    return kind === "bytes" ? await response.arrayBuffer() : await response.text();
  } catch (e) {
    if (signal && signal.aborted) throw new RpcError("cancelled", method);
    provenAt = 0;
    emit("unreachable");
    throw new RpcError("network_down", method);
  }
}

// Runs fn in a call slot (and a Resolve slot for "resolve." methods), after
// the helper has proved itself.
async function inSlot(method, signal, fn) {
  const forResolve = method.startsWith("resolve.");
  if (forResolve) await resolveSlots.take(signal);
  try {
    await callSlots.take(signal);
    try {
      await ensureProven(method);
      if (signal && signal.aborted) throw new RpcError("cancelled", method);
      return await fn();
    } finally {
      callSlots.give();
    }
  } finally {
    if (forResolve) resolveSlots.give();
  }
}

// options.signal abandons the call (the helper may still finish it): the
// promise then fails with the code "cancelled".
function rpc(method, params, options = {}) {
  const { signal } = options;
  return inSlot(method, signal, async () => {
    const response = await send("/rpc", {
      method: "POST",
      headers: { "content-type": "application/json", "x-brimvale-token": token(method) },
      body: JSON.stringify(params === undefined ? { method } : { method, params }),
      signal,
    }, method);
    if (response.status === 401) {
      emit("tokenLost");
      throw new RpcError("helper_token", method);
    }
    const text = await bodyOf(response, "text", method, signal);
    if (response.status !== 200) throw new RpcError("http_" + response.status, method);
    let reply;
    try { reply = JSON.parse(text); } catch (e) { reply = null; }
    if (!reply || typeof reply !== "object") throw new RpcError("bad_answer", method);
    emit("reachable");
    if (reply.ok !== true) throw new RpcError(String(reply.error), method);
    return reply.result;
  });
}

// Reads length bytes of a file from offset through GET /file.
function readFileRange(path, offset, length) {
  return inSlot("file", null, async () => {
    const query = new URLSearchParams({ path, offset: String(offset), length: String(length) });
    const response = await send("/file?" + query, { headers: { "x-brimvale-token": token("file") } }, "file");
    if (response.status === 200) {
      const bytes = await bodyOf(response, "bytes", "file");
      emit("reachable");
      return bytes;
    }
    const text = await bodyOf(response, "text", "file");
    // Without an accepted token the route is looked up as a panel file: 404.
    if (response.status === 404) {
      emit("tokenLost");
      throw new RpcError("helper_token", "file");
    }
    if (response.status === 400 && /^[a-z_]+$/.test(text)) throw new RpcError(text, "file");
    throw new RpcError("http_" + response.status, "file");
  });
}

const stoppedCalling = () => stopped;

window.helper = { takeTokenFromUrl, rpc, readFileRange, prove, stoppedCalling, RpcError, describe, listeners };
})();
