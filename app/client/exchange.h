// One request to the picture service and its reply, as the client sees them.
//
// The service answers a request line on a connection of its own and then closes it; the reply is
// raw bytes up to that close.  A request that fails on the server gets no reply at all and the
// connection stays open, so the client bounds every wait with its timeout.
#pragma once

#include "service/protocol.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace picclient {

// The program's exit codes.
enum ExitCode : int {
  kExitOk = 0,
  kExitIoError = 1,        // any other failure: reading or writing local files, the network
  kExitUsage = 2,          // wrong command line, or a name that cannot become a file
  kExitMissing = 3,        // the server answered "Sobor neexistuje!!"
  kExitUnknownCommand = 4, // the server answered "neznámý příkaz!!"
  kExitRefused = 5,        // nothing listens on the port
  kExitNoAnswer = 6,       // no connection, or no (further) reply byte, within the timeout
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

struct ServerAddress {
  std::string host = "127.0.0.1";
  std::uint16_t port = picserver::kDefaultPort;
  // Longest wait for the connection, for the first reply byte and between later reply bytes.
  std::chrono::milliseconds timeout{10000};
  // Further attempts when the server accepts but sends nothing within the timeout.
  int retries = 0;
};

// A timeout as a command line gives it, in seconds ("10", "0.5"): at least a millisecond and at
// most a day (poll() takes the wait in milliseconds as an int).  Nothing for any other text.
std::optional<std::chrono::milliseconds> ParseTimeout(const std::string& seconds);

// Receives the reply's bytes as they arrive, in order.
using ReplySink = std::function<void(std::string_view bytes)>;

// Connects, sends `line` followed by CR LF and hands every reply byte to `sink` until the server
// ends the stream.  Throws ClientError with kExitRefused, kExitNoAnswer or kExitIoError.
void Exchange(const ServerAddress& server, std::string_view line, const ReplySink& sink);

// What a whole reply is.  A reply equal to one of the server's two text replies is taken as that
// reply, even for a picture whose bytes happen to be exactly that text.
enum class ReplyKind { Data, PictureMissing, UnknownCommand };
ReplyKind Classify(std::string_view wholeReply);

// Passes a reply on to a sink, holding back its first bytes until they cannot be a text reply,
// so that a text reply never reaches the sink.
class TextReplyFilter {
public:
  explicit TextReplyFilter(ReplySink out) : out_(std::move(out)) {}
  void operator()(std::string_view bytes);
  // Called once the reply has ended: its kind; for Data every byte has reached the sink.
  ReplyKind Finish();

private:
  ReplySink out_;
  std::string held_;
  bool passing_ = false;
};

} // namespace picclient
