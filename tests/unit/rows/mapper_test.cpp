/*
 * Checks how a row mapper turns result rows into JSON lines: documents, deletions, skips and
 * cursor marks, plus the errors that end a run. Column names go in through set_columns, then
 * values go in row by row, and the tests read back what reached an in-memory descriptor. Most
 * tests go through Mapping, which ties a writer and a mapper to two such descriptors; those that
 * need a closed pipe, a buffering writer or an unusable note descriptor build the pair by hand.
 * The mapper keeps state between rows, namely the resolved columns, the last cursor value, the
 * record count and whether the note was given, so several tests feed one mapper many rows. The
 * replaced allocation functions share one counter, which the last mapping test reads before and
 * after its measured loop.
 */
#include "rows/mapper.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "records/writer.hpp"
#include "rows/columns.hpp"

// Every allocation of the test binary is counted, so that a test can prove the
// steady per-row path allocates nothing.
namespace {
// Atomic because operator new may run on any thread of the process. The value also holds
// allocations made by the test framework and during start-up, so only a difference between two
// readings means anything.
std::atomic<long> allocations{0};
}  // namespace

// A request for zero bytes becomes one byte, because malloc(0) may return null while operator new
// has to return a non-null pointer or throw.
void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Forwards to the single-object form, which does the counting, so an array allocation adds one and
// not two.
void* operator new[](std::size_t size) { return operator new(size); }
// Reports failure by returning null, as callers of the nothrow form expect. It counts the attempt
// before malloc runs, just as the throwing form does.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++allocations;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// The memory comes from malloc in the forms above, so each delete form here has to hand it to
// free. The sized forms ignore the size, which free does not need.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using rows::RowMapper;
using Row = std::vector<std::optional<std::string>>;
using Names = std::vector<std::string>;

// A descriptor that remembers what was written to it.
class Capture {
 public:
  // memfd_create gives an anonymous file that lives in memory, so a test needs no path and leaves
  // nothing behind once the descriptor is closed.
  Capture() : fd_(memfd_create("capture", 0)) {}
  ~Capture() { ::close(fd_); }
  // A copy would hold the same descriptor number, and the two destructors would close it twice.
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  int fd() const { return fd_; }
  std::string text() const {
    // Seeking to the end yields the size and leaves the file offset there, so a later write still
    // appends. pread then reads from offset 0 without moving the offset, which lets a test look at
    // the text between two writes.
    std::string out(static_cast<std::size_t>(::lseek(fd_, 0, SEEK_END)), '\0');
    EXPECT_EQ(::pread(fd_, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  }
  // Splits at line feeds and drops them. After the loop, start is one past the last line feed, so
  // it equals the size only when the text is empty or ends in a line feed: for "a\nb\n" it goes 0,
  // 2, 4 and the size is 4.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    const std::string all = text();
    std::size_t start = 0;
    for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(all.substr(start, nl - start));
    }
    EXPECT_EQ(start, all.size()) << "a record without its line feed";
    return out;
  }

 private:
  int fd_;
};

// An absent string becomes a null value and an empty string stays a value, since the mapper gives
// different skip reasons for the two.
std::vector<rows::Value> values_of(const Row& row) {
  std::vector<rows::Value> out;
  for (const auto& v : row) out.push_back(v ? rows::Value(*v) : std::nullopt);
  return out;
}

// One mapper over captured standard output and standard error.
struct Mapping {
  // The order of the members matters: the writer is built from out.fd() and the mapper from the
  // writer and note.fd(), and members are initialized in the order they are declared. Destruction
  // runs backwards, so the descriptors are closed after the mapper and the writer are gone.
  Capture out, note;
  records::Writer writer{out.fd()};
  RowMapper mapper;
  explicit Mapping(std::optional<std::string> cursor_column = std::nullopt)
      : mapper(writer, std::move(cursor_column), note.fd()) {}
  // A result the mapping refuses (no `address` or `text` column) still has
  // its row mapped here, so that each rule of a row shows on its own; a
  // reader stops at the refusal.
  base::Status map(const Names& names, const Row& row) {
    (void)mapper.set_columns(names);
    // The columns are set again before each row, so a test that maps several rows through here
    // also shows that the cursor value, the record count and the once-only note survive a repeated
    // set_columns.
    const auto values = values_of(row);
    return mapper.row(values);
  }
};

// Lets the tables below write a database null as a bare word, distinct from the empty string.
const std::nullopt_t null = std::nullopt;

