/*
 * Turns failure numbers into the texts that exceptions carry. Socket failures go through one
 * constant table: WsaErrorFromErrno searches it by errno for a Windows Sockets number, and
 * SocketErrorDescription searches it by that number for the text, which SocketErrorText puts
 * behind a prefix for EIdSocketError. File failures bypass the table: EFOpenError takes the
 * system's own wording through SystemErrorDescription.
 */
#include "service/errors.h"

#include <cerrno>
#include <cstring>

namespace picserver {
namespace {

// A row is searched from either side: errnoValue leads to number, number leads to text. The texts
// are literals, so a returned view stays valid for the whole run.
struct WsaEntry {
  int number;
  int errnoValue;
  std::string_view text;
};

// Windows Sockets numbers are 10000 plus the classic BSD errno of the same condition;
// Linux numbers its errno values differently, so the pairing goes by name.
constexpr WsaEntry kWsaTable[] = {
    {10004, EINTR, "Interrupted system call."},
    {10009, EBADF, "Bad file number."},
    {10013, EACCES, "Access denied."},
    {10014, EFAULT, "Bad address."},
    {10022, EINVAL, "Invalid argument."},
    {10024, EMFILE, "Too many open files."},
    {10035, EWOULDBLOCK, "Operation would block. "},
    {10036, EINPROGRESS, "Operation now in progress."},
    {10037, EALREADY, "Operation already in progress."},
    {10038, ENOTSOCK, "Socket operation on non-socket."},
    {10039, EDESTADDRREQ, "Destination address required."},
    {10040, EMSGSIZE, "Message too long."},
    {10041, EPROTOTYPE, "Protocol wrong type for socket."},
    {10042, ENOPROTOOPT, "Bad protocol option."},
    {10043, EPROTONOSUPPORT, "Protocol not supported."},
    {10044, ESOCKTNOSUPPORT, "Socket type not supported."},
    {10045, EOPNOTSUPP, "Operation not supported on socket."},
    {10046, EPFNOSUPPORT, "Protocol family not supported."},
    {10047, EAFNOSUPPORT, "Address family not supported by protocol family."},
    {10048, EADDRINUSE, "Address already in use."},
    {10049, EADDRNOTAVAIL, "Cannot assign requested address."},
    {10050, ENETDOWN, "Network is down."},
    {10051, ENETUNREACH, "Network is unreachable."},
    {10052, ENETRESET, "Net dropped connection or reset."},
    {10053, ECONNABORTED, "Software caused connection abort."},
    {10054, ECONNRESET, "Connection reset by peer."},
    {10055, ENOBUFS, "No buffer space available."},
    {10056, EISCONN, "Socket is already connected."},
    {10057, ENOTCONN, "Socket is not connected."},
    {10058, ESHUTDOWN, "Cannot send or receive after socket is closed."},
    {10059, ETOOMANYREFS, "Too many references, cannot splice."},
    {10060, ETIMEDOUT, "Connection timed out."},
    {10061, ECONNREFUSED, "Connection refused."},
    {10062, ELOOP, "Too many levels of symbolic links."},
    {10063, ENAMETOOLONG, "File name too long."},
    {10064, EHOSTDOWN, "Host is down."},
    {10065, EHOSTUNREACH, "No route to host."},
    {10066, ENOTEMPTY, "Directory not empty"},
};

} // namespace

int WsaErrorFromErrno(int errnoValue) noexcept {
  // Linux reports a send on a socket whose sending side is shut down as EPIPE.
  if (errnoValue == EPIPE) {
    // EPIPE has no row of its own; here it gets the number that ESHUTDOWN has in the table, 10058,
    // and so the same text.
    return WSAESHUTDOWN;
  }
  for (const auto& e : kWsaTable) {
    if (e.errnoValue == errnoValue) {
      return e.number;
    }
  }
  // An errno without a row passes through: ENOENT, 2 on Linux, stays 2, and SocketErrorText(2)
  // then ends right after the line break.
  return errnoValue;
}

std::string_view SocketErrorDescription(int lastError) noexcept {
  for (const auto& e : kWsaTable) {
    if (e.number == lastError) {
      return e.text;
    }
  }
  return {};
}

std::string SocketErrorText(int lastError) {
  std::string text = "Socket Error # " + std::to_string(lastError) + "\r\n";
  text += SocketErrorDescription(lastError);
  return text;
}

EIdSocketError::EIdSocketError(int lastError)
    : EIdException(SocketErrorText(lastError)), lastError_(lastError) {}

std::string SystemErrorDescription(int errnoValue) {
  // The text may lie in this array, so it is copied into a string before the function returns.
  char buf[256];
  // GNU strerror_r: thread safe, returns a pointer to the text (maybe not into buf).
  std::string text = strerror_r(errnoValue, buf, sizeof buf);
  // Blanks and full stops go in any mix; the emptiness test comes first because back() needs at
  // least one character.
  while (!text.empty() && (text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

// The full stop after the quoted path is part of the message; the system text behind it has lost
// its own.
EFOpenError::EFOpenError(std::string_view path, int errnoValue)
    : EFileStreamError("Cannot open file \"" + std::string(path) + "\". " +
                       SystemErrorDescription(errnoValue)) {}

} // namespace picserver
