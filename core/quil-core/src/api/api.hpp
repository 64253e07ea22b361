// api: the device's client of the service's HTTP API.
//
// What it does
// - http_client.hpp: HttpClient, a small HTTP/1.1 client on Beast and OpenSSL: pooled
//   keep-alive connections, a connect time-out that includes the TLS handshake (10 s), a read
//   time-out (60 s) that starts once the request has been written and restarts with every
//   piece of answer data, verified HTTPS (system roots plus optional extra roots, host name or
//   IP checked, SNI), fixed or streamed request bodies, answer bodies read whole or in pieces.
// - api_client.hpp: ApiClient (session under an asynchronous lock, token renewal 30 s before
//   expiry, one renewal and one retry after a 401, "device_revoked" as DeviceRevoked, the
//   answer check), every server operation, log_in and register_account.
// - ws_client.hpp: the live session's WebSocket client.
//
// Errors
// - Http: transport failures, time-outs, TLS, an address that does not parse, a body that
//   cannot be sent or read, a success answer that is not the expected record.
// - Api(status, code, message): a status outside 200..299; code "http_error" with the whole
//   body as lossy UTF-8 text when the body is not an ApiError.
// - DeviceRevoked: a first 401 whose code is "device_revoked".
// - Io / Json: the session file (load, or the write after a login or renewal).
// - Identifiers put into paths are percent-encoded as one segment, so they never change the
//   path requested.
//
// Threading
// - Everything is asynchronous (Asio coroutines) except build_http_client, from_session and
//   load_saved_session. An ApiClient is shared by reference counting and used by any number
//   of coroutines at once; the session lock is held only for a copy or a whole renewal.
//   I/O objects must go before the io_context they ran on.
//
// Pitfall (g++ 12): do not put aggregate or closure temporaries inside a co_await expression,
// and do not hand a capturing lambda to co_spawn; the compiler destroys them twice. Create the
// awaitable first (`auto task = f(...); co_await std::move(task);`).
#pragma once

#include "api/api_client.hpp"
#include "api/http_client.hpp"
#include "api/ws_client.hpp"