// Names and row are paired by position. The row may be shorter than the names, and the values it
// lacks count as null.
struct Case {
  const char* name;
  Names names;
  Row row;
  std::string expected;  // the one line written, without its line feed
};

// The cases fix the order in which a row is judged: a true `deleted` wins over a null text or a
// bad extra, and a null or blank text is reported before a bad extra. Only TRUE, yes, t, Y and 1
// are shown to mean deleted, with white space around them ignored; "on", "2" and "truer" are not.
TEST(MapRow, OneRowCases) {
  const Names at = {"address", "text"};
  const Names deleted = {"address", "text", "deleted"};
  const Names extra = {"address", "text", "extra"};
  // Expected lines are compared byte for byte, so they also fix the order of the fields, whatever
  // the column order, and the sorted keys of `extra`. Dates come out in UTC: 10:52:37+02:00
  // becomes 08:52:37Z.
  const Case cases[] = {
      {"plain document", at, {"a1", "body"}, R"({"t":"doc","address":"a1","text":"body"})"},
      {"names in any ASCII case", {"ADDRESS", "Text", "Extra"}, {"a1", "b", R"({"y":1,"x":2})"},
       R"({"t":"doc","address":"a1","text":"b","extra":{"x":2,"y":1}})"},
      {"first of two matching columns decides, even when null", {"address", "text", "TEXT"}, {"a1", null, "b"},
       R"({"t":"skip","address":"a1","reason":"the `text` column is null"})"},
      {"name with a trailing space is another column", {"address", "text ", "text"}, {"a1", "no", "yes"},
       R"({"t":"doc","address":"a1","text":"yes"})"},
      {"address trimmed", at, {"  a1\t", "b"}, R"({"t":"doc","address":"a1","text":"b"})"},
      {"address trimmed of Unicode white space", at, {"\u3000a 1\u00a0", "b"},
       R"({"t":"doc","address":"a 1","text":"b"})"},
      {"body kept as it is", at, {"a1", "  hello  "}, R"({"t":"doc","address":"a1","text":"  hello  "})"},
      {"null body", at, {"a1", null}, R"({"t":"skip","address":"a1","reason":"the `text` column is null"})"},
      {"no text column", {"address"}, {"a1"}, R"({"t":"skip","address":"a1","reason":"the `text` column is null"})"},
      {"blank body", at, {"a1", "   "}, R"({"t":"skip","address":"a1","reason":"the `text` column is empty"})"},
      {"body of Unicode white space", at, {"a1", "\u2003\n"},
       R"({"t":"skip","address":"a1","reason":"the `text` column is empty"})"},
      {"empty body", at, {"a1", ""}, R"({"t":"skip","address":"a1","reason":"the `text` column is empty"})"},
      {"fewer values than columns count as null", {"address", "text", "title"}, {"a1"},
       R"({"t":"skip","address":"a1","reason":"the `text` column is null"})"},
      {"deleted TRUE", deleted, {"a1", null, "TRUE"}, R"({"t":"delete","address":"a1"})"},
      {"deleted yes with spaces", deleted, {"a1", null, " yes "}, R"({"t":"delete","address":"a1"})"},
      {"deleted t", deleted, {"a1", "b", "t"}, R"({"t":"delete","address":"a1"})"},
      {"deleted Y", deleted, {"a1", "b", "Y"}, R"({"t":"delete","address":"a1"})"},
      {"deleted 1", deleted, {"a1", "b", "1"}, R"({"t":"delete","address":"a1"})"},
      {"deleted wins over a bad extra", {"address", "deleted", "extra"}, {"a1", "1", "[]"},
       R"({"t":"delete","address":"a1"})"},
      {"deleted false", deleted, {"a1", "b", "false"}, R"({"t":"doc","address":"a1","text":"b"})"},
      {"deleted 0", deleted, {"a1", "b", "0"}, R"({"t":"doc","address":"a1","text":"b"})"},
      {"deleted f", deleted, {"a1", "b", "f"}, R"({"t":"doc","address":"a1","text":"b"})"},
      {"deleted no", deleted, {"a1", "b", "no"}, R"({"t":"doc","address":"a1","text":"b"})"},
      {"deleted on", deleted, {"a1", "b", "on"}, R"({"t":"doc","address":"a1","text":"b"})"},
      {"deleted 2", deleted, {"a1", "b", "2"}, R"({"t":"doc","address":"a1","text":"b"})"},
      {"deleted empty", deleted, {"a1", "b", ""}, R"({"t":"doc","address":"a1","text":"b"})"},
      {"deleted truer", deleted, {"a1", "b", "truer"}, R"({"t":"doc","address":"a1","text":"b"})"},
      {"deleted null", deleted, {"a1", null, null},
       R"({"t":"skip","address":"a1","reason":"the `text` column is null"})"},
      {"extra with white space around", extra, {"a1", "b", " {\"a\":[1,true,null]}\n"},
       R"({"t":"doc","address":"a1","text":"b","extra":{"a":[1,true,null]}})"},
      {"empty extra object", extra, {"a1", "b", "{}"}, R"({"t":"doc","address":"a1","text":"b"})"},
      {"null extra", extra, {"a1", "b", null}, R"({"t":"doc","address":"a1","text":"b"})"},
      {"extra names a twice", extra, {"a1", "b", R"({"a":1,"a":2})"},
       R"({"t":"doc","address":"a1","text":"b","extra":{"a":2}})"},
      {"extra array", extra, {"a1", "b", "[1]"},
       R"({"t":"skip","address":"a1","reason":"the `extra` column is not a JSON object"})"},
      {"extra string", extra, {"a1", "b", R"("x")"},
       R"({"t":"skip","address":"a1","reason":"the `extra` column is not a JSON object"})"},
      {"extra null word", extra, {"a1", "b", "null"},
       R"({"t":"skip","address":"a1","reason":"the `extra` column is not a JSON object"})"},
      {"extra empty text", extra, {"a1", "b", ""},
       R"({"t":"skip","address":"a1","reason":"the `extra` column is not a JSON object"})"},
      {"extra followed by a word", extra, {"a1", "b", "{} more"},
       R"({"t":"skip","address":"a1","reason":"the `extra` column is not a JSON object"})"},
      {"null text before a bad extra", extra, {"a1", null, "[1]"},
       R"({"t":"skip","address":"a1","reason":"the `text` column is null"})"},
      {"blank text before a bad extra", extra, {"a1", " ", "[1]"},
       R"({"t":"skip","address":"a1","reason":"the `text` column is empty"})"},
      {"optional fields in their order", {"url", "language", "published", "title", "address", "text"},
       {"u", "en", "2003-07-01T10:52:37+02:00", "T", "a1", "b"},
       R"({"t":"doc","address":"a1","text":"b","title":"T","published":"2003-07-01T08:52:37Z","language":"en","url":"u"})"},
      {"blank optional fields left out", {"address", "text", "title", "language", "url"}, {"a1", "b", "  ", "\t", ""},
       R"({"t":"doc","address":"a1","text":"b"})"},
      {"optional fields kept untrimmed", {"address", "text", "title", "url"}, {"a1", "b", " T ", " u"},
       R"({"t":"doc","address":"a1","text":"b","title":" T ","url":" u"})"},
      {"null optional fields left out", {"address", "text", "title", "published"}, {"a1", "b", null, null},
       R"({"t":"doc","address":"a1","text":"b"})"},
      {"a date that cannot be read is left out", {"address", "text", "published"}, {"a1", "b", "soon"},
       R"({"t":"doc","address":"a1","text":"b"})"},
      {"mail form date", {"address", "text", "published"}, {"a1", "b", "Tue, 1 Jul 2003 10:52:37 +0200"},
       R"({"t":"doc","address":"a1","text":"b","published":"2003-07-01T08:52:37Z"})"},
  };
  for (const Case& c : cases) {
    // A fresh mapper for each case keeps the count and the columns of one case out of the next. No
    // cursor column is set, so no mark can add a line.
    Mapping run;
    const auto status = run.map(c.names, c.row);
    ASSERT_TRUE(status.has_value()) << c.name << ": " << status.error();
    // Comparing the whole list, not just its first line, also catches a second record for the same
    // row.
    EXPECT_EQ(run.out.lines(), std::vector<std::string>{c.expected}) << c.name;
    // Holds for the skip cases too: a skip is a record like a document or a deletion.
    EXPECT_EQ(run.mapper.records_written(), 1u) << c.name;
    EXPECT_FALSE(run.mapper.deferred_error()) << c.name;
  }
}

