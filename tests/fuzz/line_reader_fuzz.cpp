// Fuzzes ReadLine: a peer sends arbitrary bytes in arbitrary chunks over a loopback connection,
// and every line or failure that ReadLine gives must be what a plain model of the line rules says:
// LF ends a line, one CR in front of it is dropped, at most 16384 bytes may stand in front of the
// LF, the peer's end in the middle of a line gives the empty line, and an end with nothing
// buffered fails with "Connection Closed Gracefully.".
//
// Input: the first byte holds flags (bit 0: the peer ends its stream after the last chunk); then
// chunks, each introduced by one byte c:
//   c < 0x80:  the next c bytes (fewer at the end of the input);
//   c >= 0x80: ((c & 0x7F) << 8 | next byte) copies of the byte after that,
// so that short inputs reach the line limit.
#include "loopback_pair.h"
#include "service/connection.h"
#include "service/errors.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

using picserver::TIdTCPServerConnection;

constexpr std::size_t kLimit = TIdTCPServerConnection::kMaxLineLength;
constexpr std::size_t kMaxSent = 64 * 1024; // what the peer may have sent in all
// Lines checked per input: each one moves the rest of the input buffer, so a run of thousands of
// empty lines would cost the fuzzer more time than it teaches it.
constexpr int kMaxLines = 1024;

[[noreturn]] void fail(const char* what, const std::string& got, const std::string& want) {
  std::fprintf(stderr, "%s\n  got  (%zu bytes): %.80s\n  want (%zu bytes): %.80s\n", what,
               got.size(), got.c_str(), want.size(), want.c_str());
  std::abort();
}

std::vector<std::string> chunks(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> out;
  std::size_t total = 0;
  std::size_t i = 0;
  while (i < size && total < kMaxSent) {
    const std::uint8_t c = data[i++];
    std::string chunk;
    if (c < 0x80) {
      const std::size_t n = std::min<std::size_t>(c, size - i);
      chunk.assign(reinterpret_cast<const char*>(data + i), n);
      i += n;
    } else {
      if (size - i < 2) {
        break;
      }
      const std::size_t n = static_cast<std::size_t>((c & 0x7Fu) << 8 | data[i]);
      chunk.assign(n, static_cast<char>(data[i + 1]));
      i += 2;
    }
    if (!chunk.empty()) {
      total += chunk.size();
      out.push_back(std::move(chunk));
    }
  }
  return out;
}

// What the next ReadLine must give, when the model can tell without more bytes from the peer.
struct Outcome {
  enum Kind { Line, MaxLine, ClosedGracefully } kind;
  std::string line;
};

class Model {
public:
  void sent(const std::string& bytes) { pending_ += bytes; }
  void ended() { ended_ = true; }

  std::optional<Outcome> next() const {
    const std::size_t lf = pending_.find('\n');
    if (lf != std::string::npos) {
      if (lf > kLimit) {
        return Outcome{Outcome::MaxLine, {}};
      }
      std::string line = pending_.substr(0, lf);
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      return Outcome{Outcome::Line, line};
    }
    if (pending_.size() > kLimit) {
      return Outcome{Outcome::MaxLine, {}};
    }
    if (!ended_) {
      return std::nullopt; // the reader would wait for more
    }
    if (pending_.empty() || closedSeen_) {
      return Outcome{Outcome::ClosedGracefully, {}};
    }
    return Outcome{Outcome::Line, {}}; // the end in the middle of a line
  }

  // The reader gave the outcome: take its bytes.
  void taken(const Outcome& o) {
    if (o.kind != Outcome::Line) {
      return;
    }
    const std::size_t lf = pending_.find('\n');
    if (lf != std::string::npos) {
      pending_.erase(0, lf + 1);
    } else {
      closedSeen_ = true; // the partial line stays, the connection is closed
    }
  }

private:
  std::string pending_; // sent and not yet handed out
  bool ended_ = false;
  bool closedSeen_ = false;
};

// Calls ReadLine and checks it against the outcome; false when the connection is done.
bool readAndCheck(TIdTCPServerConnection& connection, const Outcome& want) {
  std::string got;
  std::string failure;
  try {
    got = connection.ReadLine("\n", -1, -1);
  } catch (const picserver::Exception& e) {
    failure = e.what();
  }
  switch (want.kind) {
  case Outcome::Line:
    if (!failure.empty()) {
      fail("ReadLine failed where a line was due", failure, want.line);
    }
    if (got.size() > kLimit) {
      fail("ReadLine gave bytes past the line limit", got, want.line);
    }
    if (got != want.line) {
      fail("ReadLine gave another line", got, want.line);
    }
    return true;
  case Outcome::MaxLine:
    if (failure != picserver::kMaxLineLengthExceeded) {
      fail("line limit not enforced", failure.empty() ? got : failure,
           std::string(picserver::kMaxLineLengthExceeded));
    }
    return false;
  case Outcome::ClosedGracefully:
    if (failure != picserver::kConnClosedGracefully) {
      fail("end of stream not reported", failure.empty() ? got : failure,
           std::string(picserver::kConnClosedGracefully));
    }
    if (connection.IsConnected()) {
      fail("connection still open after the end of stream", {}, {});
    }
    return false;
  }
  return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const bool peerEnds = (data[0] & 1u) != 0;
  const std::vector<std::string> parts = chunks(data + 1, size - 1);

  picserver::fuzz::LoopbackPair pair;
  TIdTCPServerConnection connection(std::move(pair.accepted));
  Model model;
  bool open = true;
  int lines = 0;
  const auto drain = [&] {
    while (open && lines < kMaxLines) {
      const std::optional<Outcome> want = model.next();
      if (!want) {
        return;
      }
      open = readAndCheck(connection, *want);
      model.taken(*want);
      ++lines;
      if (!open && want->kind == Outcome::MaxLine) {
        // Nothing was taken from the buffer: a second read fails the same way.
        readAndCheck(connection, *want);
      }
    }
  };
  for (const std::string& chunk : parts) {
    if (!open || lines >= kMaxLines) {
      break;
    }
    pair.send(chunk);
    model.sent(chunk);
    drain();
  }
  if (open && lines < kMaxLines && peerEnds) {
    ::shutdown(pair.peer.fd(), SHUT_WR);
    model.ended();
    drain();
  }
  pair.resetPeer();
  return 0;
}
