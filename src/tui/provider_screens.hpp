// The text screens of the provider, model and key commands: the provider list, one
// provider's diagnosis and the model picker with its groups.
#pragma once

#include <string>
#include <vector>

#include "config/providers.hpp"
#include "config/settings.hpp"

namespace quorvane::tui {

// "**Providers**", the commands, then one line per provider ("*" marks the settings'
// provider).
std::string RenderProviderPicker(const std::vector<config::AvailableProvider>& providers,
                                 const config::Settings& settings);
// The first provider with that id, or "Provider `<id>` not found.".
std::string RenderProviderDoctor(const std::vector<config::AvailableProvider>& providers, const std::string& id);
// Every model in its group (Free, BYOK, Subscription, Limited, Deprecated), at most 12
// lines a group and a line counting the rest.
std::string RenderModelPicker(const std::vector<config::AvailableProvider>& providers,
                              const config::Settings& settings);
// The group a model is listed under.
std::string ModelGroup(const config::AvailableProvider& p, const config::AvailableModel& m);

}  // namespace quorvane::tui
