#include "app/window/display.h"

#include "base/unique_fd.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>

namespace picserver {
namespace {

bool hasValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// The X server named by DISPLAY, with the authorisation that Xlib and Qt would use.
bool xDisplayReachable() {
  if (!hasValue("DISPLAY")) {
    return false;
  }
  // xcb_connect never returns null; a failed connection is given back all the same.
  const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(
      xcb_connect(nullptr, nullptr), &xcb_disconnect);
  return xcb_connection_has_error(connection.get()) == 0;
}

// The compositor's socket: WAYLAND_DISPLAY as a path when it is absolute, else a name in
// XDG_RUNTIME_DIR, as the Wayland client library finds it.
bool waylandDisplayReachable() {
  if (!hasValue("WAYLAND_DISPLAY")) {
    return false;
  }
  const std::string name = std::getenv("WAYLAND_DISPLAY");
  std::string path;
  if (name.front() == '/') {
    path = name;
  } else if (hasValue("XDG_RUNTIME_DIR")) {
    path = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + name;
  } else {
    return false;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return socket.valid() &&
         connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

} // namespace

bool PlatformChosenByUser() {
  return hasValue("QT_QPA_PLATFORM");
}

bool DisplayReachable() {
  return PlatformChosenByUser() || xDisplayReachable() || waylandDisplayReachable();
}

} // namespace picserver
