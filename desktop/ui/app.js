"use strict";

// The whole behaviour of the page. The native side is reached only through the global
// interface that the host injects before this script runs: commands through invoke, native
// events through listen. Nothing is kept in browser storage; every screen is rebuilt from
// get_state and from events. Content coming from the native side or from the user is only
// ever set as text or as attribute values, never parsed as markup.

const NATIVE = window.__QUIL__;
const invoke = (command, args) => NATIVE.core.invoke(command, args || {});
const listen = (event, handler) => NATIVE.event.listen(event, handler);

// The window's drag-and-drop events, as the host names them.
const DRAG_ENTER = "quil://drag-enter";
const DRAG_LEAVE = "quil://drag-leave";
const DRAG_DROP = "quil://drag-drop";

// ---------------------------------------------------------------------------------------------
// Page state

let snapshot = null;
let history = new Map();
let authMode = "login";
const rates = new Map();

const PLATFORM_ICON = {
  windows: "🖥️",
  linux: "🐧",
  android: "📱",
  macos: "💻",
  ios: "📱",
};
const OTHER_PLATFORM_ICON = "💠";

const MODE_LABEL = { direct: "LAN", relay: "Relais" };

// ---------------------------------------------------------------------------------------------
// DOM utilities

const $ = (selector) => document.querySelector(selector);

function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null) continue;
    switch (key) {
      case "text": node.textContent = value; break;
      case "className": node.className = value; break;
      case "style": node.setAttribute("style", value); break;
      case "onclick": node.addEventListener("click", value); break;
      case "onkeydown": node.addEventListener("keydown", value); break;
      default:
        if (key in node) node[key] = value;
        else node.setAttribute(key, value);
    }
  }
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    node.append(typeof child === "string" ? document.createTextNode(child) : child);
  }
  return node;
}

function button(text, className, onclick, title) {
  return el("button", { type: "button", text, className, onclick, title });
}

function errorParagraph() {
  return el("p", { className: "error", role: "alert" });
}

// ---------------------------------------------------------------------------------------------
// Formatting

const ERROR_TEXTS = [
  ["invalid_credentials", "E-mail ou mot de passe incorrect."],
  ["email_taken", "Un compte existe déjà avec cet e-mail."],
  ["invite_required", "Ce serveur demande un code d'invitation."],
  ["invalid_invite", "Code d'invitation invalide, déjà utilisé ou expiré."],
  ["registration_closed", "Les inscriptions sont fermées sur ce serveur."],
  ["too_many", "Trop de tentatives, réessayez dans quelques minutes."],
  ["invalid_pairing_code", "Code d'appairage invalide, déjà utilisé ou expiré."],
  ["own_device", "Cet appareil fait déjà partie de votre compte."],
  ["error sending request", "Serveur injoignable."],
  ["HTTP error", "Serveur injoignable."],
];

function friendlyError(error) {
  const text = String(error);
  for (const [needle, shown] of ERROR_TEXTS) {
    if (text.includes(needle)) return shown;
  }
  return text;
}

function human(bytes) {
  const units = ["o", "Ko", "Mo", "Go", "To"];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  if (unit === 0) return `${bytes} o`;
  const shown = value < 10 ? (Math.round(value * 10) / 10).toFixed(1) : String(Math.round(value));
  return `${shown} ${units[unit]}`;
}

function basename(path) {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut < 0 ? path : path.slice(cut + 1);
}

function lastSeen(device) {
  if (device.online) return "en ligne";
  if (!device.lastSeenAt) return "jamais vu";
  const seen = Date.parse(device.lastSeenAt);
  if (!Number.isFinite(seen)) return "jamais vu";
  const m = Math.round((Date.now() - seen) / 60000);
  if (m < 1) return "vu à l'instant";
  if (m < 60) return `vu il y a ${m} min`;
  if (m < 1440) return `vu il y a ${Math.round(m / 60)} h`;
  return `vu il y a ${Math.round(m / 1440)} j`;
}

function duration(seconds) {
  if (!Number.isFinite(seconds)) return "";
  const s = Math.max(0, Math.round(seconds));
  const two = (n) => String(n).padStart(2, "0");
  if (s >= 3600) return `${Math.floor(s / 3600)} h ${two(Math.floor((s % 3600) / 60))}`;
  return `${Math.floor(s / 60)}:${two(s % 60)}`;
}

