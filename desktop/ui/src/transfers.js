// The transfer list: every entry of the history as the native side reports it, with the rate
// of the active ones measured here.

import { invoke } from "./native.js";
import { snapshot } from "./state.js";
import { $, el, button } from "./dom.js";
import { friendlyError, human, duration, isWebLink } from "./format.js";
import { message, copyText } from "./dialogs.js";

let history = new Map();
const rates = new Map();

const MODE_LABEL = { direct: "LAN", relay: "Relais" };

function trackRate(entry) {
  if (entry.status !== "active") {
    rates.delete(entry.id);
    return;
  }
  const now = performance.now();
  const record = rates.get(entry.id);
  if (!record || entry.bytes < record.bytes) {
    rates.set(entry.id, { t: now, bytes: entry.bytes, rate: 0 });
    return;
  }
  const dt = (now - record.t) / 1000;
  if (dt < 0.2) return;
  const instant = (entry.bytes - record.bytes) / dt;
  const rate = record.rate === 0 ? instant : record.rate * 0.7 + instant * 0.3;
  rates.set(entry.id, { t: now, bytes: entry.bytes, rate });
}

// The whole list anew, as get_state gives it.
export function loadHistory(entries) {
  history = new Map();
  for (const entry of entries) history.set(entry.id, entry);
}

export function onHistory(entry) {
  trackRate(entry);
  if (history.has(entry.id)) {
    history.set(entry.id, entry);
  } else {
    history = new Map([[entry.id, entry], ...history]);
  }
  if (snapshot && snapshot.loggedIn) renderHistory();
}

function percentOf(entry) {
  if (entry.size === 0) return 100;
  return Math.min(100, Math.round((entry.bytes / entry.size) * 100));
}

function statusChip(entry) {
  switch (entry.status) {
    case "awaiting": return el("span", { className: "chip wait", text: "En attente de votre accord" });
    case "declined": return el("span", { className: "chip", text: "Refusé" });
    case "pending": return el("span", { className: "chip", text: "En attente" });
    case "active": return el("span", { className: "chip", text: `${percentOf(entry)} %` });
    case "done": return el("span", { className: "chip ok", text: entry.direction === "in" ? "Reçu" : "Envoyé" });
    case "failed": return el("span", { className: "chip fail", text: "Échec" });
    default: return el("span", { className: "chip", text: String(entry.status) });
  }
}

async function respond(transferId, accept) {
  try {
    await invoke("respond_transfer", { transferId, accept });
  } catch (e) {
    await message(friendlyError(e));
  }
}

function transferRow(entry) {
  const isText = typeof entry.text === "string" && entry.text !== "";
  const incoming = entry.direction === "in";

  const side = el("div", { className: "side" });
  if (entry.status === "awaiting" && entry.transferId) {
    side.append(
      button("Accepter", "primary small", () => respond(entry.transferId, true)),
      button("Refuser", "ghost small", () => respond(entry.transferId, false)));
  }
  if (incoming && entry.status === "done" && entry.path) {
    side.append(button("Afficher", "ghost small", () => {
      invoke("reveal", { path: entry.path }).catch(() => {});
    }));
  }
  if (isText) {
    const copy = button("Copier", "ghost small", async () => {
      await copyText(entry.text);
      copy.textContent = "Copié";
    });
    side.append(copy);
    if (isWebLink(entry.text)) {
      side.append(button("Ouvrir", "primary small", async () => {
        try {
          await invoke("open_link", { url: entry.text });
        } catch (e) {
          await message(String(e));
        }
      }));
    }
  }

  const sub = el("div", { className: "sub" },
    el("span", { text: `${incoming ? "de" : "vers"} ${entry.deviceName}` }),
    el("span", { text: human(entry.size) }),
    entry.mode ? el("span", { className: "chip", text: MODE_LABEL[entry.mode] || entry.mode }) : null,
    statusChip(entry));
  const record = rates.get(entry.id);
  if (entry.status === "active" && record && record.rate > 0) {
    const remaining = duration((entry.size - entry.bytes) / record.rate);
    sub.append(el("span", { className: "rate", text: `${human(Math.round(record.rate))}/s · ${remaining} restant` }));
  }
  if (entry.error) sub.append(el("span", { className: "err", text: entry.error, title: entry.error }));

  let title = entry.name;
  if (isText) title = incoming ? "Texte reçu" : "Texte envoyé";

  const row = el("li", { className: "transfer" },
    el("span", { className: "dir", text: isText ? "✉" : incoming ? "↓" : "↑" }),
    el("div", { className: "title", text: title, title: entry.name }),
    side,
    sub);
  if (isText && entry.status === "done") row.append(el("div", { className: "text-preview", text: entry.text }));
  if (entry.status === "active" && !isText) {
    row.append(el("div", { className: "bar" }, el("i", { style: `width: ${percentOf(entry)}%` })));
  }
  row.dataset.id = entry.id;
  return row;
}

export function renderHistory() {
  const rows = [...history.values()].map(transferRow);
  $("#history").replaceChildren(...rows);
  $("#history-empty").hidden = rows.length > 0;
}
