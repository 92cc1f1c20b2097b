#include "records/writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "records/json_tree.hpp"

// Records are spelled with designated initializers that name only the fields a
// case sets; the rest keep their defaults, which is the point of the case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using records::Record;
using records::Writer;

// A descriptor that remembers what was written to it.
class Capture {
 public:
  Capture() : fd_(memfd_create("records", 0)) {}
  ~Capture() { ::close(fd_); }
  int fd() const { return fd_; }
  std::string text() const {
    std::string out(static_cast<std::size_t>(::lseek(fd_, 0, SEEK_END)), '\0');
    EXPECT_EQ(::pread(fd_, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  }

 private:
  int fd_;
};

std::string encode(const Record& r) {
  Capture c;
  Writer w(c.fd());
  const auto status = w.write(r);
  EXPECT_TRUE(status.has_value()) << status.error();
  return c.text();
}

// A pipe whose ends close with the test.
struct Pipe {
  int read_end = -1, write_end = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  // Everything in the pipe right now, without waiting.
  std::string available() const {
    std::string out;
    char chunk[65536];
    while (true) {
      pollfd p{read_end, POLLIN, 0};
      if (::poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0) break;
      const ssize_t n = ::read(read_end, chunk, sizeof chunk);
      if (n <= 0) break;
      out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
  }
};

struct Case {
  const char* name;
  Record record;
  std::string_view expected;
};

TEST(Writer, ExampleLines) {
  records::JsonTree tree;
  std::vector<records::JsonTree::Id> members{tree.add_string("b"), 0, tree.add_string("a"), tree.add_number("1")};
  const records::JsonTree::Id elements[] = {tree.add_bool(true), tree.add_null()};
  members[1] = tree.add_array(elements);
  const auto extra = tree.add_object(members);
  std::vector<records::JsonTree::Id> no_members;
  const auto empty = tree.add_object(no_members);

  const Case cases[] = {
      {"hello", records::Hello{},
       R"({"t":"hello","interface":1,"adapter":"morvek/sql","ends":true,"divisible":false,"address_space":"per-corpus","indexing":{"mode":"full_text"},"catalog_version":"sql-1"})"},
      {"hello with keywords and a global space",
       records::Hello{.address_space = records::AddressSpace::Global, .indexing = records::Keywords{5}},
       R"({"t":"hello","interface":1,"adapter":"morvek/sql","ends":true,"divisible":false,"address_space":"global","indexing":{"mode":"keywords","terms":5},"catalog_version":"sql-1"})"},
      {"keywords, largest count", records::Hello{.indexing = records::Keywords{18446744073709551615ULL}},
       R"({"t":"hello","interface":1,"adapter":"morvek/sql","ends":true,"divisible":false,"address_space":"per-corpus","indexing":{"mode":"keywords","terms":18446744073709551615},"catalog_version":"sql-1"})"},
      {"doc with title, url and extra",
       records::Doc{.address = "a1", .text = "body", .title = "T", .url = "u", .extra_tree = &tree, .extra_root = extra},
       R"({"t":"doc","address":"a1","text":"body","title":"T","url":"u","extra":{"a":1,"b":[true,null]}})"},
      {"doc with address and text only", records::Doc{.address = "a", .text = "b"}, R"({"t":"doc","address":"a","text":"b"})"},
      {"doc with every field",
       records::Doc{.address = "a", .text = "b", .title = "c", .published = "2003-07-01T08:52:37Z", .language = "en",
                    .url = "u", .extra_tree = &tree, .extra_root = extra},
       R"({"t":"doc","address":"a","text":"b","title":"c","published":"2003-07-01T08:52:37Z","language":"en","url":"u","extra":{"a":1,"b":[true,null]}})"},
      {"doc with empty texts present", records::Doc{.address = "", .text = "", .title = "", .language = ""},
       R"({"t":"doc","address":"","text":"","title":"","language":""})"},
      {"doc with an empty extra", records::Doc{.address = "a", .text = "b", .extra_tree = &tree, .extra_root = empty},
       R"({"t":"doc","address":"a","text":"b"})"},
      {"delete", records::Delete{"a2"}, R"({"t":"delete","address":"a2"})"},
      {"skip", records::Skip{"a3", "the `text` column is empty"},
       R"({"t":"skip","address":"a3","reason":"the `text` column is empty"})"},
      {"mark", records::Mark{"42"}, R"({"t":"mark","cursor":"42"})"},
      {"done", records::Done{true}, R"({"t":"done","complete":true})"},
      {"done, incomplete", records::Done{false}, R"({"t":"done","complete":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.record), std::string(c.expected) + "\n") << c.name;
  }
}

// The escaped form of each byte that is not written as it is.
std::string escaped(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default: break;
  }
  if (c < 0x20) {
    const char* hex = "0123456789abcdef";
    return std::string("\\u00") + hex[c >> 4] + hex[c & 0xF];
  }
  return std::string(1, static_cast<char>(c));
}

std::string mark_line(std::string_view cursor_json) { return R"({"t":"mark","cursor":")" + std::string(cursor_json) + "\"}\n"; }

TEST(Writer, Escaping) {
  struct EscapeCase {
    const char* name;
    std::string_view input;
    std::string_view expected;
  };
  const EscapeCase cases[] = {
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"named controls", "\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"NUL", std::string_view("\0", 1), "\\u0000"},
      {"unit separator and escape", "\x1f\x1b", "\\u001f\\u001b"},
      {"quote, backslash, tab, line feed and a control together", "\"\\\t\n\x01", "\\\"\\\\\\t\\n\\u0001"},
      {"DEL is raw", "\x7f", "\x7f"},
      {"solidus is raw", "a/b", "a/b"},
      {"e acute is raw", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"four-byte UTF-8 is raw", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"invalid UTF-8 bytes pass as they are", "\xff\xfe\x80", "\xff\xfe\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(records::Mark{c.input}), mark_line(c.expected)) << c.name;
  }

  for (int c = 0; c < 0x20; ++c) {
    const std::string one(1, static_cast<char>(c));
    EXPECT_EQ(encode(records::Mark{one}), mark_line(escaped(static_cast<unsigned char>(c)))) << "control " << c;
  }
  // Every byte from the space up, in one long run, comes out raw but for the two.
  std::string high, high_expected;
  for (int c = 0x20; c < 0x100; ++c) {
    high += static_cast<char>(c);
    high_expected += escaped(static_cast<unsigned char>(c));
  }
  EXPECT_EQ(encode(records::Mark{high}), mark_line(high_expected)) << "bytes 0x20 to 0xff";
}

// Runs of plain bytes are scanned in blocks of sixteen: a byte to escape must be
// found wherever it stands in a block or the tail after it, and next to another.
TEST(Writer, EscapingAtEveryPosition) {
  const unsigned char specials[] = {'"', '\\', '\n', 0x00, 0x1f, 0x01};
  for (const unsigned char s : specials) {
    for (std::size_t length = 1; length <= 64; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string input(length, 'x');
        input[at] = static_cast<char>(s);
        const std::string expected = std::string(at, 'x') + escaped(s) + std::string(length - at - 1, 'x');
        ASSERT_EQ(encode(records::Mark{input}), mark_line(expected))
            << "byte " << int{s} << " at " << at << " of " << length;
      }
    }
  }
  // Several escapes in one block are handled without scanning it again: every
  // pair of positions, in one block or across the edge between two.
  for (std::size_t length = 2; length <= 48; ++length) {
    for (std::size_t a = 0; a < length; ++a) {
      for (std::size_t b = a + 1; b < length; ++b) {
        std::string input(length, 'x');
        input[a] = '"';
        input[b] = '\x01';
        const std::string expected = std::string(a, 'x') + "\\\"" + std::string(b - a - 1, 'x') + "\\u0001" +
                                     std::string(length - b - 1, 'x');
        ASSERT_EQ(encode(records::Mark{input}), mark_line(expected)) << "at " << a << " and " << b << " of " << length;
      }
    }
  }
  // Nothing but bytes that take six each: the most room a text can need.
  for (const std::size_t length : {std::size_t{15}, std::size_t{16}, std::size_t{17}, std::size_t{100}}) {
    const std::string input(length, '\x01');
    std::string expected;
    for (std::size_t i = 0; i < length; ++i) expected += "\\u0001";
    EXPECT_EQ(encode(records::Mark{input}), mark_line(expected)) << length << " control bytes";
  }
  // Adjacent and dense specials, and bytes just around the flagged values.
  std::string dense = "\"\"\\\\\n\n\x1f\x20\x21\x5b\x5c\x5d\x22\x23";
  std::string dense_expected;
  for (const char c : dense) dense_expected += escaped(static_cast<unsigned char>(c));
  EXPECT_EQ(encode(records::Mark{dense}), mark_line(dense_expected)) << "dense";
}

// Texts of every length up to a few blocks, with escapes as dense or as rare
// as chance makes them, against the escapes written out one byte at a time.
TEST(Writer, EscapingOfRandomTexts) {
  std::mt19937 random(20240301);
  const std::string alphabet = std::string("ab\"\\\n\t\x01\x1f\x7f\xc3\xa9 /", 13) + std::string(1, '\0');
  for (int round = 0; round < 20000; ++round) {
    const std::size_t length = random() % 100;
    // Some texts draw from the specials only, others are mostly plain.
    const bool dense = round % 3 == 0;
    std::string input, expected;
    for (std::size_t i = 0; i < length; ++i) {
      const char c = dense || random() % 8 == 0 ? alphabet[random() % alphabet.size()] : static_cast<char>('c' + random() % 20);
      input += c;
      expected += escaped(static_cast<unsigned char>(c));
    }
    ASSERT_EQ(encode(records::Mark{input}), mark_line(expected)) << "round " << round << ", length " << length;
  }
}

// A text far larger than the buffer, with escapes throughout, is one intact line.
TEST(Writer, LongTextIsOneLine) {
  std::string input, expected;
  for (int i = 0; i < 300000; ++i) {
    const char c = i % 7 == 0 ? '\n' : (i % 101 == 0 ? '"' : static_cast<char>('a' + i % 26));
    input += c;
    expected += escaped(static_cast<unsigned char>(c));
  }
  EXPECT_EQ(encode(records::Doc{.address = "big", .text = input}),
            R"({"t":"doc","address":"big","text":")" + expected + "\"}\n");
}

TEST(Writer, ExtraOrderAndValues) {
  using Id = records::JsonTree::Id;
  records::JsonTree t;
  // {"b": {"z": 1, "y": [{"q": 1, "p": 2}], "": "empty key"}, "a": "x\ny", "b": ... } with "b" given twice.
  std::vector<Id> inner_obj{t.add_string("q"), t.add_number("1"), t.add_string("p"), t.add_number("2")};
  const Id in_array[] = {t.add_object(inner_obj), t.add_number("-0.5"), t.add_number("1e+300")};
  std::vector<Id> nested{t.add_string("z"), t.add_number("1"), t.add_string("y"), t.add_array(in_array),
                         t.add_string(""), t.add_string("empty key")};
  const Id nested_id = t.add_object(nested);
  std::vector<Id> none;
  const Id empty_obj = t.add_object(none);
  const Id empty_arr = t.add_array({});
  std::vector<Id> top{t.add_string("b"),          t.add_string("first"),   t.add_string("a"),
                      t.add_string("x\ny"),        t.add_string("\xc3\xa9"), empty_obj,
                      t.add_string("B"),          empty_arr,               t.add_string("b"),
                      nested_id,                   t.add_string("ab"),      t.add_bool(false)};
  const Id root = t.add_object(top);
  EXPECT_EQ(encode(records::Doc{.address = "a", .text = "t", .extra_tree = &t, .extra_root = root}),
            R"({"t":"doc","address":"a","text":"t","extra":{"B":[],"a":"x\ny","ab":false,"b":{"":"empty key","y":[{"p":2,"q":1},-0.5,1e+300],"z":1},"é":{}}})"
            "\n")
      << "keys in byte order (upper case first, é last), the last of a duplicate key kept, nested objects sorted";
}

// Documents whose every byte takes the most room it can, with all the fields
// and an `extra` of many small nodes, from a few bytes to past the size that
// is reserved for in one piece.
TEST(Writer, DocumentsWhoseEveryByteNeedsAnEscape) {
  using Id = records::JsonTree::Id;
  for (const std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{17}, std::size_t{3000},
                                   std::size_t{3600}, std::size_t{3700}, std::size_t{5000}, std::size_t{40000}}) {
    const std::string text(length, '\x01'), short_text(length / 7, '\x1f');
    std::string text_out, short_out;
    for (const char c : text) text_out += escaped(static_cast<unsigned char>(c));
    for (const char c : short_text) short_out += escaped(static_cast<unsigned char>(c));
    // {"\u0001…": [false, false, …], "k": "\u001f…"} with one false per hundred bytes.
    records::JsonTree t;
    std::vector<Id> falses;
    for (std::size_t i = 0; i < length / 100 + 1; ++i) falses.push_back(t.add_bool(false));
    std::vector<Id> members{t.add_string(text), t.add_array(falses), t.add_string("k"), t.add_string(short_text)};
    const Id root = t.add_object(members);
    std::string falses_out;
    for (std::size_t i = 0; i < falses.size(); ++i) falses_out += i == 0 ? "false" : ",false";

    const std::string got = encode(records::Doc{.address = short_text, .text = text, .title = short_text,
                                                .published = short_text, .language = short_text, .url = text,
                                                .extra_tree = &t, .extra_root = root});
    EXPECT_EQ(got, R"({"t":"doc","address":")" + short_out + R"(","text":")" + text_out + R"(","title":")" +
                       short_out + R"(","published":")" + short_out + R"(","language":")" + short_out +
                       R"(","url":")" + text_out + R"(","extra":{")" + text_out + R"(":[)" + falses_out +
                       R"(],"k":")" + short_out + "\"}}\n")
        << length << " bytes";
  }
}

