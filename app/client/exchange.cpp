/*
 * Runs one request through the protocol library and turns its ProtocolError into a ClientError,
 * whose exit code follows from the failure's kind.
 */
#include "app/client/exchange.h"

#include <cstdio>

namespace picclient {

using picserver::client::ProtocolError;

int ExitCodeOf(ProtocolError::Kind kind) {
  switch (kind) {
  case ProtocolError::Kind::Refused:
    return kExitRefused;
  case ProtocolError::Kind::NoAnswer:
  case ProtocolError::Kind::Stalled:
  case ProtocolError::Kind::CutShort:
    return kExitNoAnswer;
  case ProtocolError::Kind::Io:
  case ProtocolError::Kind::Reset:
    break;
  }
  // With no default label above, a compiler can warn about an unhandled kind, which would end up
  // here.
  return kExitIoError;
}

void Ask(const ServerAddress& server, std::string_view line,
         const picserver::client::ReplyTarget& target) {
  try {
    picserver::client::Exchange(server, line, target,
                                [](const ProtocolError& failure, int retry, int retries) {
                                  // Standard error keeps this notice out of reply bytes bound for
                                  // standard output.
                                  std::fprintf(stderr, "picclient: %s; trying again (%d of %d)\n",
                                               failure.what(), retry, retries);
                                });
  } catch (const ProtocolError& e) {
    // Only the text and exit code survive; callers no longer see the kind.
    throw ClientError(ExitCodeOf(e.kind()), e.what());
  }
}

} // namespace picclient
