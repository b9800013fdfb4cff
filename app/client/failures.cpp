#include "app/client/failures.h"

#include "app/options/messages.h"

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
  // A reset while the request or its reply was under way: the reply, if any, was cut short (a
  // server that finds a picture failing or changing while it sends it ends the connection so).
  case ProtocolError::Kind::Reset:
    return kExitNoAnswer;
  case ProtocolError::Kind::Io:
    break;
  }
  return kExitIoError;
}

void Ask(const ServerAddress& server, std::string_view line,
         const picserver::client::ReplyTarget& target) {
  try {
    picserver::client::Exchange(
        server, line, target, [](const ProtocolError& failure, int retry, int retries) {
          std::fprintf(stderr, "picclient: %s\n",
                       picserver::options::Format(_("%s; trying again (%d of %d)"), failure.what(),
                                                  retry, retries)
                           .c_str());
        });
  } catch (const ProtocolError& e) {
    throw ClientError(ExitCodeOf(e.kind()), e.what());
  }
}

} // namespace picclient
