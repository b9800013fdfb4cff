/*
 * Pins the exact numbers and wording of the service's failures against literals. An errno value
 * becomes a Windows Sockets number, and that number becomes the text a socket exception carries;
 * the other exceptions have a fixed text or build one from a path and an errno.
 */
#include "service/errors.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace picserver {
namespace {

// A number without a table text still gives its first line and the CR LF, as 10093 and 12 show.
// The space that ends the text of 10035 belongs to it.
TEST(SocketErrorText, GivesNumberCrLfAndTableText) {
  struct {
    int number;
    std::string text;
  } cases[] = {
      {10054, std::string("Socket Error # 10054\r\nConnection reset by peer.")},
      {10048, std::string("Socket Error # 10048\r\nAddress already in use.")},
      {10035, std::string("Socket Error # 10035\r\nOperation would block. ")},
      {10066, std::string("Socket Error # 10066\r\nDirectory not empty")},
      {10004, std::string("Socket Error # 10004\r\nInterrupted system call.")},
      {10093, std::string("Socket Error # 10093\r\n")},
      {12, std::string("Socket Error # 12\r\n")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SocketErrorText(c.number), c.text) << c.number;
    EXPECT_STREQ(EIdSocketError(c.number).what(), c.text.c_str());
    EXPECT_EQ(EIdSocketError(c.number).LastError(), c.number);
  }
}

// Two conditions may share a number, as EPIPE and ESHUTDOWN do with 10058; ENOMEM and ENFILE come
// back unchanged.
TEST(WsaErrorFromErrno, MapsEachConditionToItsWindowsSocketsNumber) {
  struct {
    int errnoValue;
    int number;
  } cases[] = {
      {ECONNRESET, 10054}, {ECONNABORTED, 10053}, {EPIPE, 10058},     {ESHUTDOWN, 10058},
      {EADDRINUSE, 10048}, {EINTR, 10004},        {ENOTSOCK, 10038},  {EMFILE, 10024},
      {EAGAIN, 10035},     {ECONNREFUSED, 10061}, {ETIMEDOUT, 10060}, {ENOTEMPTY, 10066},
      {ENOMEM, ENOMEM},    {ENFILE, ENFILE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WsaErrorFromErrno(c.errnoValue), c.number) << c.errnoValue;
  }
}

TEST(FailureKinds, CarryTheirExactTexts) {
  EXPECT_STREQ(EIdConnClosedGracefully().what(), "Connection Closed Gracefully.");
  EXPECT_STREQ(EIdReadLnMaxLineLengthExceeded().what(), "Max line length exceeded.");
  EXPECT_STREQ(EIdClosedSocket().what(), "Disconnected.");
  EXPECT_STREQ(EIdNotConnected().what(), "Not Connected");
  EXPECT_STREQ(EIdCouldNotBindSocket().what(),
               "Could not bind socket. Address and port are already in use.");
  EXPECT_STREQ(EIdTerminateThreadTimeout().what(), "Terminate Thread Timeout");
  // The path is quoted as given, and the errno alone picks the reason after it, in glibc's
  // wording.
  EXPECT_STREQ(EFOpenError("/x/Images/A.JPG", ENOENT).what(),
               "Cannot open file \"/x/Images/A.JPG\". No such file or directory");
  EXPECT_STREQ(EFOpenError("p", EBUSY).what(), "Cannot open file \"p\". Device or resource busy");
}

} // namespace
} // namespace picserver
