// What Telegram checks in a text sent with parse_mode HTML, for tests that must be
// refused as it would refuse: the tags it knows, each closed inside the tag it was
// opened in, and "<", ">", "&" only as tags and entities.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::test {

// Why Telegram would refuse the HTML ("" when it would take it).
std::string TelegramHTMLFault(std::string_view html);

}  // namespace quorvane::test
