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
import { settleFocus } from "./focus.js";

export function setStatus(connected, text) {
  const dot = $("#status .dot");
  dot.className = connected ? "dot on" : "dot warn";
  const shown = text || (connected ? "Connecté" : "Hors ligne — nouvelle tentative…");
  // A narrow window cuts the text; the tooltip keeps it whole.
  $("#status-text").textContent = shown;
  $("#status-text").title = shown;
}

export async function refresh() {
  let state;
  try {
    state = await invoke("get_state");
  } catch (_) {
    return;
  }
  setSnapshot(state);
  // The focus moves only when something held it (a field of the sign-in form, a button of the
  // main screen): at start-up nothing does, and nothing takes it.
  const hadFocus = document.activeElement !== null && document.activeElement !== document.body;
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
    if (hadFocus) settleFocus();
    return;
  }

  loadHistory(state.history);
  renderDevices();
  renderHistory();
  renderSettings();
  renderUpdate(state.update);
  $("#version").textContent = `Version ${state.version}`;
  setStatus(true);
  if (hadFocus) settleFocus();
  if (state.pendingSend && state.pendingSend.length > 0) openPicker(state.pendingSend);
}
