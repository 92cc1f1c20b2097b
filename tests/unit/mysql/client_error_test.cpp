// How a client error reads in an error line: its kind, and a detail that
// can neither show the password nor start a second line.

#include <gtest/gtest.h>

#include <string>

#include "mysql/client_error.hpp"

namespace {

using mysql::ClientError;
using mysql::ErrorKind;

TEST(ClientErrorText, KindDetailAndNothingOfThePassword) {
  struct Case {
    const char* name;
    ClientError error;
    const char* password;
    const char* expected;
  };
  const Case cases[] = {
      {"each kind by its name", {ErrorKind::Transport, "Connection refused"}, "", "IoError { Connection refused }"},
      {"a server's error", {ErrorKind::Server, "ERROR 1045 (28000): Access denied"}, "pencil",
       "MySqlError { ERROR 1045 (28000): Access denied }"},
      {"the password echoed, in any letter case", {ErrorKind::Server, "you sent 'PENCIL' (pencil)"}, "pencil",
       "MySqlError { you sent '***' (***) }"},
      {"a line feed cannot start a forged line", {ErrorKind::Server, "near 'x\nadapter-sql: forged'"}, "",
       "MySqlError { near 'x\\nadapter-sql: forged' }"},
      {"nor spell the password once escaped", {ErrorKind::Protocol, "a\nb"}, "a\\nb", "CodecError { *** }"},
      // The kind's name and the client's own words hold no password: a one-letter one leaves them be.
      {"the client's own words", mysql::codec_error("malformed row"), "o", "CodecError { malformed row }"},
      {"the system's words", {ErrorKind::Transport, base::ShownText::fixed("Permission denied")}, "p",
       "IoError { Permission denied }"},
      {"words of no declared sort may carry it", {ErrorKind::Transport, "Permission denied"}, "p",
       "IoError { ***ermission denied }"},
  };
  for (const Case& c : cases) EXPECT_EQ(mysql::text(c.error, c.password), c.expected) << c.name;
}

}  // namespace
