// The settings bar: download folder, acceptance policy, start with the session.

import { invoke } from "./native.js";
import { snapshot } from "./state.js";
import { $ } from "./dom.js";
import { friendlyError } from "./format.js";
import { message } from "./dialogs.js";

export function renderSettings() {
  const settings = snapshot.settings || {};
  const dir = $("#open-dir");
  dir.textContent = settings.downloadDir || "";
  dir.title = settings.downloadDir || "";
  $("#autostart").checked = Boolean(snapshot.autostart);
  $("#accept-policy").value = settings.acceptPolicy || "always";
}

export async function changeDownloadDir() {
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

export async function changeAcceptPolicy() {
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

export async function changeAutostart() {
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