// A null, missing, empty or blank address gives one and the same error, and it comes before
// `deleted` is acted on, since a deletion needs an address as well. The message is both returned
// and kept as the deferred error, and nothing is written.
TEST(MapRow, RowWithoutAddressEndsTheRun) {
  const struct {
    const char* name;
    Names names;
    Row row;
  } cases[] = {
      {"spaces only", {"address", "text"}, {"   ", "b"}},
      {"Unicode white space only", {"address", "text"}, {"\u00a0\u3000", "b"}},
      {"empty", {"address", "text"}, {"", "b"}},
      {"null", {"address", "text"}, {null, "b"}},
      {"null even when deleted", {"address", "deleted"}, {null, "1"}},
      {"no address column", {"text"}, {"b"}},
      {"fewer values than columns", {"text", "address"}, {"b"}},
  };
  for (const auto& c : cases) {
    // A cursor column is configured although none of the cases returns one, so its absence must
    // not hide the address error.
    Mapping run("id");
    const auto status = run.map(c.names, c.row);
    ASSERT_FALSE(status.has_value()) << c.name;
    EXPECT_EQ(status.error(), "a row has no `address`, or it is null") << c.name;
    EXPECT_EQ(run.mapper.deferred_error(), "a row has no `address`, or it is null") << c.name;
    EXPECT_EQ(run.out.text(), "") << c.name;
    EXPECT_EQ(run.mapper.records_written(), 0u) << c.name;
  }
}

