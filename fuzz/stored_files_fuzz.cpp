// Fuzz target: readers of files a user or another process may have written by hand or
// cut short: project permissions (YAML), project rules (front matter), the vector store,
// session files and the messenger state file (JSON). The first byte picks the reader, the rest is the file. Any
// text must load or fail with an error; what loads must write out as text that loads
// again to the same content.
#include <string>

#include "agent/session/session.hpp"
#include "fuzz_check.hpp"
#include "index/vector_store.hpp"
#include "rules/rules.hpp"
#include "safeguard/project_permissions.hpp"
#include "state/state.hpp"

namespace qv = quorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text = qv::fuzz::AsText(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      (void)qv::safeguard::ParsePermissionConfig(text);
      break;
    case 1:
      (void)qv::rules::ParseRule(text);
      break;
    case 2:
      if (auto docs = qv::index::DecodeDocuments(text)) {
        std::vector<std::shared_ptr<const qv::index::Document>> shared;
        for (auto& d : *docs) shared.push_back(std::make_shared<const qv::index::Document>(std::move(d)));
        if (auto written = qv::index::EncodeDocuments(shared)) {
          auto again = qv::index::DecodeDocuments(*written);
          QV_FUZZ_CHECK(again.has_value());
          QV_FUZZ_CHECK(again->size() == shared.size());
        }
      }
      break;
    case 4:
      if (auto st = qv::state::DecodeState(text)) {
        std::string written = qv::state::EncodeState(*st);
        auto again = qv::state::DecodeState(written);
        QV_FUZZ_CHECK(again.has_value());
        QV_FUZZ_CHECK(qv::state::EncodeState(*again) == written);
      }
      break;
    default:
      if (auto session = qv::agent::session::DecodeSessionData(text)) {
        std::string written = qv::agent::session::EncodeSessionData(*session);
        auto again = qv::agent::session::DecodeSessionData(written);
        QV_FUZZ_CHECK(again.has_value());
        QV_FUZZ_CHECK(qv::agent::session::EncodeSessionData(*again) == written);
      }
      break;
  }
  return 0;
}
