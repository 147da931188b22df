// Fuzz target: the one parse of a tool call's arguments, the model's own text, that the
// approval judges. Any text gives an answer without a crash (deep nesting, bad UTF-8 and
// repeated keys included); every path is a non-empty text listed once; what runs, and the
// folder it runs in, are the values the tool's own decoder reads, or nothing. A page's
// address (the browser's judge reads every one) is read without a crash.
#include <algorithm>
#include <string>

#include "base/json.hpp"
#include "fuzz_check.hpp"
#include "tools/args.hpp"
#include "tools/browser_tools.hpp"
#include "tools/call_targets.hpp"

namespace tools = quorvane::tools;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = quorvane::fuzz::AsText(data, size);
  (void)tools::detail::LocalNetworkOfURL(text);
  (void)tools::detail::LocalFileOfURL(text);
  for (std::string_view tool : {"execute_python", "send_input", "execute_command", "start_terminal", "read_file"}) {
    const tools::ToolTraits* row = tools::FindToolTraits(tool);
    const tools::CallTargets t = tools::ParseCallTargets(row, text);
    if (const std::string_view folder_key = tools::FolderKey(tool); folder_key.empty()) {
      QV_FUZZ_CHECK(t.folder.empty());
    } else {
      std::string folder;
      if (tools::DecodeArgs(quorvane::base::RawJson{std::string(text)}, {{folder_key, &folder}})) {
        QV_FUZZ_CHECK(t.folder == folder);
      }
    }
    for (size_t i = 0; i < t.paths.size(); ++i) {
      QV_FUZZ_CHECK(!t.paths[i].empty());
      QV_FUZZ_CHECK(std::count(t.paths.begin(), t.paths.end(), t.paths[i]) == 1);
    }
    const std::string_view key = tools::PayloadKey(row->payload);
    if (key.empty()) {
      QV_FUZZ_CHECK(t.runs.empty());
      continue;
    }
    std::string decoded;
    if (tools::DecodeArgs(quorvane::base::RawJson{std::string(text)}, {{key, &decoded}})) {
      QV_FUZZ_CHECK(t.runs == decoded);
    }
  }
  return 0;
}
