// The last state read from the native side (get_state), kept in memory only: nothing of the
// page is ever put in browser storage. Every module reads it; only setSnapshot replaces it.

export let snapshot = null;

export function setSnapshot(state) {
  snapshot = state;
}

export function others() {
  return (snapshot ? snapshot.devices : []).filter((d) => !d.current);
}

export function ownDevices() {
  return (snapshot ? snapshot.devices : []).filter((d) => !d.shared);
}