function isWebLink(text) {
  return /^https?:\/\/\S+$/.test(String(text).trim());
}

// ---------------------------------------------------------------------------------------------
// Message boxes and questions. The web view's own dialogs are used; awaiting their answer lets
// a host that answers asynchronously work as well as one that answers at once.

async function message(text) {
  await window.alert(text);
}

async function ask(question) {
  return Boolean(await window.confirm(question));
}

async function askText(question, value) {
  const answer = await window.prompt(question, value);
  return answer === null || answer === undefined ? null : String(answer);
}

function copyText(text) {
  try {
    return navigator.clipboard.writeText(text).catch(() => {});
  } catch (_) {
    return Promise.resolve();
  }
}

// ---------------------------------------------------------------------------------------------
// Screens, status, re-synchronisation

function setStatus(connected, text) {
  const dot = $("#status .dot");
  dot.className = connected ? "dot on" : "dot warn";
  $("#status-text").textContent = text || (connected ? "Connecté" : "Hors ligne — nouvelle tentative…");
}

async function refresh() {
  let state;
  try {
    state = await invoke("get_state");
  } catch (_) {
    return;
  }
  snapshot = state;
  $("#auth").hidden = state.loggedIn;
  $("#app").hidden = !state.loggedIn;

  if (!state.loggedIn) {
    // Dialogs of the ended session must not stay over the sign-in screen.
    $("#menu").hidden = true;
    $("#picker").hidden = true;
    $("#drop-hint").hidden = true;
    closeSheet();
    const deviceName = $("#auth-form").elements.deviceName;
    if (!deviceName.value) deviceName.value = state.defaultDeviceName;
    return;
  }

  history = new Map();
  for (const entry of state.history) history.set(entry.id, entry);
  renderDevices();
  renderHistory();
  renderSettings();
  renderUpdate(state.update);
  $("#version").textContent = `Version ${state.version}`;
  setStatus(true);
  if (state.pendingSend && state.pendingSend.length > 0) openPicker(state.pendingSend);
}

// ---------------------------------------------------------------------------------------------
// The generic dialog

function openSheet(title, body, actions) {
  $("#sheet-title").textContent = title;
  $("#sheet-body").replaceChildren(...body.filter(Boolean));
  $("#sheet-actions").replaceChildren(...actions, button("Fermer", "ghost", closeSheet));
  $("#sheet").hidden = false;
}

function closeSheet() {
  $("#sheet").hidden = true;
}

// Enter in a dialog's field runs the dialog's action.
function onEnter(action) {
  return (event) => {
    if (event.key === "Enter" && !event.isComposing) {
      event.preventDefault();
      action();
    }
  };
}

// ---------------------------------------------------------------------------------------------
// Sign-in and registration

function setAuthMode(mode) {
  authMode = mode;
  for (const tab of document.querySelectorAll(".tabs .tab")) {
    tab.classList.toggle("active", tab.dataset.mode === mode);
    tab.setAttribute("aria-selected", String(tab.dataset.mode === mode));
  }
  for (const field of document.querySelectorAll(".register-only")) field.hidden = mode !== "register";
  $("#auth-submit").textContent = mode === "register" ? "Créer le compte" : "Se connecter";
  $("#auth-error").textContent = "";
}

async function submitAuth(event) {
  event.preventDefault();
  const form = $("#auth-form");
  const fields = form.elements;
  const error = $("#auth-error");
  const submit = $("#auth-submit");
  error.textContent = "";
  submit.disabled = true;
  const server = fields.server.value;
  const email = fields.email.value;
  const password = fields.password.value;
  try {
    if (authMode === "register") {
      await invoke("register", {
        server, email, password,
        inviteCode: fields.inviteCode.value,
        displayName: fields.displayName.value,
      });
    }
    await invoke("login", { server, email, password, deviceName: fields.deviceName.value });
    fields.password.value = "";
    await refresh();
  } catch (e) {
    error.textContent = friendlyError(e);
  } finally {
    submit.disabled = false;
  }
}

// ---------------------------------------------------------------------------------------------
// Devices

function others() {
  return (snapshot ? snapshot.devices : []).filter((d) => !d.current);
}

