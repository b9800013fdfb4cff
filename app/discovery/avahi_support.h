// What the announcer and the lookups share: owners of Avahi objects, the texts of failures, the
// checks of names and types, TXT records as Avahi string lists.  Private to the library.
#pragma once

#include "app/discovery/discovery.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/strlst.h>

#include <memory>
#include <string>
#include <vector>

namespace picserver::discovery::detail {

template <auto Free> struct Freer {
  template <typename T> void operator()(T* object) const noexcept { Free(object); }
};

// Owners of Avahi objects.  A client frees everything made from it, so every entry group,
// browser and resolver must be let go before its client.
using ClientPtr = std::unique_ptr<AvahiClient, Freer<avahi_client_free>>;
using EntryGroupPtr = std::unique_ptr<AvahiEntryGroup, Freer<avahi_entry_group_free>>;
using ServiceBrowserPtr = std::unique_ptr<AvahiServiceBrowser, Freer<avahi_service_browser_free>>;
using ServiceResolverPtr =
    std::unique_ptr<AvahiServiceResolver, Freer<avahi_service_resolver_free>>;
using StringListPtr = std::unique_ptr<AvahiStringList, Freer<avahi_string_list_free>>;

// avahi_strerror's text of an Avahi error code.
std::string ErrorText(int error);

// Sets up the locks of the D-Bus library that every Avahi client talks through, once per
// process, before the caller's first client; call it before making one.  libdbus otherwise sets
// them up at its first use, and two threads that first use it at the same moment (an announcer's
// poll thread and a lookup) race in that setup.  Throws DiscoveryError (Failed) when it cannot.
void PrepareDBusThreads();

// The failure of avahi_client_new as a DiscoveryError: NoDaemon when the daemon or the system
// D-Bus is not there.
DiscoveryError ConnectError(int error);

// Throws DiscoveryError (Invalid) unless DNS-SD allows the type ("_name._tcp") and, when given,
// the instance name (1 to 63 bytes).
void CheckType(const std::string& type);
void CheckName(const std::string& name);

// TXT records to an Avahi string list in the same order, and back from a list the daemon gave.
StringListPtr ToStringList(const std::vector<std::string>& records);
std::vector<std::string> FromStringList(const AvahiStringList* list);

} // namespace picserver::discovery::detail
