// Which screen shows, the connection status, and the re-synchronisation that rebuilds every
// screen from get_state.

import { invoke } from "./native.js";
import { setSnapshot } from "./state.js";
import { $ } from "./dom.js";
import { closeSheet } from "./dialogs.js";
import { renderDevices } from "./devices.js";
import { loadHistory, renderHistory } from "./transfers.js";
import { renderSettings } from "./settings.js";
import { renderUpdate } from "./update.js";
import { openPicker } from "./sending.js";

export function setStatus(connected, text) {
  const dot = $("#status .dot");
  dot.className = connected ? "dot on" : "dot warn";
  $("#status-text").textContent = text || (connected ? "Connecté" : "Hors ligne — nouvelle tentative…");
}

export async function refresh() {
  let state;
  try {
    state = await invoke("get_state");
  } catch (_) {
    return;
  }
  setSnapshot(state);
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

  loadHistory(state.history);
  renderDevices();
  renderHistory();
  renderSettings();
  renderUpdate(state.update);
  $("#version").textContent = `Version ${state.version}`;
  setStatus(true);
  if (state.pendingSend && state.pendingSend.length > 0) openPicker(state.pendingSend);
}