// Readers hand values over as the server sent them. An address or a cursor
// value identifies: one that is not UTF-8 ends the run, since repaired, two
// documents (doc\x80, doc\x81) would become one and a resume position would
// be a value no row had. Every other value read is repaired, each maximal
// ill-formed subsequence becoming U+FFFD; a value not read is not looked at.
TEST(MapRow, ValuesThatAreNotUtf8) {
  // The three bytes that encode U+FFFD in UTF-8, the mark put in place of ill-formed input.
  const std::string r = "\xEF\xBF\xBD";
  const std::string address_error =
      "a row's `address` is not valid UTF-8 \u2014 convert it in the query, to hex for example";
  const std::string cursor_error =
      "a row's `k`, the cursor column, is not valid UTF-8 \u2014 convert it in the query, to hex for example";
  // How many marks appear depends on the bytes: \xFF\xFE gives two, as neither byte can start a
  // sequence, while \xE2\x82 gives one, as it is the cut start of a three-byte sequence. The
  // cursor is checked before the address, so a column that is both reports the cursor error. The
  // literal "\xFF" "doc" is split because a hex escape takes in every hex digit that follows, and
  // d is one.
  const struct {
    const char* name;
    Names names;
    Row row;
    std::string expected;  // the line written, or the error when it starts with "error: "
  } cases[] = {
      {"address doc\x80", {"address", "text"}, {"doc\x80", "b"}, "error: " + address_error},
      {"address doc\x81", {"address", "text"}, {"doc\x81", "b"}, "error: " + address_error},
      {"address with a cut sequence inside white space", {"address", "text"}, {" doc\xE2\x82 ", "b"},
       "error: " + address_error},
      {"address of a deletion", {"address", "deleted"}, {"\xFF" "doc", "1"}, "error: " + address_error},
      {"cursor k\x80", {"address", "text", "k"}, {"a1", "b", "k\x80"}, "error: " + cursor_error},
      {"cursor of a skipped row", {"address", "text", "k"}, {"a1", null, "\xC0\xAF"}, "error: " + cursor_error},
      {"cursor column that is the address too", {"k", "text"}, {"k\x80", "b"}, "error: " + cursor_error},
      {"a bad cursor is found before a missing address", {"address", "text", "k"}, {null, "b", "k\x80"},
       "error: " + cursor_error},
      {"text repaired", {"address", "text"}, {"a1", "bad \xFF\xFE text"},
       R"({"t":"doc","address":"a1","text":"bad )" + r + r + R"( text"})"},
      {"text of ill-formed bytes only is not blank", {"address", "text"}, {"a1", "\xA0"},
       R"({"t":"doc","address":"a1","text":")" + r + R"("})"},
      {"title, language and url repaired", {"address", "text", "title", "language", "url"},
       {"a1", "b", "T\xE2\x82", "e\xF0n", "u\xC3"},
       R"({"t":"doc","address":"a1","text":"b","title":"T)" + r + R"(","language":"e)" + r + R"(n","url":"u)" + r +
           R"("})"},
      {"extra repaired before it is read", {"address", "text", "extra"}, {"a1", "b", "{\"a\":\"x\xFF\"}"},
       R"({"t":"doc","address":"a1","text":"b","extra":{"a":"x)" + r + R"("}})"},
      {"a date with a stray byte is no date", {"address", "text", "published"}, {"a1", "b", "2003-07-01\x80"},
       R"({"t":"doc","address":"a1","text":"b"})"},
      {"deleted with a stray byte is no true", {"address", "text", "deleted"}, {"a1", "b", "1\x80"},
       R"({"t":"doc","address":"a1","text":"b"})"},
      {"a column not read may hold anything", {"address", "text", "other"}, {"a1", "b", "\xFF\xFE"},
       R"({"t":"doc","address":"a1","text":"b"})"},
      {"valid text in other scripts is kept", {"address", "text", "k"}, {"\u00e9t\u00e9", "\u65e5\u672c", "\U0001F600"},
       "{\"t\":\"doc\",\"address\":\"\u00e9t\u00e9\",\"text\":\"\u65e5\u672c\"}"},
  };
  for (const auto& c : cases) {
    Mapping run("k");
    // A row before, so that a failing row shows it leaves the resume position alone.
    ASSERT_TRUE(run.map({"address", "text", "k"}, {"a0", "b", "k0"}).has_value()) << c.name;
    const auto status = run.map(c.names, c.row);
    // The first line belongs to the row a0 mapped above, so the case's own record, if there is
    // one, is the second.
    const auto lines = run.out.lines();
    ASSERT_FALSE(lines.empty()) << c.name;
    if (c.expected.starts_with("error: ")) {
      ASSERT_FALSE(status.has_value()) << c.name;
      // The prefix "error: " is seven characters long and serves only to tell errors from lines in
      // the table.
      EXPECT_EQ(status.error(), c.expected.substr(7)) << c.name;
      EXPECT_EQ(run.mapper.deferred_error(), c.expected.substr(7)) << c.name;
      EXPECT_EQ(lines.size(), 1u) << c.name << ": a record for the failing row";
      // An ill-formed cursor value is not stored, so the resume position stays at the row before.
      // A well-formed cursor in a row without an address is kept, as CursorTracking shows.
      EXPECT_EQ(run.mapper.last_cursor_value(), "k0") << c.name;
    } else {
      ASSERT_TRUE(status.has_value()) << c.name << ": " << status.error();
      ASSERT_EQ(lines.size(), 2u) << c.name;
      EXPECT_EQ(lines[1], c.expected) << c.name;
      EXPECT_FALSE(run.mapper.deferred_error()) << c.name;
    }
  }
}