function ownDevices() {
  return (snapshot ? snapshot.devices : []).filter((d) => !d.shared);
}

function deviceRow(device, picking) {
  const meta = el("div", { className: "meta" });
  if (device.shared) {
    meta.append(el("span", { className: "owner", text: `de ${device.ownerName || device.ownerEmail || ""} · ` }));
  }
  if (device.current) {
    const lan = snapshot && snapshot.lanAddresses && snapshot.lanAddresses[0];
    meta.append(lan ? `cet appareil · ${lan}` : "cet appareil");
  } else {
    meta.append(lastSeen(device));
  }

  const row = el("li", { className: "device" },
    el("span", { className: "platform", text: PLATFORM_ICON[device.platform] || OTHER_PLATFORM_ICON }),
    el("span", { className: device.online || device.current ? "dot on" : "dot" }),
    el("div", { className: "info" },
      el("div", { className: "name", text: device.name, title: device.name }),
      meta));
  row.dataset.id = device.id;

  if (picking) {
    row.tabIndex = 0;
    return row;
  }
  row.tabIndex = -1;
  const actions = el("div", { className: "actions" });
  if (!device.current) {
    actions.append(button("↗", "icon", () => pickFilesFor(device.id), "Envoyer des fichiers"));
  }
  if (device.shared) {
    actions.append(button("✕", "icon", () => removeSharedDevice(device), "Retirer le partage"));
  } else {
    actions.append(button("✎", "icon", () => renameDevice(device), "Renommer"));
    actions.append(button("✕", "icon", () => revokeDevice(device), "Retirer du compte"));
  }
  row.append(actions);
  return row;
}

function renderDevices() {
  const list = [...(snapshot ? snapshot.devices : [])];
  list.sort((a, b) =>
    (Number(b.current) - Number(a.current)) ||
    (Number(b.online) - Number(a.online)) ||
    a.name.localeCompare(b.name));
  const rows = list.map((d) => deviceRow(d, false));
  if (list.length < 2) {
    rows.push(el("li", { className: "empty", text: "Connectez un autre appareil avec le même compte pour commencer." }));
  }
  $("#devices").replaceChildren(...rows);
}

async function reloadDevices() {
  try {
    snapshot.devices = await invoke("refresh_devices");
  } catch (_) {
    // The list shown stays as it was.
  }
  renderDevices();
}

async function renameDevice(device) {
  const name = await askText("Nouveau nom", device.name);
  if (name === null || name === "" || name === device.name) return;
  try {
    await invoke("rename_device", { deviceId: device.id, name });
  } catch (e) {
    await message(String(e));
  }
  await reloadDevices();
}

async function revokeDevice(device) {
  const what = device.current ? "cet appareil (vous serez déconnecté)" : `« ${device.name} »`;
  if (!(await ask(`Retirer ${what} de votre compte ?`))) return;
  try {
    await invoke("revoke_device", { deviceId: device.id });
  } catch (e) {
    await message(String(e));
  }
  // For this device the "session" event brings the sign-in screen back.
  if (!device.current) await reloadDevices();
}

async function removeSharedDevice(device) {
  if (!(await ask(`Retirer le partage avec « ${device.label} » ?`))) return;
  try {
    const shares = await invoke("list_shares");
    const share =
      shares.received.find((s) => s.deviceId === device.id) ||
      shares.granted.find((s) => s.deviceId === snapshot.deviceId && s.email === device.ownerEmail);
    if (!share) throw new Error("Partage introuvable");
    await invoke("remove_share", { shareId: share.id });
    await reloadDevices();
  } catch (e) {
    await message(friendlyError(e));
  }
}

// ---------------------------------------------------------------------------------------------
// Menu dialogs: pairing codes, shares, name, account deletion

// One labelled check box per own device; ids() yields the ticked ones in list order.
function deviceChecklist(ticked) {
  const boxes = [];
  const list = el("div", { className: "checklist" });
  for (const device of ownDevices()) {
    const box = el("input", { type: "checkbox", checked: ticked.has(device.id) });
    box.dataset.id = device.id;
    boxes.push(box);
    list.append(el("label", { className: "check" }, box,
      ` ${device.name}${device.current ? " (cet appareil)" : ""}`));
  }
  return { element: list, ids: () => boxes.filter((b) => b.checked).map((b) => b.dataset.id) };
}

