// crypto: the cryptography of the transfer engine and the device's protected storage.
//
// What it does
// - blake3.hpp: BLAKE3 (unkeyed, 32 bytes), incremental, SIMD kernel chosen at run time; the
//   integrity digest of direct transfers.
// - keys.hpp: secure random bytes, self-wiping 32-byte secrets, base64url without padding,
//   decode_key32, HKDF-SHA256.
// - envelope.hpp: wrap_metadata / unwrap_metadata, the FileMeta sealed to a device's X25519
//   key together with the per-file key.
// - stream.hpp: RelayEncryptor (seal_next / seal_last) and RelayDecryptor (push / finish), the
//   STREAM construction over XChaCha20-Poly1305 that carries relay payloads.
// - protect.hpp: protect / unprotect, the per-user data protection of stored secrets.
// - session_store.hpp: save_session / load_session ("session.json", protected at rest).
// - identity.hpp: DeviceIdentity and load_or_create_identity ("identity.json").
//
// Errors
// - Crypto with fixed texts for every cryptographic verdict; Io for files and the data
//   protection; Json for records that do not read; Protocol for an unknown identity version.
//   The texts are listed in each header.
//
// Threading
// - Everything is synchronous. Hashers, encryptors and decryptors belong to one task at a
//   time; the free functions are thread-safe. File operations block: run them on the blocking
//   pool from the event loop. No secret is ever logged.
#pragma once

#include "crypto/blake3.hpp"
#include "crypto/envelope.hpp"
#include "crypto/identity.hpp"
#include "crypto/keys.hpp"
#include "crypto/protect.hpp"
#include "crypto/session_store.hpp"
#include "crypto/stream.hpp"