// Columns the mapper has no use for are named once on the note descriptor, spelled as the query
// returned them. Known names and the cursor column match in any ASCII case and are left out of the
// list, as is a second column with a known name.
TEST(MapRow, NotReadNoteOnceOnTheFirstRow) {
  const struct {
    const char* name;
    std::optional<std::string> cursor_column;
    Names names;
    std::string note;
  } cases[] = {
      {"unknown columns listed as spelled", "id", {"id", "address", "text", "Body", "score"},
       "adapter-sql: not read, and not an error: Body, score\n"},
      {"cursor column matched in any case", "ID", {"id", "address", "text"}, ""},
      {"duplicate known columns are not listed", std::nullopt, {"address", "text", "TEXT"}, ""},
      {"cursor column not configured", std::nullopt, {"id", "address", "text"},
       "adapter-sql: not read, and not an error: id\n"},
      {"every known column", std::nullopt,
       {"address", "text", "title", "published", "language", "url", "extra", "deleted"}, ""},
      {"non-ASCII case is another name", std::nullopt, {"address", "text", "T\u00cdtle", "TITLE "},
       "adapter-sql: not read, and not an error: T\u00cdtle, TITLE \n"},
  };
  for (const auto& c : cases) {
    Mapping run(c.cursor_column);
    // The value "x" suits each column: it is a usable address and text, is not a true word for
    // `deleted`, and as a bad date or extra leads at most to a missing field or a skip. So the row
    // succeeds whatever the columns are.
    Row row(c.names.size(), std::string("x"));
    // Three rows go in so that a note repeated on the second or third would show up in the
    // comparison below.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run.map(c.names, row).has_value()) << c.name;
    EXPECT_EQ(run.note.text(), c.note) << c.name;
    // Holds even where the expected note is empty: the flag says the columns were looked at, not
    // that something was printed.
    EXPECT_TRUE(run.mapper.columns_reported()) << c.name;
  }
}

