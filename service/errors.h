// Failure kinds of the service and their exact message texts.
//
// Every failure travels as an exception that carries its message text; whoever shows a failure
// shows what().  Texts are byte strings: they are sent and shown unconverted.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace picserver {

// Message texts, byte for byte.
inline constexpr std::string_view kConnClosedGracefully = "Connection Closed Gracefully.";
inline constexpr std::string_view kMaxLineLengthExceeded = "Max line length exceeded.";
inline constexpr std::string_view kReadTimeout = "Read Timeout";
inline constexpr std::string_view kDisconnected = "Disconnected.";
inline constexpr std::string_view kNotConnected = "Not Connected";
inline constexpr std::string_view kNoDataToRead = "No data to read.";
inline constexpr std::string_view kOutOfMemoryStream =
    "Out of memory while expanding memory stream";
inline constexpr std::string_view kOutOfMemory = "Out of memory";
inline constexpr std::string_view kInvalidSocket = "Cannot allocate socket.";
inline constexpr std::string_view kCouldNotBindSocket =
    "Could not bind socket. Address and port are already in use.";
inline constexpr std::string_view kTerminateThreadTimeout = "Terminate Thread Timeout";
inline constexpr std::string_view kNoExecuteSpecified = "No execute handler found.";

// Base of every failure kind: carries the message text.
class Exception : public std::runtime_error {
public:
  explicit Exception(std::string_view message) : std::runtime_error(std::string(message)) {}
};

// Network failures.
class EIdException : public Exception {
  using Exception::Exception;
};
class EIdSilentException : public EIdException {
  using EIdException::EIdException;
};
class EIdTCPConnectionError : public EIdException {
  using EIdException::EIdException;
};

class EIdConnClosedGracefully : public EIdSilentException {
public:
  EIdConnClosedGracefully() : EIdSilentException(kConnClosedGracefully) {}
};
class EIdReadLnMaxLineLengthExceeded : public EIdException {
public:
  EIdReadLnMaxLineLengthExceeded() : EIdException(kMaxLineLengthExceeded) {}
};
class EIdReadTimeout : public EIdException {
public:
  EIdReadTimeout() : EIdException(kReadTimeout) {}
};
class EIdClosedSocket : public EIdException {
public:
  EIdClosedSocket() : EIdException(kDisconnected) {}
};
class EIdNotConnected : public EIdTCPConnectionError {
public:
  EIdNotConnected() : EIdTCPConnectionError(kNotConnected) {}
};
class EIdNoDataToRead : public EIdTCPConnectionError {
public:
  EIdNoDataToRead() : EIdTCPConnectionError(kNoDataToRead) {}
};
class EIdInvalidSocket : public EIdException {
public:
  EIdInvalidSocket() : EIdException(kInvalidSocket) {}
};
class EIdCouldNotBindSocket : public EIdException {
public:
  EIdCouldNotBindSocket() : EIdException(kCouldNotBindSocket) {}
};
class EIdTerminateThreadTimeout : public EIdException {
public:
  EIdTerminateThreadTimeout() : EIdException(kTerminateThreadTimeout) {}
};
class EIdNoExecuteSpecified : public EIdException {
public:
  EIdNoExecuteSpecified() : EIdException(kNoExecuteSpecified) {}
};

// A socket call failed.  LastError() is the Windows Sockets number of the condition
// (10054 for a connection reset by the peer); the text is SocketErrorText(LastError()).
class EIdSocketError : public EIdException {
public:
  explicit EIdSocketError(int lastError);
  int LastError() const noexcept { return lastError_; }

private:
  int lastError_;
};

// Stream and file failures.
class EStreamError : public Exception {
  using Exception::Exception;
};
class EFileStreamError : public EStreamError {
  using EStreamError::EStreamError;
};
// "Cannot open file "<path>". <system description>"
class EFOpenError : public EFileStreamError {
public:
  EFOpenError(std::string_view path, int errnoValue);
};

// Windows Sockets numbers of the conditions the texts below name.
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAESHUTDOWN = 10058;

// The Windows Sockets number of a POSIX errno; a condition without one keeps its errno.
int WsaErrorFromErrno(int errnoValue) noexcept;

// The text of a socket error table entry; empty for a number outside the table.
std::string_view SocketErrorDescription(int lastError) noexcept;

// "Socket Error # <number>\r\n<description>".
std::string SocketErrorText(int lastError);

// strerror() text of an errno, with trailing blanks and full stops removed.
std::string SystemErrorDescription(int errnoValue);

} // namespace picserver
