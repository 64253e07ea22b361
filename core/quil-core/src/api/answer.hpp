// What an HTTP answer's body means to the API client, from the body text alone (no socket),
// so that the readers of answers sent by the server can be exercised on any bytes.
//
// Contract
// - failed_answer(status, body): the error of an answer whose status is outside 200..299:
//   only the first kMaxErrorBody bytes of the body count (more may be given; they are
//   ignored); they are taken as lossy UTF-8 text; an ApiError body gives Api(status, its
//   error, its message), anything else Api(status, "http_error", that text).
// - read_answer_record(body, reader): a success answer's whole body read by a record
//   reader; a body the reader refuses is an Http error naming why (undecodable_body).
// - Pure functions: no I/O, any thread.
#pragma once

#include "util/error.hpp"

#include <cstdint>
#include <string_view>

namespace quil::api {

CoreError failed_answer(std::uint16_t status, std::string_view body);

// An answer body that the expected record's reader refused: an Http failure naming why.
CoreError undecodable_body(const CoreError& reader_error);

template <typename T>
Result<T> read_answer_record(std::string_view body, Result<T> (*reader)(std::string_view)) {
  auto record = reader(body);
  if (!record.ok()) return undecodable_body(record.error());
  return record;
}

}  // namespace quil::api