// An `extra` nested far deeper than any stack could recurse is still written.
TEST(Writer, DeeplyNestedExtra) {
  using Id = records::JsonTree::Id;
  records::JsonTree t;
  constexpr int depth = 200000;
  Id inner = t.add_null();
  for (int i = 0; i < depth; ++i) inner = t.add_array(std::span<const Id>(&inner, 1));
  std::vector<Id> top{t.add_string("k"), inner};
  const Id root = t.add_object(top);
  const std::string expected = R"({"t":"doc","address":"a","text":"t","extra":{"k":)" + std::string(depth, '[') +
                               "null" + std::string(depth, ']') + "}}\n";
  EXPECT_EQ(encode(records::Doc{.address = "a", .text = "t", .extra_tree = &t, .extra_root = root}), expected);
}

TEST(Writer, EveryRecordReachesTheReaderAtOnce) {
  Pipe p;
  Writer w(p.write_end);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(w.write(records::Mark{std::to_string(i)}).has_value());
    EXPECT_EQ(p.available(), mark_line(std::to_string(i))) << "record " << i;
  }
}

TEST(Writer, WhenFullFlushesWholeRecordsOnly) {
  Pipe p;
  ASSERT_GE(::fcntl(p.write_end, F_SETPIPE_SZ, 1 << 20), 1 << 20);
  Writer w(p.write_end, Writer::Flush::WhenFull);
  const std::string text(1000, 'x');
  const std::string line = R"({"t":"doc","address":"a","text":")" + text + "\"}\n";
  std::size_t pending = 0;
  int flushes = 0;
  constexpr std::size_t target = 256 * 1024;  // the writer's buffer
  for (int i = 0; i < 1200; ++i) {
    ASSERT_TRUE(w.write(records::Doc{.address = "a", .text = text}).has_value());
    pending += line.size();
    const std::string got = p.available();
    if (got.empty()) {
      EXPECT_LT(pending, target) << "record " << i << ": nothing handed over with a full buffer";
      continue;
    }
    ++flushes;
    EXPECT_EQ(got.size(), pending) << "record " << i << ": a flush must hand over everything buffered";
    EXPECT_GE(got.size(), target) << "record " << i << ": flushed before the buffer was full";
    EXPECT_EQ(got.back(), '\n') << "record " << i << ": a flush ended inside a record";
    pending = 0;
  }
  EXPECT_GE(flushes, 4);
  ASSERT_TRUE(w.flush().has_value());
  EXPECT_EQ(p.available().size(), pending);
}

