/*
 * Turns the body of a recorded request into a flat list of form fields. The Content-Type header
 * decides the route: a multipart body is cut at its boundary and each part's headers are read for
 * names and type, while a URL-encoded body is split into pairs and unescaped. Malformed input
 * gives nullopt for the whole body, not a partial list.
 */
#include "support/form_data.hpp"

#include "base/text.hpp"
#include "platform/http_client.hpp"

namespace quorvane::test {

namespace {

// The value of `key=` in a header's parameters ("...; boundary=x"), quotes removed.
std::string HeaderParam(std::string_view header, std::string_view key) {
  for (const auto& piece : base::Split(header, ";")) {
    std::string_view p = base::TrimSpace(piece);
    // The key must start the piece and be followed by '=', so looking for "name" does not match
    // filename="a.txt".
    if (p.size() > key.size() && base::EqualFold(p.substr(0, key.size()), key) && p[key.size()] == '=') {
      std::string_view v = p.substr(key.size() + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return {};
}

std::optional<std::vector<FormField>> ParseMultipart(std::string_view body, const std::string& boundary) {
  const std::string delim = "--" + boundary;
  std::vector<FormField> out;
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return std::nullopt;
  for (;;) {
    pos += delim.size();
    // A delimiter followed by "--" closes the body, and anything after it is ignored; one followed
    // by CRLF opens another part.
    if (body.substr(pos, 2) == "--") return out;
    if (body.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return std::nullopt;
    FormField f;
    for (const auto& line : base::Split(body.substr(pos, head_end - pos), "\r\n")) {
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string_view name = base::TrimSpace(std::string_view(line).substr(0, colon));
      std::string_view value = base::TrimSpace(std::string_view(line).substr(colon + 1));
      if (base::EqualFold(name, "content-disposition")) {
        f.name = HeaderParam(value, "name");
        f.filename = HeaderParam(value, "filename");
      } else if (base::EqualFold(name, "content-type")) {
        f.content_type = std::string(value);
      }
    }
    size_t data = head_end + 4;
    // The CRLF before a delimiter belongs to the delimiter, not to the value, so a file's own
    // trailing newline survives.
    size_t next = body.find("\r\n" + delim, data);
    if (next == std::string_view::npos) return std::nullopt;
    f.value = std::string(body.substr(data, next - data));
    out.push_back(std::move(f));
    // Steps over that CRLF only, leaving pos on the delimiter that the top of the loop skips.
    pos = next + 2;
  }
}

}  // namespace

std::optional<std::vector<FormField>> ParseFormData(const HttpRequest& req) {
  std::string type = req.Header("content-type");
  if (base::StartsWith(base::ToLower(type), "multipart/form-data")) {
    // Taken from the header as sent, not from its lowercased copy, because boundaries are
    // case-sensitive.
    std::string boundary = HeaderParam(type, "boundary");
    if (boundary.empty()) return std::nullopt;
    return ParseMultipart(req.body, boundary);
  }
  if (base::StartsWith(base::ToLower(type), "application/x-www-form-urlencoded")) {
    std::vector<FormField> out;
    for (const auto& pair : base::Split(req.body, "&")) {
      if (pair.empty()) continue;
      // Without '=' the whole pair is the name: "a=1&b" gives a with "1" and b with an empty
      // value.
      size_t eq = pair.find('=');
      auto name = platform::http::QueryUnescape(std::string_view(pair).substr(0, eq));
      auto value = eq == std::string::npos ? std::optional<std::string>("")
                                           : platform::http::QueryUnescape(std::string_view(pair).substr(eq + 1));
      if (!name || !value) return std::nullopt;
      out.push_back({.name = *name, .value = *value});
    }
    return out;
  }
  return std::nullopt;
}

const FormField* FindField(const std::vector<FormField>& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace quorvane::test
