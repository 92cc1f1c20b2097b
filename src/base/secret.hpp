#pragma once
// Text from elsewhere (a server's report, an echo of what it was sent) made
// fit to show beside an error without giving a secret away.

#include <string>
#include <string_view>
#include <vector>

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

// A text to show, kept as the pieces it was assembled from, each of one of
// two sorts:
// - words that may carry the secret: whatever came from a server, the
//   connection text's own parts (a host, a user, a socket's path), a file's
//   path, an address the network gave. Any text that is not declared fixed
//   is of this sort, so that forgetting to say costs a garbled word, never
//   a password;
// - fixed words, declared with ShownText::fixed: the program's own and the
//   operating system's (a strerror text), which hold no secret.
// masked() hides the secret where it stands in words of the first sort, an
// occurrence that reaches across into fixed words included, and leaves an
// occurrence that lies wholly in fixed words alone: with the password "e",
// "Connection refused" stays as it is.
class ShownText {
 public:
  ShownText() = default;
  // Implicit on purpose: any text is of the first sort unless declared fixed.
  ShownText(const char* text) : ShownText(std::string_view(text)) {}
  ShownText(const std::string& text) : ShownText(std::string_view(text)) {}
  ShownText(std::string_view text) : text_(text), may_carry_(text.size(), true) {}

  static ShownText fixed(std::string_view words);

  ShownText& operator+=(const ShownText& more);
  friend ShownText operator+(ShownText a, const ShownText& b) { return a += b; }

  bool empty() const { return text_.empty(); }
  // The text as it was assembled, nothing masked or escaped: to compare, never to show.
  const std::string& plain() const { return text_; }

  // The text as mask_secret shows it, but for occurrences of `secret` that
  // lie wholly in fixed words. When nothing can stand in for the secret, the
  // fixed words alone.
  std::string masked(std::string_view secret) const;

  bool operator==(const ShownText&) const = default;

 private:
  std::string text_;
  std::vector<bool> may_carry_;  // one flag per byte of text_
};

}  // namespace base
