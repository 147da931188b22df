// The agent's model as the context condenser's summariser.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "context/condense.hpp"
#include "provider/provider.hpp"

namespace quorvane::agent {

// One non-streaming request: the prompt as a single user message, at most 4000 output
// tokens; the reply's text, or the provider's error unchanged.
class CondenseAdapter : public context::CondenseProvider {
 public:
  CondenseAdapter(std::shared_ptr<provider::Provider> provider, std::string model)
      : provider_(std::move(provider)), model_(std::move(model)) {}
  base::Result<std::string> Summarize(const base::Context& ctx, std::string_view prompt) override;

 private:
  std::shared_ptr<provider::Provider> provider_;
  std::string model_;
};

}  // namespace quorvane::agent
