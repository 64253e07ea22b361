// The page's start: every control wired to its action, the native events subscribed, then the
// first re-synchronisation. Nothing is kept in browser storage; every screen is rebuilt from
// get_state and from events (screens.js).

import { invoke, listen, DRAG_ENTER, DRAG_LEAVE, DRAG_DROP } from "./native.js";
import { snapshot } from "./state.js";
import { $ } from "./dom.js";
import { closeSheet } from "./dialogs.js";
import { setStatus, refresh } from "./screens.js";
import { setAuthMode, submitAuth, logout } from "./auth.js";
import { renderDevices, reloadDevices } from "./devices.js";
import { fillMenu } from "./menu.js";
import { sendPicked, pickFolder, openPicker, cancelPicker, openSendText } from "./sending.js";
import { pickFiles } from "./outbox.js";
import { onHistory } from "./transfers.js";
import { changeDownloadDir, changeAcceptPolicy, changeAutostart } from "./settings.js";
import { renderUpdate, showUpdateProgress, installUpdate } from "./update.js";

// Escape closes what is on top: the picker, which comes over the sheet, else the sheet.
function onKeyDown(event) {
  if (event.key !== "Escape") return;
  const menu = $("#menu");
  if (!menu.hidden) {
    const inMenu = menu.contains(document.activeElement);
    menu.hidden = true;
    if (inMenu) $("#menu-button").focus();
  }
  if (!$("#picker").hidden) cancelPicker();
  else if (!$("#sheet").hidden) closeSheet();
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
