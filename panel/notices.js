// Messages about the user's actions. Each action has one slot (its key): a
// new outcome of the same action replaces the one before, so an old error
// never outlives a later success. Every message can be dismissed.
(() => {
"use strict";

const list = () => document.getElementById("notices");
const shown = new Map(); // key -> { item, code }

// kind: "error" or "ok"; about: what the action was, for the dismiss
// button's name ("writing the SRT file"); code: the error code, if any.
function notify(key, kind, text, about, code) {
  clear(key);
  const item = document.createElement("li");
  item.className = "notice " + kind;
  item.dataset.key = key;
  item.setAttribute("role", kind === "error" ? "alert" : "status");
  const body = document.createElement("span");
  body.textContent = text;
  const dismiss = document.createElement("button");
  dismiss.type = "button";
  dismiss.className = "dismiss";
  dismiss.textContent = "Dismiss";
  dismiss.setAttribute("aria-label", "Dismiss the message about " + about);
  dismiss.addEventListener("click", () => clear(key));
  item.append(body, dismiss);
  list().append(item);
  shown.set(key, { item, code });
}

function clear(key) {
  const entry = shown.get(key);
  if (!entry) return;
  entry.item.remove();
  shown.delete(key);
}

// Removes every message whose error code is one of codes (the messages that
// a reconnection makes untrue).
function clearCodes(codes) {
  for (const [key, entry] of [...shown]) if (codes.includes(entry.code)) clear(key);
}

// Shows an error thrown by a call, unless it is about the connection itself,
// which the connection banner already tells.
function fail(key, about, error) {
  const code = error && error.code;
  if (code === "network_down" || code === "helper_token") {
    clear(key);
    return;
  }
  const text = error instanceof window.helper.RpcError ? error.message : "Something failed in the panel: " + String(error);
  notify(key, "error", text, about, code);
}

window.notices = { notify, clear, clearCodes, fail };
})();
