// Small helpers for the record tests: the reader message of a failed result.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "records/json.hpp"

namespace quil::test {

template <class R>
std::string json_message(const R& r) {
  if (r.ok()) return "<ok>";
  EXPECT_EQ(r.error().kind(), ErrorKind::Json);
  return json::message_of(r.error());
}

}  // namespace quil::test