// A text larger than the buffer is handed over while it is escaped (its
// memory bound is checked in writer_alloc_test), behind the whole records
// buffered before it, and still arrives as one exact line with escapes on
// both sides of every piece's edge.
TEST(Writer, HugeTextIsHandedOverInPieces) {
  std::string text;
  for (std::size_t i = 0; text.size() < (3u << 20); ++i) text += i % 1000 == 0 ? '\n' : 'x';
  std::string expected_text;
  for (const char c : text) expected_text += escaped(static_cast<unsigned char>(c));
  const std::string before = "{\"t\":\"delete\",\"address\":\"a1\"}\n";
  const std::string line = R"({"t":"doc","address":"a2","text":")" + expected_text + "\"}\n";

  Capture c;
  Writer w(c.fd(), Writer::Flush::WhenFull);
  ASSERT_TRUE(w.write(records::Delete{"a1"}).has_value());
  ASSERT_TRUE(w.write(records::Doc{.address = "a2", .text = text}).has_value());
  const std::string handed = c.text();
  constexpr std::size_t target = 256 * 1024;  // the writer's buffer
  EXPECT_GE(handed.size(), before.size() + line.size() - 2 * target) << "the text waited for its line's end";
  EXPECT_EQ(handed.substr(0, before.size()), before);
  ASSERT_TRUE(w.flush().has_value());
  EXPECT_TRUE(c.text() == before + line) << "the line differs";
}

