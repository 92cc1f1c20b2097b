// The answer machine against whatever a server sends: the input's first two
// bytes pick how the rest is split into reads, the rest is the bytes of one
// answer after another. The same bytes must give the same answers and the
// same batches whatever the split; a batch never holds more than one
// statement's messages; and the receiver never asks for room it has not
// offered.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_support.hpp"
#include "pg/receiver.hpp"

namespace {

// What one answer ended on and what its batch held, to compare two runs.
struct Outcome {
  int end;  // 0 complete, 1 failed, 2 out of bytes
  pg::ClientError kind = pg::ClientError::Io;
  bool usable = false;
  std::vector<std::string> messages;
  bool operator==(const Outcome&) const = default;
};

// Every answer in `bytes`, read `next_read(at)` bytes at a time.
template <class NextRead>
std::vector<Outcome> run(std::string_view bytes, NextRead next_read) {
  pg::Receiver receiver;
  pg::ServerParameters params;
  pg::Batch batch;
  std::vector<Outcome> out;
  std::size_t at = 0;
  // A few answers at most: each one more is only more of the same.
  while (out.size() < 8) {
    receiver.begin_answer(&batch, params);
    pg::Progress p = receiver.advance();
    while (std::holds_alternative<pg::NeedMore>(p) && at < bytes.size()) {
      const std::span<char> room = receiver.room();
      FUZZ_CHECK(room.size() >= pg::Receiver::read_ahead);
      const std::size_t n = std::min({room.size(), bytes.size() - at, next_read(at)});
      std::memcpy(room.data(), bytes.data() + at, n);
      receiver.received(n);
      at += n;
      p = receiver.advance();
    }
    Outcome o{2};
    if (std::holds_alternative<pg::Complete>(p)) {
      o.end = 0;
      std::size_t descriptions = 0, completions = 0, rows = 0;
      for (const auto& m : batch.messages()) {
        FUZZ_CHECK(m.type == 'T' || m.type == 'D' || m.type == 'C');
        descriptions += m.type == 'T';
        completions += m.type == 'C';
        rows += m.type == 'D';
        o.messages.push_back(m.type + std::string(batch.body(m)));
      }
      FUZZ_CHECK(descriptions <= 1 && completions <= 1 && rows <= pg::batch_rows);
      FUZZ_CHECK(rows == batch.rows());
    } else if (const auto* f = std::get_if<pg::Failed>(&p)) {
      o.end = 1;
      o.kind = f->failure.kind;
      o.usable = f->usable;
      FUZZ_CHECK(batch.messages().empty());
    }
    const bool go_on = o.end == 0 || (o.end == 1 && o.usable);
    out.push_back(std::move(o));
    if (!go_on) break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t first = std::size_t{data[0]} + 1;
  const std::size_t step = std::size_t{data[1]} % 16 + 1;
  const std::string_view bytes = fuzz::as_text(data + 2, size - 2);
  const auto whole = run(bytes, [&](std::size_t) { return bytes.size(); });
  const auto split = run(bytes, [&](std::size_t at) { return at == 0 ? first : step; });
  const auto bytewise = run(bytes, [](std::size_t) { return std::size_t{1}; });
  FUZZ_CHECK(split == whole);
  FUZZ_CHECK(bytewise == whole);
  return 0;
}