function openShareDevices() {
  const checklist = deviceChecklist(new Set(snapshot.deviceId ? [snapshot.deviceId] : []));
  const ttl = el("select", {},
    el("option", { value: "15", text: "15 minutes", selected: true }),
    el("option", { value: "60", text: "1 heure" }),
    el("option", { value: "1440", text: "24 heures" }));
  const error = errorParagraph();
  const generate = button("Générer le code", "primary", async () => {
    error.textContent = "";
    const deviceIds = checklist.ids();
    if (deviceIds.length === 0) {
      error.textContent = "Cochez au moins un appareil.";
      return;
    }
    generate.disabled = true;
    try {
      const code = await invoke("create_pairing_code", { deviceIds, ttlMinutes: Number(ttl.value) });
      showPairingCode(code);
    } catch (e) {
      error.textContent = friendlyError(e);
    } finally {
      generate.disabled = false;
    }
  });
  openSheet("Partager mes appareils", [
    el("p", { className: "hint", text: "Cochez les appareils auxquels la personne de l'autre compte aura accès :" }),
    checklist.element,
    el("label", { className: "setting" }, el("span", { className: "label", text: "Code valable " }), ttl),
    error,
  ], [generate]);
}

function showPairingCode(view) {
  const expiry = new Date(view.expiresAt);
  const expiryText = Number.isNaN(expiry.getTime()) ? view.expiresAt : expiry.toLocaleString("fr-FR");
  const copy = button("Copier", "ghost small", async () => {
    await copyText(view.code);
    copy.textContent = "Copié";
  });
  openSheet("Code de partage", [
    el("div", { className: "code-box", text: view.code }),
    el("p", {
      className: "hint",
      text: `Donne accès à : ${view.deviceNames.join(", ")}. Valable une seule fois, jusqu'au ${expiryText}. ` +
        "La personne le saisit dans Quillbarrow avec « Ajouter avec un code ». " +
        "Vous pourrez ensuite modifier les appareils partagés dans « Gérer les partages ».",
    }),
  ], [copy]);
}

function openRedeem() {
  const input = el("input", { type: "text", placeholder: "XXXX-XXXX-XXXX", autocomplete: "off" });
  const error = errorParagraph();
  const add = button("Ajouter", "primary", async () => {
    if (add.disabled) return;
    error.textContent = "";
    add.disabled = true;
    try {
      const view = await invoke("redeem_pairing_code", { code: input.value });
      openSheet("Appareils ajoutés", [
        el("p", {
          className: "hint",
          text: `${view.deviceNames.join(", ")} de ${view.ownerName} apparaissent maintenant dans vos appareils et dans « Envoyer vers ».`,
        }),
      ], []);
      await reloadDevices();
    } catch (e) {
      error.textContent = friendlyError(e);
    } finally {
      add.disabled = false;
    }
  });
  input.addEventListener("keydown", onEnter(() => add.click()));
  openSheet("Ajouter avec un code", [
    el("p", { className: "hint", text: "Saisissez le code de partage reçu d'une personne d'un autre compte." }),
    input,
    error,
  ], [add]);
  input.focus();
}

// Share views of one other account each, in the order their accounts first appear.
function groupShares(shares) {
  const groups = new Map();
  for (const share of shares) {
    if (!groups.has(share.userId)) {
      groups.set(share.userId, { userId: share.userId, name: share.name || share.email, email: share.email, shares: [] });
    }
    groups.get(share.userId).shares.push(share);
  }
  return [...groups.values()];
}

function shareHead(group) {
  return el("div", { className: "share-head" }, el("b", { text: group.name }), el("span", { className: "hint", text: ` ${group.email}` }));
}

async function shareAction(work) {
  try {
    await work();
  } catch (e) {
    await message(friendlyError(e));
  }
  await reloadDevices();
  await openShares();
}

