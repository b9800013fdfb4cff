// picclient's side of an exchange with the picture service: its exit codes, its failures, and the
// protocol library's failures turned into them.
#pragma once

#include "client/exchange.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace picclient {

using picserver::client::ServerAddress;

// The program's exit codes.
enum ExitCode : int {
  kExitOk = 0,
  kExitIoError = 1,        // any other failure: reading or writing local files, the network
  kExitUsage = 2,          // wrong command line, or a name that cannot become a file
  kExitMissing = 3,        // the server answered "Sobor neexistuje!!"
  kExitUnknownCommand = 4, // the server answered "neznámý příkaz!!"
  kExitRefused = 5,        // nothing listens on the port
  kExitNoAnswer = 6,       // no connection, or no (further) reply byte, within the timeout, or
                           // a reply cut short (a list without its end, the connection reset)
};

// A failure that ends the program (or one picture of a mirror) with the given exit code; its
// text goes to standard error.
class ClientError : public std::runtime_error {
public:
  ClientError(int exitCode, const std::string& text) : std::runtime_error(text), code_(exitCode) {}
  int ExitCode() const noexcept { return code_; }

private:
  int code_;
};

// The exit code of a failed exchange.
int ExitCodeOf(picserver::client::ProtocolError::Kind kind);

// Sends one request line and hands the reply to `target`: picserver::client::Exchange, with a
// line on standard error before each retry.  Throws ClientError with the exit code of the failure
// (a reply cut short, by a reset too: kExitNoAnswer).
void Ask(const ServerAddress& server, std::string_view line,
         const picserver::client::ReplyTarget& target);

} // namespace picclient
