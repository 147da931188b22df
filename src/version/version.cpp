#include "version/version.hpp"

#include "base/json.hpp"
#include "platform/executable.hpp"
#include "version/build_values.hpp"

namespace quorvane::version {

namespace json = base::json;

Info Get() {
  Info v;
  v.Version = build::kVersion;
  v.Commit = build::kCommit;
  v.BuildTime = build::kBuildTime;
  if (v.BuildTime.empty()) v.BuildTime = "dev";
  v.ExecutablePath = platform::ExecutablePath();
  return v;
}

std::string Display(const std::string& version) { return version.empty() ? "dev" : version; }

std::string Display() { return Display(build::kVersion); }

base::Json ToJson(const Info& v) {
  base::Json j = base::Json::object();
  j["version"] = v.Version;
  j["commit"] = v.Commit;
  j["build_time"] = v.BuildTime;
  j["executable_path"] = v.ExecutablePath;
  return j;
}

Info FromJson(const base::Json& j, Info*) {
  Info v;
  v.Version = json::GetString(j, "version");
  v.Commit = json::GetString(j, "commit");
  v.BuildTime = json::GetString(j, "build_time");
  v.ExecutablePath = json::GetString(j, "executable_path");
  return v;
}

}  // namespace quorvane::version