async function openShares() {
  let shares;
  try {
    shares = await invoke("list_shares");
  } catch (e) {
    await message(friendlyError(e));
    return;
  }

  const granted = groupShares(shares.granted).map((group) => {
    const checklist = deviceChecklist(new Set(group.shares.map((s) => s.deviceId)));
    return el("div", { className: "share-block" },
      shareHead(group),
      checklist.element,
      el("div", { className: "choices" },
        button("Enregistrer", "primary small", () => shareAction(() =>
          invoke("set_shared_devices", { userId: group.userId, deviceIds: checklist.ids() }))),
        button("Arrêter le partage", "ghost small danger", async () => {
          if (!(await ask(`Ne plus rien partager avec ${group.name} ?`))) return;
          await shareAction(() => invoke("remove_account_shares", { userId: group.userId }));
        })));
  });

  const received = groupShares(shares.received).map((group) =>
    el("div", { className: "share-block" },
      shareHead(group),
      el("ul", { className: "shares" }, ...group.shares.map((share) =>
        el("li", {},
          el("span", { text: share.deviceName, title: share.deviceName }),
          button("Retirer", "ghost small", () => shareAction(() => invoke("remove_share", { shareId: share.id })))))),
      el("div", { className: "choices" },
        button("Quitter", "ghost small danger", async () => {
          if (!(await ask(`Ne plus avoir accès aux appareils de ${group.name} ?`))) return;
          await shareAction(() => invoke("remove_account_shares", { userId: group.userId }));
        }))));

  const none = () => el("p", { className: "hint", text: "Aucun." });
  openSheet("Gérer les partages", [
    el("h3", { className: "shares", text: "Mes appareils partagés avec…" }),
    ...(granted.length ? granted : [none()]),
    el("h3", { className: "shares", text: "Appareils partagés avec moi par…" }),
    ...(received.length ? received : [none()]),
  ], []);
}

async function openDisplayName() {
  let account;
  try {
    account = await invoke("get_account");
  } catch (e) {
    await message(friendlyError(e));
    return;
  }
  const input = el("input", { type: "text", value: account.displayName, maxLength: 50 });
  const error = errorParagraph();
  const save = async () => {
    error.textContent = "";
    try {
      await invoke("set_display_name", { name: input.value });
      closeSheet();
    } catch (e) {
      error.textContent = friendlyError(e);
    }
  };
  input.addEventListener("keydown", onEnter(save));
  openSheet("Mon nom", [
    el("p", {
      className: "hint",
      text: `Nom affiché aux personnes avec qui vous partagez (ex. « Fold6 de ${account.displayName} »). Compte : ${account.email}`,
    }),
    input,
    error,
  ], [button("Enregistrer", "primary", save)]);
  input.focus();
}

function openDeleteAccount() {
  const input = el("input", { type: "password", placeholder: "Mot de passe" });
  const error = errorParagraph();
  const remove = async () => {
    error.textContent = "";
    try {
      await invoke("delete_account", { password: input.value });
      closeSheet();
      await refresh();
    } catch (e) {
      error.textContent = friendlyError(e);
    }
  };
  input.addEventListener("keydown", onEnter(remove));
  openSheet("Supprimer mon compte", [
    el("p", {
      className: "hint",
      text: "Votre compte, tous vos appareils, vos partages et l'historique de vos transferts seront effacés. " +
        "Les fichiers déjà reçus restent sur vos appareils. Cette action est définitive.",
    }),
    input,
    error,
  ], [button("Supprimer définitivement", "primary danger-bg", remove)]);
  input.focus();
}

const MENU = [
  ["Partager mes appareils…", openShareDevices],
  ["Ajouter avec un code…", openRedeem],
  ["Gérer les partages…", openShares],
  ["Mon nom…", openDisplayName],
  ["Supprimer mon compte…", openDeleteAccount],
];

function fillMenu() {
  const menu = $("#menu");
  menu.replaceChildren(...MENU.map(([text, open]) => el("button", {
    type: "button",
    role: "menuitem",
    text,
    onclick: (event) => {
      event.stopPropagation();
      menu.hidden = true;
      open();
    },
  })));
}

// ---------------------------------------------------------------------------------------------
// Sending

async function send(deviceId, files) {
  try {
    await invoke("send_files", { deviceId, files });
  } catch (e) {
    await message(friendlyError(e));
  }
}

function sendPicked(paths) {
  if (!Array.isArray(paths) || paths.length === 0) return;
  const targets = others();
  if (targets.length === 1) send(targets[0].id, paths);
  else openPicker(paths);
}

async function pickFiles() {
  try {
    return await invoke("pick_files");
  } catch (_) {
    return [];
  }
}

