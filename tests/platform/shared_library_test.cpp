#include "platform/shared_library.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/curl_library.hpp"

namespace quorvane::platform {
namespace {

using ::testing::HasSubstr;

TEST(SharedLibrary, OpensByNameAndFindsExportsOnly) {
  auto missing = SharedLibrary::Open("libqv-not-installed.so.7");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("libqv-not-installed.so.7"));

  auto libc = SharedLibrary::Open("libc.so.6");
  ASSERT_TRUE(libc) << libc.error().message();
  EXPECT_NE(libc->Symbol("strlen"), nullptr);
  EXPECT_EQ(libc->Symbol("qv_no_such_function"), nullptr);
}

// The transfer code loads libcurl on first use: a missing library, or one without the
// functions the table needs, is an error that names the cause, never a crash.
TEST(CurlLibrary, LoadsEveryFunctionOrSaysWhatIsMissing) {
  auto absent = http::curl::detail::Resolve("libqv-absent-curl.so.4");
  ASSERT_FALSE(absent);
  EXPECT_THAT(absent.error().message(), HasSubstr("libqv-absent-curl.so.4"));

  auto wrong = http::curl::detail::Resolve("libc.so.6");
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().message(), HasSubstr("libc.so.6: no function curl_"));

  auto lib = http::curl::Load();
  ASSERT_TRUE(lib) << lib.error().message();
#define QV_CURL_CHECK(name) EXPECT_NE((*lib)->name, nullptr) << #name;
  QV_CURL_FUNCTIONS(QV_CURL_CHECK)
#undef QV_CURL_CHECK
  EXPECT_EQ(&http::curl::Lib(), *lib);
  EXPECT_THAT(std::string((*lib)->easy_strerror(CURLE_OK)), HasSubstr("No error"));
}

}  // namespace
}  // namespace quorvane::platform
