// Messages about the user's actions. Each action has one slot (its key): a
// new outcome of the same action replaces the one before, so an old error
// never outlives a later success, and a new error takes away the earlier
// successes. A message is shown beside the controls it is about: in the
// element whose data-notices lists its key (or the key's first word before
// "-"), else in the list under the header. Every message can be dismissed.
(() => {
"use strict";

function placeFor(key) {
  const word = key.split("-")[0];
  for (const el of document.querySelectorAll("[data-notices]")) {
    const view = el.closest(".view");
    if (view && view.hidden) continue;
    const keys = el.dataset.notices.split(" ");
    if (keys.includes(key) || keys.includes(word)) return el;
  }
  return document.getElementById("notices");
}
const shown = new Map(); // key -> { item, code }

// kind: "error" or "ok"; about: what the action was, for the dismiss
// button's name ("writing the SRT file"); code: the error code, if any.
function notify(key, kind, text, about, code) {
  clear(key);
  if (kind === "error") {
    for (const [other, entry] of [...shown]) if (entry.kind === "ok") clear(other);
  }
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
  const place = placeFor(key);
  place.append(item);
  shown.set(key, { item, code, kind });
  // A message beside its control may lie outside the window: bring it in.
  if (place.id !== "notices" && typeof item.scrollIntoView === "function") item.scrollIntoView({ block: "nearest" });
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
  if (code === "network_down" || code === "helper_token" || code === "helper_impostor") {
    clear(key);
    return;
  }
  const text = error instanceof window.helper.RpcError ? error.message : "Something failed in the panel: " + String(error);
  notify(key, "error", text, about, code);
}

window.notices = { notify, clear, clearCodes, fail };
})();