async function pickFilesFor(deviceId) {
  const paths = await pickFiles();
  if (Array.isArray(paths) && paths.length > 0) await send(deviceId, paths);
}

async function pickFolder() {
  let path = null;
  try {
    path = await invoke("pick_folder");
  } catch (_) {
    return;
  }
  if (path) sendPicked([path]);
}

function openPicker(paths) {
  const n = paths.length;
  $("#picker-title").textContent = `Envoyer ${n} élément${n > 1 ? "s" : ""} à…`;
  const files = paths.slice(0, 20).map((p) => el("li", { text: basename(p), title: p }));
  if (n > 20) files.push(el("li", { text: `… et ${n - 20} autres` }));
  $("#picker-files").replaceChildren(...files);

  const targets = others();
  const rows = targets.map((device) => {
    const row = deviceRow(device, true);
    const choose = () => {
      $("#picker").hidden = true;
      send(device.id, paths);
    };
    row.addEventListener("click", choose);
    row.addEventListener("keydown", onEnter(choose));
    return row;
  });
  if (rows.length === 0) rows.push(el("li", { className: "empty", text: "Aucun autre appareil sur ce compte." }));
  $("#picker-devices").replaceChildren(...rows);
  $("#picker").hidden = false;
  const first = $("#picker-devices .device");
  if (first) first.focus();
}

function cancelPicker() {
  $("#picker").hidden = true;
  invoke("clear_pending_send").catch(() => {});
}

function openSendText() {
  const targets = others();
  if (targets.length === 0) {
    message("Aucun autre appareil sur ce compte.");
    return;
  }
  const area = el("textarea", { placeholder: "Texte ou lien à envoyer…" });
  const target = el("select", {}, ...targets.map((d, i) => el("option", { value: d.id, text: d.label, selected: i === 0 })));
  const error = errorParagraph();
  const submit = async () => {
    error.textContent = "";
    try {
      await invoke("send_text", { deviceId: target.value, text: area.value });
      closeSheet();
    } catch (e) {
      error.textContent = friendlyError(e);
    }
  };
  area.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && event.ctrlKey) {
      event.preventDefault();
      submit();
    }
  });
  openSheet("Envoyer un texte", [
    area,
    el("label", { className: "setting" }, el("span", { className: "label", text: "À " }), target),
    el("p", {
      className: "hint",
      text: "L'appareil le reçoit dans ses notifications, prêt à copier ou à ouvrir. Ctrl+Entrée pour envoyer.",
    }),
    error,
  ], [button("Envoyer", "primary", submit)]);
  area.focus();
  try {
    navigator.clipboard.readText().then((text) => {
      if (area.value === "" && text) {
        area.value = text;
        area.select();
      }
    }).catch(() => {});
  } catch (_) {
    // No clipboard access: the field simply stays empty.
  }
}

// ---------------------------------------------------------------------------------------------
// Transfer list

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

