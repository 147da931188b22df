// The build's version record.
#pragma once

#include <string>

#include "base/json_fwd.hpp"

namespace quorvane::version {

struct Info {
  std::string Version;         // "version": version text fixed at build time
  std::string Commit;          // "commit": short source-revision id ("" when unknown)
  std::string BuildTime;       // "build_time": RFC 3339; "dev" when the build set none
  std::string ExecutablePath;  // "executable_path": "" when the system cannot tell
  bool operator==(const Info&) const = default;
};

// The record of this build and the running executable.
Info Get();

// The version text for display: "dev" when the version is empty.
std::string Display();
// The same rule for a given version text.
std::string Display(const std::string& version);

// Every key is always written.
base::Json ToJson(const Info& v);
Info FromJson(const base::Json& j, Info*);

}  // namespace quorvane::version
