/*
 * Gathers the values fixed at build time and the running executable's path into one record, and
 * converts that record to and from JSON through a single shared field list.
 */
#include "version/version.hpp"

#include "base/json.hpp"
#include "base/json_strict.hpp"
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

// Both parameters are generic so that one list serves a const record when writing and a mutable
// one when reading.
constexpr auto kInfoFields = [](auto& f, auto& v) {
  f.Always("version", v.Version);
  f.Always("commit", v.Commit);
  f.Always("build_time", v.BuildTime);
  f.Always("executable_path", v.ExecutablePath);
};

base::Json ToJson(const Info& v) { return json::Write(v, kInfoFields); }

Info FromJson(const base::Json& j, Info*) { return json::ReadTolerant<Info>(j, kInfoFields); }

}  // namespace quorvane::version