function onHistory(entry) {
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

function renderHistory() {
  const rows = [...history.values()].map(transferRow);
  $("#history").replaceChildren(...rows);
  $("#history-empty").hidden = rows.length > 0;
}

// ---------------------------------------------------------------------------------------------
// Settings bar and updates

function renderSettings() {
  const settings = snapshot.settings || {};
  const dir = $("#open-dir");
  dir.textContent = settings.downloadDir || "";
  dir.title = settings.downloadDir || "";
  $("#autostart").checked = Boolean(snapshot.autostart);
  $("#accept-policy").value = settings.acceptPolicy || "always";
}

async function changeDownloadDir() {
  let settings;
  try {
    settings = await invoke("change_download_dir");
  } catch (e) {
    await message(String(e));
    return;
  }
  if (settings) {
    snapshot.settings = settings;
    renderSettings();
  }
}

async function changeAcceptPolicy() {
  const select = $("#accept-policy");
  const policy = select.value;
  try {
    await invoke("set_accept_policy", { policy });
    snapshot.settings.acceptPolicy = policy;
  } catch (e) {
    select.value = snapshot.settings.acceptPolicy || "always";
    await message(friendlyError(e));
  }
}

async function changeAutostart() {
  const box = $("#autostart");
  const enabled = box.checked;
  try {
    await invoke("set_autostart", { enabled });
    snapshot.autostart = enabled;
  } catch (e) {
    box.checked = !enabled;
    await message(String(e));
  }
}

async function logout() {
  if (!(await ask("Se déconnecter ? Cet appareil ne recevra plus de fichiers."))) return;
  try {
    await invoke("logout");
  } catch (_) {
    return;
  }
  await refresh();
}

function renderUpdate(info) {
  const banner = $("#update-banner");
  if (!info) {
    banner.hidden = true;
    return;
  }
  const current = snapshot ? snapshot.version : "?";
  $("#update-text").textContent = `Quillbarrow ${info.version} est disponible (vous avez la ${current}).`;
  banner.hidden = false;
}

function showUpdateProgress(payload) {
  const [done, total] = Array.isArray(payload) ? payload : [0, null];
  $("#update-text").textContent = typeof total === "number" && total !== 0
    ? `Téléchargement de la mise à jour… ${Math.round((done / total) * 100)} %`
    : "Téléchargement de la mise à jour…";
}

async function installUpdate() {
  const install = $("#update-install");
  install.disabled = true;
  try {
    await invoke("install_update");
  } catch (e) {
    $("#update-text").textContent = `La mise à jour a échoué : ${String(e)}`;
    install.disabled = false;
  }
}

// ---------------------------------------------------------------------------------------------
// Start-up

function onKeyDown(event) {
  if (event.key !== "Escape") return;
  $("#menu").hidden = true;
  if (!$("#sheet").hidden) closeSheet();
  if (!$("#picker").hidden) cancelPicker();
}

function wirePage() {
  for (const tab of document.querySelectorAll(".tabs .tab")) {
    tab.addEventListener("click", () => setAuthMode(tab.dataset.mode));
  }
  $("#auth-form").addEventListener("submit", submitAuth);

  $("#menu-button").addEventListener("click", (event) => {
    event.stopPropagation();
    $("#menu").hidden = !$("#menu").hidden;
  });
  document.addEventListener("click", () => { $("#menu").hidden = true; });
  document.addEventListener("keydown", onKeyDown);

  $("#refresh").addEventListener("click", reloadDevices);
  $("#send-button").addEventListener("click", async () => sendPicked(await pickFiles()));
  $("#send-folder").addEventListener("click", pickFolder);
  $("#send-text").addEventListener("click", openSendText);
  $("#picker-cancel").addEventListener("click", cancelPicker);

  $("#open-dir").addEventListener("click", () => {
    invoke("reveal", { path: snapshot.settings.downloadDir }).catch(() => {});
  });
  $("#change-dir").addEventListener("click", changeDownloadDir);
  $("#accept-policy").addEventListener("change", changeAcceptPolicy);
  $("#test-notification").addEventListener("click", () => { invoke("test_notification").catch(() => {}); });
  $("#autostart").addEventListener("change", changeAutostart);
  $("#logout").addEventListener("click", logout);
  $("#update-install").addEventListener("click", installUpdate);

  fillMenu();
}

function subscribe() {
  const payloadOf = (handler) => (event) => handler(event ? event.payload : undefined);
  return Promise.allSettled([
    listen("quil-event", payloadOf((e) => {
      if (!e) return;
      if (e.type === "connected") setStatus(true);
      else if (e.type === "disconnected") setStatus(false);
    })),
    listen("history", payloadOf((entry) => { if (entry) onHistory(entry); })),
    listen("devices", payloadOf((devices) => {
      if (!snapshot || !Array.isArray(devices)) return;
      snapshot.devices = devices;
      renderDevices();
    })),
    listen("session", () => { refresh(); }),
    listen("pending-send", () => { refresh(); }),
    listen("update-available", payloadOf(renderUpdate)),
    listen("update-progress", payloadOf(showUpdateProgress)),
    listen(DRAG_ENTER, () => { if (snapshot && snapshot.loggedIn) $("#drop-hint").hidden = false; }),
    listen(DRAG_LEAVE, () => { $("#drop-hint").hidden = true; }),
    listen(DRAG_DROP, payloadOf((drop) => {
      $("#drop-hint").hidden = true;
      const paths = drop && Array.isArray(drop.paths) ? drop.paths : [];
      if (snapshot && snapshot.loggedIn && paths.length > 0) openPicker(paths);
    })),
  ]);
}

wirePage();
subscribe().then(refresh);