// A host gone while a huge text is handed over: the pass gets the system's
// text, and nothing more is written, not even the rest of the record.
TEST(Writer, HugeTextToAClosedPipe) {
  std::signal(SIGPIPE, SIG_IGN);
  Pipe p;
  ::close(p.read_end);
  p.read_end = -1;
  for (const auto policy : {Writer::Flush::EveryRecord, Writer::Flush::WhenFull}) {
    Writer w(p.write_end, policy);
    const std::string text(2u << 20, 'x');
    const auto failed = w.write(records::Doc{.address = "a", .text = text});
    ASSERT_FALSE(failed.has_value()) << "policy " << static_cast<int>(policy);
    EXPECT_EQ(failed.error(), "Broken pipe") << "policy " << static_cast<int>(policy);
    EXPECT_EQ(w.write(records::Done{true}).error(), "Broken pipe") << "policy " << static_cast<int>(policy);
    EXPECT_EQ(w.flush().error(), "Broken pipe") << "policy " << static_cast<int>(policy);
  }
}

TEST(Writer, ClosedPipeFailsWithTheSystemsText) {
  std::signal(SIGPIPE, SIG_IGN);
  Pipe p;
  ::close(p.read_end);
  p.read_end = -1;
  Writer w(p.write_end);
  const auto first = w.write(records::Hello{});
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "Broken pipe");
  const auto again = w.write(records::Done{true});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "Broken pipe");
  EXPECT_EQ(w.flush().error(), "Broken pipe");
}

