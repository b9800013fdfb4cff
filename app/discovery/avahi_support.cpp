#include "app/discovery/avahi_support.h"

#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <dbus/dbus.h>

#include <unistd.h>

#include <algorithm>
#include <climits>

namespace picserver::discovery::detail {

std::string ErrorText(int error) {
  return avahi_strerror(error);
}

void PrepareDBusThreads() {
  // A function's static is initialised once, and a second thread waits for the first.
  static const bool prepared = dbus_threads_init_default() != 0;
  if (!prepared) {
    throw DiscoveryError(DiscoveryError::Kind::Failed, "cannot set up the D-Bus library's locks");
  }
}

DiscoveryError ConnectError(int error) {
  if (error == AVAHI_ERR_NO_DAEMON) {
    return {DiscoveryError::Kind::NoDaemon, "the Avahi daemon is not running"};
  }
  if (error == AVAHI_ERR_DBUS_ERROR || error == AVAHI_ERR_DISCONNECTED) {
    return {DiscoveryError::Kind::NoDaemon,
            "the Avahi daemon cannot be reached over the system D-Bus (" + ErrorText(error) + ")"};
  }
  return {DiscoveryError::Kind::Failed, "cannot talk to the Avahi daemon: " + ErrorText(error)};
}

void CheckType(const std::string& type) {
  if (!avahi_is_valid_service_type_strict(type.c_str())) {
    throw DiscoveryError(DiscoveryError::Kind::Invalid,
                         "\"" + type + "\" is not a DNS-SD service type (like \"_name._tcp\")");
  }
}

void CheckName(const std::string& name) {
  if (!avahi_is_valid_service_name(name.c_str())) {
    throw DiscoveryError(DiscoveryError::Kind::Invalid,
                         "\"" + name +
                             "\" is not a DNS-SD instance name (1 to 63 bytes of UTF-8 text)");
  }
}

StringListPtr ToStringList(const std::vector<std::string>& records) {
  AvahiStringList* list = nullptr;
  // avahi_string_list_add_arbitrary puts each record in front: add them backwards.
  for (auto record = records.rbegin(); record != records.rend(); ++record) {
    AvahiStringList* longer = avahi_string_list_add_arbitrary(
        list, reinterpret_cast<const std::uint8_t*>(record->data()), record->size());
    // A failed add leaves the old list with the caller, so it is freed here before throwing.
    if (longer == nullptr) {
      avahi_string_list_free(list);
      throw std::bad_alloc();
    }
    list = longer;
  }
  // With no records this holds null, which is Avahi's empty list.
  return StringListPtr(list);
}

std::vector<std::string> FromStringList(const AvahiStringList* list) {
  std::vector<std::string> records;
  for (; list != nullptr; list = list->next) {
    // The explicit size keeps zero bytes inside a record.
    records.emplace_back(reinterpret_cast<const char*>(list->text), list->size);
  }
  // The lists the daemon hands over hold the records last to first.
  std::reverse(records.begin(), records.end());
  return records;
}

} // namespace picserver::discovery::detail

namespace picserver::discovery {

std::string HostName() {
  char host[HOST_NAME_MAX + 1] = {};
  // The last byte is held back and stays zero, so a truncated name still ends.
  if (gethostname(host, sizeof host - 1) != 0) {
    host[0] = '\0';
  }
  return host;
}

std::string DefaultName(std::string_view prefix) {
  std::string name(prefix);
  name += " on ";
  name += HostName();
  constexpr std::size_t kLongest = 63; // the most bytes of a DNS label
  if (name.size() > kLongest) {
    // name[end] is the first byte to be dropped. If a two-byte character fills bytes 62 and 63,
    // name[63] is a continuation byte, so end moves to 62 and the whole character goes.
    std::size_t end = kLongest;
    // Back up over continuation bytes (10xxxxxx) to the start of the character cut in two.
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0U) == 0x80U) {
      --end;
    }
    name.resize(end);
  }
  return name;
}

} // namespace picserver::discovery