TEST(MapRow, NoteShowsNamesThatCouldForgeOrHideALine) {
  const struct {
    const char* name;
    // A std::string rather than a C string, because one name holds a NUL, and its length of 5 has
    // to be given for the part after the NUL to count.
    std::string column;
    // Ill-formed bytes get one mark each here, so \xe2\x82 shows as two, whereas the same cut
    // sequence in a row's value is repaired to a single U+FFFD.
    std::string shown;
  } cases[] = {
      {"line feed cannot start a second line", "x\nadapter-sql: forged line", "x\\nadapter-sql: forged line"},
      {"carriage return", "a\rb", "a\\rb"},
      {"tab and NUL", std::string("a\tb\0c", 5), "a\\tb\\0c"},
      {"other C0 controls", "\x01\x1b[31mred\x7f", "\\u{1}\\u{1b}[31mred\\u{7f}"},
      {"C1 controls", "a\u0085b\u009bc", "a\\u{85}b\\u{9b}c"},
      {"ill-formed bytes, one mark each", "a\xff\xc3" "b\xe2\x82", "a\\u{fffd}\\u{fffd}b\\u{fffd}\\u{fffd}"},
      {"White_Space other than the space", "a\u00a0b\u2028c\u3000", "a\\u{a0}b\\u{2028}c\\u{3000}"},
      {"invisible formatting", "\u202eab\u200b\ufeff\u2066", "\\u{202e}ab\\u{200b}\\u{feff}\\u{2066}"},
      {"backslash doubled, so an escape cannot be faked", "a\\u{a}", "a\\\\u{a}"},
      {"plain names untouched", "Gr\u00f6\u00dfe \"x\" \U0001F600", "Gr\u00f6\u00dfe \"x\" \U0001F600"},
  };
  for (const auto& c : cases) {
    Mapping run(std::nullopt);
    const Names names = {"address", "text", c.column};
    ASSERT_TRUE(run.map(names, {"a1", "b", "v"}).has_value()) << c.name;
    // The whole text is compared up to its final line feed, so a raw line feed from a name would
    // make the case fail.
    EXPECT_EQ(run.note.text(), "adapter-sql: not read, and not an error: " + c.shown + "\n") << c.name;
  }
}

TEST(MapRow, NoteThatCannotBeWrittenIsIgnored) {
  Capture out;
  records::Writer writer(out.fd());
  // Writing to descriptor -1 fails, which stands for a closed standard error. The note is only
  // information, so the row still has to succeed and its record still has to come out.
  RowMapper mapper(writer, std::nullopt, -1);
  const Names names = {"address", "text", "other"};
  const std::vector<rows::Value> values = {"a1", "b", "c"};
  ASSERT_TRUE(mapper.set_columns(names).has_value());
  ASSERT_TRUE(mapper.row(values).has_value());
  EXPECT_EQ(out.lines(), std::vector<std::string>{R"({"t":"doc","address":"a1","text":"b"})"});
}

// The cursor value is taken before the row's fate is decided, so skipped rows and a row that fails
// for lack of an address move it too. Over the five rows it reads "5", "5", "5", " 7" and "9". The
// configured name "Id" finds the column `id`.
TEST(MapRow, CursorTracking) {
  Mapping run("Id");
  const Names names = {"address", "text", "id"};
  ASSERT_TRUE(run.map(names, {"a1", "b", "5"}).has_value());
  EXPECT_EQ(run.mapper.last_cursor_value(), "5");
  ASSERT_TRUE(run.map(names, {"a2", "b", null}).has_value());
  ASSERT_TRUE(run.map(names, {"a3", "b"}).has_value());
  EXPECT_EQ(run.mapper.last_cursor_value(), "5") << "a null cursor value changes nothing";
  ASSERT_TRUE(run.map(names, {"a4", null, " 7"}).has_value());
  EXPECT_EQ(run.mapper.last_cursor_value(), " 7") << "a skipped row moves the cursor, untrimmed";
  ASSERT_FALSE(run.map(names, {" ", "b", "9"}).has_value());
  EXPECT_EQ(run.mapper.last_cursor_value(), "9") << "the failing row's cursor is kept";
}

