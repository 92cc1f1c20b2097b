#pragma once
// Text from elsewhere (a server's report, an echo of what it was sent) made
// fit to show beside an error without giving a secret away.

#include <string>
#include <string_view>

namespace base {

// `text` as one printable line, as base::printable shows it, in which
// `secret` occurs in no form: not as it stands, not with its ASCII letters
// in the other case, and not spelled anew by the escaping (a backslash
// doubled, a control character written out). Each run of overlapping
// occurrences in `text`, and then each the escaping would make, becomes
// "***" (three of another character when the secret holds an asterisk). A
// secret that holds every character that could stand in for it leaves
// nothing to show: the result is then empty. An empty secret hides nothing.
std::string mask_secret(std::string_view text, std::string_view secret);

}  // namespace base
