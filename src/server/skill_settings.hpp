// The skill entries of the settings (skills.config): how an entry is matched to a
// skill, recorded, forgotten and handed to the skills manager as overrides.
//
// An entry names a skill by content path, by name, or both. When the request and the
// entry both have a path, the paths decide (compared after lexical cleaning, letter
// case counts); otherwise the names do (trimmed, letter case ignored).
#pragma once

#include <string>
#include <vector>

#include "config/settings.hpp"
#include "skills/skill.hpp"

namespace quorvane::server {

// `name` and `content_path` arrive trimmed.
bool SkillConfigMatches(const config::SkillConfigEntry& entry, const std::string& name,
                        const std::string& content_path);
// The first matching entry takes the state ("on" when enabling a skill whose visibility
// is empty or "off", else kept; "off" when disabling); without one an entry is added.
void RecordSkillEnabled(std::vector<config::SkillConfigEntry>& entries, const std::string& name,
                        const std::string& content_path, bool enabled);
// Drops every matching entry.
void ForgetSkill(std::vector<config::SkillConfigEntry>& entries, const std::string& name,
                 const std::string& content_path);
// One override per entry that names a skill, fields trimmed, in the entries' order.
std::vector<skills::SkillOverride> SkillOverrides(const std::vector<config::SkillConfigEntry>& entries);

}  // namespace quorvane::server