TEST(MapRow, MarkAfterEveryThousandthRowRecord) {
  Mapping run("id");
  const Names names = {"address", "text", "deleted", "id"};
  for (int i = 1; i <= 2500; ++i) {
    const std::string n = std::to_string(i);
    // A mix of kinds; the 1000th row record is a Skip.
    Row row = {"a" + n, i == 1000 ? std::optional<std::string>() : "b", i % 3 == 0 ? "1" : "0", n};
    ASSERT_TRUE(run.map(names, row).has_value()) << i;
  }
  // Each mark shifts the lines after it by one. Row n is at index n - 1 up to row 1000, the first
  // mark is at 1000, rows 1001 to 2000 are at index n, the second mark is at 2001, and later rows
  // are at n + 1. That makes 2500 + 2 lines.
  const auto lines = run.out.lines();
  ASSERT_EQ(lines.size(), 2502u);
  EXPECT_EQ(lines[999], R"({"t":"skip","address":"a1000","reason":"the `text` column is null"})");
  EXPECT_EQ(lines[1000], R"({"t":"mark","cursor":"1000"})");
  // Row 1998 is a deletion because 1998 is divisible by 3; row 2000 is not, so it is a document.
  EXPECT_EQ(lines[1998], R"({"t":"delete","address":"a1998"})");
  EXPECT_EQ(lines[2000], R"({"t":"doc","address":"a2000","text":"b"})");
  EXPECT_EQ(lines[2001], R"({"t":"mark","cursor":"2000"})");
  EXPECT_EQ(lines.back(), R"({"t":"doc","address":"a2500","text":"b"})");
  int marks = 0;
  for (const auto& line : lines) marks += line.starts_with(R"({"t":"mark")");
  EXPECT_EQ(marks, 2);
  // Marks are left out of the count, which would otherwise be 2502.
  EXPECT_EQ(run.mapper.records_written(), 2500u);
}

// Two thousand rows reach the mark interval twice, yet no mark may be written when no cursor
// column is configured or when its value was null in each row, as there is no position to resume
// from.
TEST(MapRow, NoMarkWithoutACursorValue) {
  for (const auto& cursor_column : {std::optional<std::string>(), std::optional<std::string>("id")}) {
    Mapping run(cursor_column);
    const Names names = {"address", "text", "id"};
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(run.map(names, {"a", "b", null}).has_value());
    EXPECT_EQ(run.out.lines().size(), 2000u);
    EXPECT_FALSE(run.mapper.last_cursor_value());
  }
}

TEST(MapRow, FailedWriteReturnsTheWriteError) {
  // By default, writing to a pipe that has no reader raises SIGPIPE and ends the process. With the
  // signal ignored the write fails with EPIPE instead, whose text is "Broken pipe". The setting
  // stays in force for the rest of the process.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // The read end is already closed, so the first write fails. The default flush mode matters: a
  // writer that held the record back would let row() succeed.
  records::Writer writer(fds[1]);
  RowMapper mapper(writer, std::nullopt, -1);
  const Names names = {"address", "text"};
  const std::vector<rows::Value> values = {"a1", "b"};
  ASSERT_TRUE(mapper.set_columns(names).has_value());
  const auto status = mapper.row(values);
  ::close(fds[1]);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "Broken pipe");
  // A failed write is reported only through the returned status; the deferred error is for rows
  // the mapper itself refuses. The record that did not get out is not counted either.
  EXPECT_FALSE(mapper.deferred_error());
  EXPECT_EQ(mapper.records_written(), 0u);
}

TEST(MapRow, IdleHandsHeldRecordsOver) {
  Capture out;
  // With WhenFull the writer keeps records until its buffer fills. One short record does not fill
  // it, so row() succeeds while the descriptor is still empty, and idle() has to push the record
  // out.
  records::Writer writer(out.fd(), records::Writer::Flush::WhenFull);
  RowMapper mapper(writer, std::nullopt, -1);
  const Names names = {"address", "text"};
  const std::vector<rows::Value> values = {"a1", "b"};
  ASSERT_TRUE(mapper.set_columns(names).has_value());
  ASSERT_TRUE(mapper.row(values).has_value());
  EXPECT_EQ(out.text(), "");
  ASSERT_TRUE(mapper.idle().has_value());
  EXPECT_EQ(out.text(), "{\"t\":\"doc\",\"address\":\"a1\",\"text\":\"b\"}\n");
}

// The second result has its columns in another order. Had the positions of the first one stayed in
// force, "b" would have been taken for the address and "T" for the text.
TEST(MapRow, ColumnsResolvedAnewForEachResult) {
  Mapping run;
  const Names first = {"address", "text"};
  const Names second = {"text", "title", "address"};
  const Row one_row = {"a1", "b"}, two_row = {"b", "T", "a2"};
  const auto one = values_of(one_row);
  const auto two = values_of(two_row);
  run.mapper.set_columns(first);
  ASSERT_TRUE(run.mapper.row(one).has_value());
  run.mapper.set_columns(second);
  ASSERT_TRUE(run.mapper.row(two).has_value());
  EXPECT_EQ(run.out.lines(), (std::vector<std::string>{R"({"t":"doc","address":"a1","text":"b"})",
                                                       R"({"t":"doc","address":"a2","text":"b","title":"T"})"}));
}

