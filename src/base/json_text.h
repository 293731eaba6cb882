#pragma once

#include <string>
#include <string_view>

namespace zavivede {

// Appends the text as a JSON string literal (quotes included). Besides what
// JSON requires, "<", ">", "&", U+2028 and U+2029 are written as \u escapes,
// so a reply can never be read as markup or script, and bytes that are not
// valid UTF-8 become U+FFFD. Every JSON text the agent writes goes through this.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace zavivede
