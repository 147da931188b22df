// Golden-text checks shared by the record tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "protocol/records.hpp"

namespace quorvane::protocol::testing {

// Encodes and compares with the golden text, then decodes the golden text back and
// compares with the value.
template <typename T>
void RoundTrip(const T& value, const std::string& golden) {
  EXPECT_EQ(Encode(value), golden);
  auto back = Decode<T>(golden);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back == value) << "decoded value differs for " << golden;
}

}  // namespace quorvane::protocol::testing