// The four rows cover the main paths: a document with all its fields, a skip for a bad extra, a
// deletion, and a row whose values need repair. The output goes to a memory file, whose growth
// happens in the kernel and does not touch the counter.
TEST(MapRow, SteadyRowsAllocateNothing) {
  Mapping run("id");
  const Names names = {"address", "text", "title", "published", "extra", "deleted", "id", "other"};
  run.mapper.set_columns(names);
  const std::vector<rows::Value> doc = {"  a1 ", "body", "T", "2003-07-01T10:52:37+02:00",
                                        R"({"k":[1,2.5,"s",{"n":null}],"b":true})", "no", "1000", "x"};
  const std::vector<rows::Value> skip = {"a2", "b", null, null, "[1]", null, "1001", null};
  const std::vector<rows::Value> gone = {"a3", null, null, null, null, "yes", "1002", null};
  // Every value read repaired, in the scratch room kept from row to row.
  const std::vector<rows::Value> repaired = {"a4", "body\xFF", "T\xFE", "2003-07-01T10:52:37+02:00\x80",
                                             "{\"k\":\"\xC3\"}", "no\xFF", "1003", "\xFF"};
  // The first rows grow every buffer to its working size.
  for (int i = 0; i < 1000; ++i) {
    // The warm-up writes 4000 row records, so the one-time note and several marks are behind it as
    // well, and the measured loop meets no path for the first time.
    ASSERT_TRUE(run.mapper.row(doc).has_value());
    ASSERT_TRUE(run.mapper.row(skip).has_value());
    ASSERT_TRUE(run.mapper.row(gone).has_value());
    ASSERT_TRUE(run.mapper.row(repaired).has_value());
  }
  // Anything allocated from here until the comparison counts, including by the checks in the loop,
  // so nothing that allocates may be added there.
  const long before = allocations.load();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(run.mapper.row(doc).has_value());
    ASSERT_TRUE(run.mapper.row(skip).has_value());
    ASSERT_TRUE(run.mapper.row(gone).has_value());
    ASSERT_TRUE(run.mapper.row(repaired).has_value());
  }
  EXPECT_EQ(allocations.load() - before, 0);
  // Two loops of 1000 rounds with four rows each; the marks written along the way are not
  // included.
  EXPECT_EQ(run.mapper.records_written(), 8000u);
}

// An absent error means the columns are accepted.
struct RequiredCase {
  const char* name;
  Names names;
  std::optional<std::string> error;
};

TEST(CheckRequiredColumns, Cases) {
  // The message joins the returned columns with commas and the missing ones with "and", which is
  // why an empty result reads "returns , and". Names are compared without trimming, so "address "
  // with its space does not count as the address.
  const RequiredCase cases[] = {
      {"both present", {"id", "address", "text"}, std::nullopt},
      {"any ASCII case", {"ADDRESS", "Text"}, std::nullopt},
      {"both missing", {"id", "body"},
       "the query returns id, body, and a document needs a column named address and text \u2014 name them with `as`"},
      {"text missing", {"Address", "body"},
       "the query returns Address, body, and a document needs a column named text \u2014 name them with `as`"},
      {"address missing", {"text"},
       "the query returns text, and a document needs a column named address \u2014 name them with `as`"},
      {"no columns", {},
       "the query returns , and a document needs a column named address and text \u2014 name them with `as`"},
      {"near misses do not count", {"address ", "t\u00e9xt"},
       "the query returns address , t\u00e9xt, and a document needs a column named address and text \u2014 name "
       "them with `as`"},
  };
  for (const RequiredCase& c : cases) {
    const auto status = rows::check_required_columns(c.names);
    if (c.error) {
      ASSERT_FALSE(status.has_value()) << c.name;
      EXPECT_EQ(status.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(status.has_value()) << c.name << ": " << status.error();
    }
    // The readers leave the rule to the sink: the mapper's set_columns applies it.
    Mapping run;
    const auto set = run.mapper.set_columns(c.names);
    EXPECT_EQ(set.has_value(), status.has_value()) << c.name;
    // The messages are compared only when both calls refused, because reading the error of a
    // successful result is not allowed. A disagreement between the two is caught by the check
    // before.
    if (!set && !status) {
      EXPECT_EQ(set.error(), status.error()) << c.name;
    }
  }
}

}  // namespace
