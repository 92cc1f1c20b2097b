#pragma once
// Keeping a secret out of text that is shown: a server may echo what it was
// sent, folded or quoted, in the message it returns.

#include <string>
#include <string_view>

namespace base {

// `text` with each occurrence of `secret`, ASCII letters matched in either
// case, replaced by "***". An empty secret changes nothing.
std::string without_secret(std::string_view text, std::string_view secret);

}  // namespace base
