// The README's reference keeps up with the code: every message text the adapter can print is
// taken from the sources and looked up in the README's "## Messages" section.
//
// A message is a string literal in a message context: an argument, however deeply nested, of a
// call that makes or carries an error (`base::fail`, `std::unexpected`, the MySQL error kinds,
// a skip reason, ...), a literal in the body of a function that builds one (the usage text, the
// URL error texts), a literal in `namespace client_error`, or a literal assigned to a variable that
// holds an error or is itself what a `fail(...)` returns. Placeholders need no normalising: the
// code's fixed pieces between them are what must appear, each on its own.

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Calls and functions whose literals are message text.
const std::set<std::string> message_contexts = {
    "fail",        "fail_run",   "unexpected", "prefixed",  "kind",         "parse_error", "invalid_value",
    "usage_text",  "error_line", "Skip",       "write_note", "client_error", "cat",         "openssl_reason",
    "bad",         "note_transport", "server_report", "kind_name", "codec_error", "driver_error",
    "failure",     "refuse",     "ClientError", "fail_row",  "fault",        "fault_of",    "at_character",
    "parse_url_hosts",
};

struct Literal {
  std::string text;
  std::vector<std::string> contexts;  // innermost first: the calls, functions and namespaces around it
  std::string target;                 // the variable its statement assigns to, if any
};

