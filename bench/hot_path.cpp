// The per-row hot path: one row through the mapping and the record encoder,
// written to /dev/null so that the figure is the adapter's own work.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <sys/mman.h>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "records/writer.hpp"
#include "rows/extra.hpp"
#include "rows/mapper.hpp"

namespace {

// Stepping by 7 through ten words visits each once per cycle, as 7 and 10 share no factor: 3, 0,
// 7, 4, 1, 8, 5, 2, 9, 6. The body so mixes plain text with multi-byte letters and with the
// quotes, backslashes, line breaks and tabs that JSON escapes.
std::string body_text(std::size_t size) {
  static constexpr std::string_view words[] = {"the",     "index",  "\"quoted\"", "C:\\path\\to", "line\nbreak",
                                               "résumé",  "données", "search",     "query",       "tab\there"};
  std::string out;
  for (std::size_t i = 0; out.size() < size; ++i) {
    out += words[(i * 7 + 3) % std::size(words)];
    out += ' ';
  }
  // The cut counts bytes, not characters. A cycle takes 81 bytes with its spaces, so 600 ends 33
  // bytes into one and 5000 ends 59 bytes in, both after an ASCII character; another size may
  // split an accented letter.
  out.resize(size);
  return out;
}

// Bytes of output one call of `map` writes, measured on a memory file.
template <class Map>
std::size_t encoded_size(Map&& map) {
  const int fd = memfd_create("row", MFD_CLOEXEC);
  {
    // The inner block ends the writer's life before fstat, so the size is taken once the writer
    // can add nothing more.
    records::Writer out(fd, records::Writer::Flush::EveryRecord);
    map(out);
  }
  struct stat st {};
  fstat(fd, &st);
  close(fd);
  return static_cast<std::size_t>(st.st_size);
}

void run(benchmark::State& state, std::size_t body_size, bool with_extra) {
  const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  records::Writer out(fd, records::Writer::Flush::WhenFull);
  rows::RowMapper mapper(out, std::string("id"), -1);
  // Both arrays of values below follow this order, position by position; a column moved here must
  // move there too.
  const std::vector<std::string> names = {"address", "text", "title", "published", "url", "extra", "deleted", "id"};
  mapper.set_columns(names);

  const std::string body = body_text(body_size);
  const std::string title = "A title of about forty bytes, more or le";
  const std::string published = "2024-03-01 12:34:56+00";
  const std::string url = "https://example.org/docs/123456";
  const std::string extra = R"({"rank":42,"tags":["alpha","beta"],"score":3.25,"meta":{"z":1,"a":null}})";
  std::array<char, 24> id{};
  std::array<rows::Value, 8> values;
  const std::vector<std::string> row_names = names;
  // Throughput counts encoded output, not input, so one sample row is measured before timing
  // starts. Its seven-digit key has the length of the timed keys up to 9999999, that is for the
  // first 8,999,999 iterations.
  const std::size_t row_bytes = encoded_size([&](records::Writer& w) {
    rows::RowMapper m(w, std::nullopt, -1);
    m.set_columns(row_names);
    const std::array<rows::Value, 8> v = {"1000000", body, title, published, url,
                                          with_extra ? rows::Value(extra) : rows::Value(), "f", "1000000"};
    (void)m.row(v);
  });
  std::uint64_t n = 1000000;
  for (auto _ : state) {
    // to_chars writes no terminator, so the key's length comes from the returned end; 24
    // characters hold any 64-bit number.
    const auto len = std::to_chars(id.data(), id.data() + id.size(), ++n).ptr - id.data();
    const std::string_view key(id.data(), static_cast<std::size_t>(len));
    values = {key, body, title, published, url, with_extra ? rows::Value(extra) : rows::Value(), "f", key};
    if (!mapper.row(values)) state.SkipWithError("row failed");
  }
  (void)out.flush();
  // The writer outlives the descriptor, so its buffered rows are flushed before this close.
  close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(row_bytes * state.iterations()));
  state.SetItemsProcessed(state.iterations());
}

// The `extra` values of bench/corpus.sql as the server writes them: one in a
// cycle of 1000 rows, so that the parse sees varying numbers and strings.
std::vector<std::string> corpus_extras() {
  std::vector<std::string> out;
  for (std::uint64_t i = 1; i <= 1000; ++i) {
    // Adding 7 before dividing by 14 rounds to the nearest in integers: i = 5 gives 1007 / 14 =
    // 71, printed as 0.71. The remainder needs its leading zero, as i = 7 gives 100, hence 1.00.
    const std::uint64_t hundredths = ((i % 1000) * 100 * 2 + 7) / 14;  // round((i % 1000) / 7.0, 2)
    std::string score = std::to_string(hundredths / 100) + "." + (hundredths % 100 < 10 ? "0" : "") +
                        std::to_string(hundredths % 100);
    out.push_back("{\"lang\": \"" + std::string(i % 4 == 0 ? "de" : "en") + "\", \"rank\": " +
                  std::to_string(i % 1000) + ", \"tags\": [\"t" + std::to_string(i % 17) + "\", \"t" +
                  std::to_string(i % 23) + "\"], \"score\": " + score + "}");
  }
  return out;
}

// The JSON reader's share of a row: one corpus `extra` value into the tree.
void extra_column(benchmark::State& state) {
  const std::vector<std::string> extras = corpus_extras();
  rows::ExtraParser parser;
  records::JsonTree tree;
  records::JsonTree::Id root = 0;
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& text = extras[i];
    if (!parser.parse(text, tree, root)) state.SkipWithError("extra refused");
    benchmark::DoNotOptimize(root);
    // The texts differ in length, so bytes are summed per parse rather than multiplied out at the
    // end.
    bytes += text.size();
    i = i + 1 == extras.size() ? 0 : i + 1;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}

void typical_row(benchmark::State& state) { run(state, 600, false); }
void large_row_with_extra(benchmark::State& state) { run(state, 5000, true); }

}  // namespace

BENCHMARK(typical_row);
BENCHMARK(large_row_with_extra);
BENCHMARK(extra_column);
BENCHMARK_MAIN();
