// Reads the bodies of form posts that test servers receive: multipart/form-data (with
// files) and application/x-www-form-urlencoded.
//
//   auto parts = test::ParseFormData(req);       // from the Content-Type's boundary
//   EXPECT_EQ(parts[0].name, "chat_id");
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_server.hpp"

namespace quorvane::test {

struct FormField {
  std::string name;
  std::string filename;      // set for a file
  std::string content_type;  // the part's Content-Type, when given
  std::string value;
};

// The parts of a multipart body, or the pairs of a URL-encoded one; nullopt when the
// request is neither or the body is malformed.
std::optional<std::vector<FormField>> ParseFormData(const HttpRequest& req);
// The first field named `name`, or nullptr.
const FormField* FindField(const std::vector<FormField>& fields, std::string_view name);

}  // namespace quorvane::test
