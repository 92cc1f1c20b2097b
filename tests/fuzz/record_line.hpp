#pragma once
// Reading back one line a records::Writer wrote: the record format's own
// rules first (one line, compact, control characters escaped), then the line
// as JSON.

#include "rapidjson.hpp"
#include <rapidjson/error/en.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"

namespace fuzz {

// Numbers stay the text they were written as, so big integers compare exactly.
constexpr unsigned record_parse_flags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNumbersAsStringsFlag;

inline void parse_record_line(std::string_view line, rapidjson::Document& out) {
  FUZZ_CHECK(!line.empty() && line.back() == '\n');
  const std::string_view json = line.substr(0, line.size() - 1);
  bool in_string = false, escaped = false;
  for (const char c : json) {
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);  // a line feed too: one record, one line
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else {
      FUZZ_CHECK(c != ' ');
      in_string = c == '"';
    }
  }
  FUZZ_CHECK(!in_string);
  out.Parse<record_parse_flags>(json.data(), json.size());
  // RapidJSON 1.1 refuses a number beyond the range of a double even when it
  // keeps numbers as text, while `extra` keeps such numbers as written: each
  // one it stops at is taken as 0 and the line read again.
  std::string copy;
  for (int n = 0; n < 1000 && out.HasParseError() && out.GetParseError() == rapidjson::kParseErrorNumberTooBig; ++n) {
    if (copy.empty()) copy = json;
    const std::size_t at = out.GetErrorOffset();
    const std::size_t end = copy.find_first_not_of("+-.0123456789eE", at);
    FUZZ_CHECK(end != std::string::npos && end > at);
    copy.replace(at, end - at, "0");
    out.Parse<record_parse_flags>(copy.data(), copy.size());
  }
  if (out.HasParseError()) {
    std::fprintf(stderr, "line: %.*s\nJSON error at %zu: %s\n", static_cast<int>(json.size()), json.data(),
                 out.GetErrorOffset(), rapidjson::GetParseError_En(out.GetParseError()));
  }
  FUZZ_CHECK(!out.HasParseError() && out.IsObject());
}

inline std::string_view text_of(const rapidjson::Value& v) {
  FUZZ_CHECK(v.IsString());
  return {v.GetString(), v.GetStringLength()};
}

}  // namespace fuzz
