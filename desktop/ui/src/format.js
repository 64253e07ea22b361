// The texts the page shows for values: errors, sizes, names of files, times.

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

export function friendlyError(error) {
  const text = String(error);
  for (const [needle, shown] of ERROR_TEXTS) {
    if (text.includes(needle)) return shown;
  }
  return text;
}

export function human(bytes) {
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

export function basename(path) {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut < 0 ? path : path.slice(cut + 1);
}

export function lastSeen(device) {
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

export function duration(seconds) {
  if (!Number.isFinite(seconds)) return "";
  const s = Math.max(0, Math.round(seconds));
  const two = (n) => String(n).padStart(2, "0");
  if (s >= 3600) return `${Math.floor(s / 3600)} h ${two(Math.floor((s % 3600) / 60))}`;
  return `${Math.floor(s / 60)}:${two(s % 60)}`;
}

export function isWebLink(text) {
  return /^https?:\/\/\S+$/.test(String(text).trim());
}
