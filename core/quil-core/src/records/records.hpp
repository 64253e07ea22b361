// records: every record that crosses the core's boundary, with its strict reader and its
// writer, plus the frame codec of the direct-transfer stream.
//
// What it does
// - json.hpp: the strict JSON text reader (one value, only space/tab/LF/CR around it, no
//   byte-order mark, nesting at most 128, UTF-8 strings, object members kept in order with
//   duplicates) and the compact / indented writer.
// - reader.hpp: the table-driven record reader and writer every record uses (exact keys,
//   unknown keys skipped, repeated key and first missing required key named, null only for
//   optional fields, unsigned 64-bit integers without sign/fraction/exponent, exact
//   enumeration texts, never a partial record).
// - api.hpp (Device, Devices, NamedDevice, PairingCode, Redeemed, Account, Registered,
//   ApiError, RedeemSummary, device_label), transfer.hpp (Transfer, TransferMode,
//   TransferState, Transfers, CreateTransfer, Share, Shares), auth.hpp (TokenResponse,
//   LoginResponse, Session and the text of "session.json"), file_meta.hpp (FileMeta),
//   server_message.hpp (ServerMessage, the "hello" and "ping" messages), direct.hpp
//   (DirectHeader, DirectAccept, DirectResult), event.hpp (CoreEvent, EventSink).
// - stream.hpp / frame.hpp / pipe.hpp: the abstract byte stream of a direct transfer, the
//   length-prefixed frame (u32 big-endian, at most 65536) over it, and an in-memory pipe.
//
// Errors
// - Readers give a CoreError of kind Json whose wrapped text (json::message_of) is the
//   reader's message, e.g. "missing field `name`", "duplicate field `id`", "invalid type:
//   string \"x\", expected struct Device", "trailing characters at line 1 column 9".
//   Callers that report a body as an HTTP failure take that message into their own kind.
// - Writers give a Json CoreError only when a text to write is not valid UTF-8.
// - Frames: QuicRead / QuicWrite from the stream, Protocol "frame too large", Json.
// - Nothing here throws out of the module.
//
// Threading
// - Records and codecs are pure functions over values: no shared state, no locks, no I/O.
// - Frame functions only touch the stream they are given; the pipe is thread-safe.
#pragma once

#include "records/api.hpp"
#include "records/auth.hpp"
#include "records/direct.hpp"
#include "records/event.hpp"
#include "records/file_meta.hpp"
#include "records/frame.hpp"
#include "records/json.hpp"
#include "records/pipe.hpp"
#include "records/reader.hpp"
#include "records/server_message.hpp"
#include "records/stream.hpp"
#include "records/transfer.hpp"