// After a failure the writer stays silent even if the descriptor would work again.
TEST(Writer, NothingIsWrittenAfterAFailure) {
  Pipe p;
  const int fd = ::dup(p.write_end);
  ASSERT_GE(fd, 0);
  ::close(fd);  // fd is now a closed descriptor number
  Writer w(fd, Writer::Flush::WhenFull);
  ASSERT_TRUE(w.write(records::Mark{"buffered"}).has_value());
  const auto failed = w.flush();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Bad file descriptor");

  ASSERT_EQ(::dup2(p.write_end, fd), fd);  // the same number is writable now
  EXPECT_EQ(w.write(records::Mark{"later"}).error(), "Bad file descriptor");
  EXPECT_EQ(w.flush().error(), "Bad file descriptor");
  ::close(fd);
  EXPECT_EQ(p.available(), "") << "nothing may reach the descriptor after the failure";
}

// A host may hand over a non-blocking pipe: a full pipe is waited on, and a
// slow reader still receives every byte in order.
TEST(Writer, NonBlockingPipeWithASlowReader) {
  for (const auto policy : {Writer::Flush::EveryRecord, Writer::Flush::WhenFull}) {
    Pipe p;
    ASSERT_EQ(::fcntl(p.write_end, F_SETFL, ::fcntl(p.write_end, F_GETFL) | O_NONBLOCK), 0);
    std::string received;
    std::thread reader([&] {
      char chunk[4096];
      for (int i = 0;; ++i) {
        const ssize_t n = ::read(p.read_end, chunk, sizeof chunk);
        if (n <= 0) break;
        received.append(chunk, static_cast<std::size_t>(n));
        if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::string expected;
    {
      Writer w(p.write_end, policy);
      for (int i = 0; i < 4000; ++i) {
        const std::string text(static_cast<std::size_t>(i % 1500), static_cast<char>('a' + i % 26));
        const std::string address = std::to_string(i);
        ASSERT_TRUE(w.write(records::Doc{.address = address, .text = text}).has_value()) << i;
        expected += R"({"t":"doc","address":")" + address + R"(","text":")" + text + "\"}\n";
      }
      ASSERT_TRUE(w.flush().has_value());
    }
    ::close(p.write_end);
    p.write_end = -1;
    reader.join();
    EXPECT_GT(expected.size(), 2u << 20);
    EXPECT_EQ(received.size(), expected.size()) << "policy " << static_cast<int>(policy);
    EXPECT_TRUE(received == expected) << "policy " << static_cast<int>(policy) << ": bytes differ";
  }
}

}  // namespace