bool is_ident(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

void append_utf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The identifier that ends just before `end` (white space skipped), or "".
std::string ident_before(const std::string& code, std::size_t end) {
  while (end > 0 && std::isspace(static_cast<unsigned char>(code[end - 1])) != 0) --end;
  std::size_t start = end;
  while (start > 0 && is_ident(code[start - 1])) --start;
  return code.substr(start, end - start);
}

// What names the block or call opened at `open`: the call's name, or for a body after a
// parameter list the function's name.
std::string opener_name(const std::string& code, std::size_t open) {
  std::size_t end = open;
  while (end > 0 && std::isspace(static_cast<unsigned char>(code[end - 1])) != 0) --end;
  std::string name = ident_before(code, end);
  for (const char* qualifier : {"const", "noexcept", "override"}) {
    if (name == qualifier) {
      end -= name.size();
      while (end > 0 && std::isspace(static_cast<unsigned char>(code[end - 1])) != 0) --end;
      name = ident_before(code, end);
    }
  }
  if (code[open] == '{' && name.empty() && end > 0 && code[end - 1] == ')') {
    int depth = 0;
    for (std::size_t i = end; i-- > 0;) {
      if (code[i] == ')') ++depth;
      if (code[i] == '(' && --depth == 0) return ident_before(code, i);
    }
  }
  return name;
}

// The string literals of one source text, with their contexts. `code` is the text without
// comments, each literal replaced by a bare "" so that brackets inside it count for nothing.
std::vector<Literal> scan(const std::string& src) {
  std::string code;
  std::vector<std::pair<std::size_t, std::string>> found;  // position in code, decoded text
  std::size_t i = 0;
  while (i < src.size()) {
    const char c = src[i];
    if (c == '/' && i + 1 < src.size() && src[i + 1] == '/') {
      while (i < src.size() && src[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < src.size() && src[i + 1] == '*') {
      const std::size_t end = src.find("*/", i + 2);
      i = end == std::string::npos ? src.size() : end + 2;
      code += ' ';
    } else if (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(src[i - 1])) != 0)) {
      code += "' '";
      for (++i; i < src.size() && src[i] != '\''; ++i) {
        if (src[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '"') {
      std::string text;
      const bool raw = !code.empty() && code.back() == 'R' && !(code.size() > 1 && is_ident(code[code.size() - 2]) &&
                                                               code[code.size() - 2] != '8');
      if (raw) {
        const std::size_t open = src.find('(', i);
        const std::string close = ")" + src.substr(i + 1, open - i - 1) + "\"";
        const std::size_t end = src.find(close, open);
        text = src.substr(open + 1, end - open - 1);
        i = end + close.size();
        code.pop_back();
      } else {
        for (++i; i < src.size() && src[i] != '"'; ++i) {
          if (src[i] != '\\') {
            text += src[i];
            continue;
          }
          const char e = src[++i];
          switch (e) {
            case 'n': text += '\n'; break;
            case 't': text += '\t'; break;
            case 'r': text += '\r'; break;
            case '0': text += '\0'; break;
            case 'x': case 'u': case 'U': {
              const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
              const unsigned long cp = std::stoul(src.substr(i + 1, digits), nullptr, 16);
              if (e == 'x') text += static_cast<char>(cp);
              else append_utf8(text, cp);
              i += digits;
              break;
            }
            default: text += e;
          }
        }
        ++i;
      }
      // "a" "b" is one literal.
      std::size_t back = code.size();
      while (back > 0 && std::isspace(static_cast<unsigned char>(code[back - 1])) != 0) --back;
      if (!found.empty() && back >= 2 && code.compare(back - 2, 2, "\"\"") == 0 && found.back().first == back - 2) {
        found.back().second += text;
      } else {
        found.emplace_back(code.size(), text);
        code += "\"\"";
      }
    } else {
      code += c;
      ++i;
    }
  }

  std::vector<Literal> out;
  for (const auto& [at, text] : found) {
    Literal literal{text, {}, {}};
    int depth = 0;
    bool in_statement = true;
    std::size_t statement_start = 0;
    for (std::size_t k = at; k-- > 0;) {
      const char c = code[k];
      if (c == ')' || c == ']' || c == '}') {
        if (depth == 0 && c == '}' && in_statement) {
          statement_start = k + 1;
          in_statement = false;
        }
        ++depth;
      } else if (c == '(' || c == '[' || c == '{') {
        if (depth > 0) {
          --depth;
          continue;
        }
        if (c == '{' && in_statement) {
          statement_start = k + 1;
          in_statement = false;
        }
        literal.contexts.push_back(opener_name(code, k));
      } else if (c == ';' && depth == 0 && in_statement) {
        statement_start = k + 1;
        in_statement = false;
      }
    }
    const std::string statement = code.substr(statement_start, at - statement_start);
    static const std::regex assignment(R"(([A-Za-z_][A-Za-z0-9_]*)\s*[+]?=[^=])");
    if (std::smatch m; std::regex_search(statement, m, assignment)) literal.target = m[1];
    out.push_back(std::move(literal));
  }
  return out;
}

bool is_message(const Literal& literal, const std::string& code) {
  for (const std::string& context : literal.contexts) {
    if (message_contexts.contains(context)) return true;
  }
  if (literal.target.empty()) return false;
  static const std::regex error_name("fail|error|message|cause|report|(^|_)fault", std::regex::icase);
  if (std::regex_search(literal.target, error_name)) return true;
  const std::regex returned("fail\\((std::string\\()?" + literal.target + "\\)");
  return std::regex_search(code, returned);
}

// Texts that never reach the user as they are: the SCRAM exchange's end, reported as the
// PostgreSQL error kind "authentication error", and the pieces of a TLS session's faults after
// the handshake, which PostgreSQL reports as its kinds and MySQL as `TlsError { TLS read: … }`
// (the README names that form). A failed handshake's reason is shown when the operator asks for
// the detail of a failure.
bool never_printed(const std::string& file, const Literal& literal) {
  if (file == "pg/scram.cpp") return true;
  if (file != "tls/tls.cpp") return false;
  return std::ranges::any_of(literal.contexts, [](const std::string& c) { return c == "read" || c == "write"; });
}

// Pieces of a message short of three letters or digits (": ", " { ") say nothing alone.
std::string piece(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\n");
  if (first == std::string::npos) return {};
  const std::string trimmed = text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
  const auto alnum = std::ranges::count_if(trimmed, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
  return alnum >= 3 ? trimmed : std::string();
}

struct Message {
  std::string file;
  std::string text;
};

std::vector<Message> messages_in(const fs::path& dir) {
  std::vector<Message> out;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const auto ext = entry.path().extension();
    if (entry.is_regular_file() && (ext == ".cpp" || ext == ".hpp")) files.push_back(entry.path());
  }
  std::ranges::sort(files);
  for (const fs::path& path : files) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string src = buffer.str();
    const std::string file = fs::relative(path, dir).generic_string();
    for (const Literal& literal : scan(src)) {
      if (!is_message(literal, src) || never_printed(file, literal)) continue;
      if (std::string p = piece(literal.text); !p.empty()) out.push_back({file, p});
    }
  }
  return out;
}

std::string readme_section(const std::string& title) {
  std::ifstream in(std::string(SOURCE_DIR) + "/README.md", std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string readme = buffer.str();
  const std::size_t start = readme.find("\n## " + title + "\n");
  if (start == std::string::npos) return {};
  const std::size_t end = readme.find("\n## ", start + 1);
  return readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string messages_section() { return readme_section("Messages"); }

bool contains(const std::vector<std::string>& texts, const std::string& wanted) {
  return std::ranges::find(texts, wanted) != texts.end();
}

std::vector<std::string> texts_of(const std::string& src) {
  std::vector<std::string> out;
  for (const Literal& literal : scan(src)) {
    if (!is_message(literal, src)) continue;
    if (std::string p = piece(literal.text); !p.empty()) out.push_back(p);
  }
  return out;
}

TEST(Reference, ExtractionFromSourceText) {
  struct Case {
    const char* name;
    std::string src;
    std::vector<std::string> messages;      // must be found
    std::vector<std::string> not_messages;  // must not be
  };
  const std::vector<Case> cases = {
      {"a literal passed to fail",
       R"(if (x) return base::fail("the thing broke: " + reason);)",
       {"the thing broke:"}, {}},
      {"literals nested in calls inside fail",
       R"(return base::fail("connecting: " + kind("IoError", std::strerror(errno)));)",
       {"connecting:", "IoError"}, {}},
      {"adjacent literals are one, escapes decoded",
       "return base::fail(\"a `dsn` \"\n    \"says \\\"env:NAME\\\" \\u2026\");",
       {"a `dsn` says \"env:NAME\" \xE2\x80\xA6"}, {}},
      {"comments are not code",
       "// base::fail(\"commented out\")\n/* fail(\"also\") */ run(\"select 1\");",
       {}, {"commented out", "also", "select 1"}},
      {"a statement's SQL is no message",
       R"x(auto v = single_value(st, "select pg_catalog.pg_is_in_recovery()");)x",
       {}, {"select pg_catalog.pg_is_in_recovery()"}},
      {"the body of a function that builds a message",
       "std::string usage_text(std::string_view p) {\n  return \"usage: \" + std::string(p);\n}",
       {"usage:"}, {}},
      {"a constant that fail returns",
       "constexpr std::string_view invalid = \"invalid connection string\";\n"
       "base::Result<int> f() { return base::fail(std::string(invalid)); }",
       {"invalid connection string"}, {}},
      {"a constant never failed with",
       "constexpr std::string_view dir = \"/var/run/postgresql\";",
       {}, {"/var/run/postgresql"}},
      {"a literal in namespace client_error",
       "namespace client_error {\ninline constexpr std::string_view db = \"db error\";\n}",
       {"db error"}, {}},
      {"an error held in a variable",
       R"(failed_ = n == 0 ? std::string("standard output took no bytes") : other;)",
       {"standard output took no bytes"}, {}},
      {"a skip reason",
       R"(if (!text) return write(records::Skip{address, "the `text` column is null"});)",
       {"the `text` column is null"}, {}},
      {"the fixed words of a cause, in a fault or assigned to one",
       "if (!k) fault = ShownText::fixed(\"a parameter without \\\"=\\\"\") + where;\n"
       "if (!user) return fault(ShownText::fixed(\"a user name\") + name);",
       {"a parameter without \"=\"", "a user name"}, {}},
      {"brackets inside literals do not count",
       R"x(out += "\\u{"; x = f(")"); return base::fail("after (brackets)");)x",
       {"after (brackets)"}, {}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> found = texts_of(c.src);
    for (const std::string& m : c.messages) EXPECT_TRUE(contains(found, m)) << c.name << ": missed " << m;
    for (const std::string& m : c.not_messages) EXPECT_FALSE(contains(found, m)) << c.name << ": took " << m;
  }
}

TEST(Reference, EveryMessageOfTheCodeIsInTheReadme) {
  const std::string section = messages_section();
  ASSERT_FALSE(section.empty()) << "README.md has no \"## Messages\" section";

  const std::vector<Message> messages = messages_in(fs::path(SOURCE_DIR) / "src");
  // The extraction itself still works: a few messages of every stage are among what it found.
  std::vector<std::string> texts;
  for (const Message& m : messages) texts.push_back(m.text);
  for (const char* known : {"asked for protocol", "this corpus needs a `", "db error", "invalid connection string",
                            "Unknown URL parameter `", "MySqlError", "the `extra` column is not a JSON object",
                            "holds no certificate", "a row has no `address`, or it is null"}) {
    EXPECT_TRUE(contains(texts, known)) << "the extraction no longer finds \"" << known << "\"";
  }

  std::string missing;
  std::set<std::string> reported;
  for (const Message& m : messages) {
    if (section.find(m.text) != std::string::npos || !reported.insert(m.text).second) continue;
    missing += "  src/" + m.file + ": \"" + m.text + "\"\n";
  }
  EXPECT_TRUE(missing.empty()) << "these message texts of the code are missing from README.md's "
                                  "\"## Messages\" section (add each, with its likely causes and what to check):\n"
                               << missing;
}

// The code spans of a Markdown text: `a`, or ``a `b` c`` with its inner back quotes.
std::vector<std::string> code_spans(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '`') {
      ++i;
      continue;
    }
    std::size_t ticks = 0;
    while (i + ticks < text.size() && text[i + ticks] == '`') ++ticks;
    const std::string fence(ticks, '`');
    const std::size_t end = text.find(fence, i + ticks);
    if (end == std::string::npos) break;
    std::string span = text.substr(i + ticks, end - i - ticks);
    if (ticks > 1 && span.size() >= 2 && span.front() == ' ' && span.back() == ' ') span = span.substr(1, span.size() - 2);
    out.push_back(span);
    i = end + ticks;
  }
  return out;
}

// What Troubleshooting shows an operator is a message the reference lists. A text there that
// carries a stage ("connecting: ", "the query: ", …) or the program's name must be one of the
// message forms in "## Messages" (whose placeholders stand for anything), where the test above
// ties every message to the code; a text without either is checked when it has such a form,
// and is otherwise taken for a description ("1049 (42000) Unknown database").
TEST(Reference, TroubleshootingQuotesOnlyListedMessages) {
  const std::string troubleshooting = readme_section("Troubleshooting");
  ASSERT_FALSE(troubleshooting.empty()) << "README.md has no \"## Troubleshooting\" section";
  // A message without the program's name and its stage, and whether it had either.
  static const std::regex stage("^(adapter-sql: )?((connecting|the query|reading|`dsn`): )?");
  auto bare = [](const std::string& span, bool* claimed = nullptr) {
    const std::string trimmed = piece(span).empty() ? span : piece(span);
    std::smatch m;
    std::regex_search(trimmed, m, stage);
    if (claimed != nullptr) *claimed = m.length(0) > 0;
    return trimmed.substr(static_cast<std::size_t>(m.length(0)));
  };
  static const std::regex special(R"([.^$|()\[\]*+?\\])");
  static const std::regex placeholder(R"(\{[^}]*\})");
  std::vector<std::regex> forms;
  for (const std::string& span : code_spans(messages_section())) {
    const std::string form = bare(span);
    // A form that is all placeholder ("{operating system's reason}") would match any text.
    if (piece(std::regex_replace(form, placeholder, "")).empty()) continue;
    forms.emplace_back(std::regex_replace(std::regex_replace(form, special, "\\$&"), placeholder, ".+"));
  }
  auto listed = [&](const std::string& text) {
    return std::ranges::any_of(forms, [&](const std::regex& form) { return std::regex_match(text, form); });
  };
  std::string missing;
  std::size_t checked = 0;
  std::stringstream rows(troubleshooting);
  for (std::string row; std::getline(rows, row);) {
    if (!row.starts_with("| ") || row.starts_with("| mistake") || row.starts_with("|---")) continue;
    // | mistake | what you see | fix |
    const std::size_t a = row.find(" | ");
    const std::size_t b = row.find(" | ", a + 3);
    for (const std::string& span : code_spans(row.substr(a + 3, b - a - 3))) {
      if (span.starts_with("\u2026")) continue;  // the rest of the message before it
      bool claimed = false;
      const std::string text = bare(span, &claimed);
      const bool found = listed(text);
      if (found || claimed) ++checked;
      if (claimed && !found) missing += "  \"" + span + "\" in: " + row.substr(0, 60) + "\n";
    }
  }
  EXPECT_GE(checked, 15u) << "the extraction no longer finds Troubleshooting's messages";
  EXPECT_TRUE(missing.empty()) << "Troubleshooting quotes these, which \"## Messages\" does not list:\n" << missing;
}

// The certificate faults the README names are the TLS library's own words for them.
TEST(Reference, CertificateFaultsAreTheLibrarysWords) {
  std::ifstream in(std::string(SOURCE_DIR) + "/README.md", std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string readme = buffer.str();
  std::set<std::string> library;
  for (long code = 0; code < 256; ++code) library.insert(X509_verify_cert_error_string(code));
  static const std::regex named("certificate verify failed: ([^`}]+?)[`}]");
  std::size_t checked = 0;
  for (auto it = std::sregex_iterator(readme.begin(), readme.end(), named); it != std::sregex_iterator(); ++it) {
    std::string fault = (*it)[1];
    while (!fault.empty() && fault.back() == ' ') fault.pop_back();
    ++checked;
    EXPECT_TRUE(library.contains(fault)) << "README.md names \"" << fault << "\", which OpenSSL never says";
  }
  EXPECT_GE(checked, 5u) << "the README names no certificate faults any more";
}

}  // namespace
