// Handing files to the native side for one device: the file picker and send_files. Both the
// device rows ("↗") and the send choices use it, so it depends on neither.

import { invoke } from "./native.js";
import { friendlyError } from "./format.js";
import { message } from "./dialogs.js";

export async function send(deviceId, files) {
  try {
    await invoke("send_files", { deviceId, files });
  } catch (e) {
    await message(friendlyError(e));
  }
}

export async function pickFiles() {
  try {
    return await invoke("pick_files");
  } catch (_) {
    return [];
  }
}

export async function pickFilesFor(deviceId) {
  const paths = await pickFiles();
  if (Array.isArray(paths) && paths.length > 0) await send(deviceId, paths);
}
