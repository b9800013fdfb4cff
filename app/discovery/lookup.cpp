// Browse and Resolve: an Avahi client on a simple poll run by the calling thread until the answer
// or the deadline.  No thread of their own; everything is freed before they return.
#include "app/discovery/avahi_support.h"

#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>

#include <sys/time.h>

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

namespace picserver::discovery {
namespace {

using detail::ErrorText;
using Clock = std::chrono::steady_clock;

using SimplePollPtr = std::unique_ptr<AvahiSimplePoll, detail::Freer<avahi_simple_poll_free>>;

// A connection to the daemon whose callbacks run inside RunUntil on the calling thread.
class Session {
public:
  // Throws DiscoveryError (NoDaemon) when the daemon is not running.
  Session() : poll_(avahi_simple_poll_new()) {
    if (poll_ == nullptr) {
      throw DiscoveryError(DiscoveryError::Kind::Failed, "cannot make the Avahi event loop");
    }
    detail::PrepareDBusThreads();
    int error = 0;
    client_.reset(avahi_client_new(Api(), AvahiClientFlags{}, &Session::OnClient, this, &error));
    if (client_ == nullptr) {
      throw detail::ConnectError(error);
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  AvahiClient* Client() const { return client_.get(); }

  // Runs the callbacks until Quit or the deadline; false at the deadline.  Throws DiscoveryError
  // when the connection to the daemon fails meanwhile.
  bool RunUntil(Clock::time_point deadline) {
    quit_ = false;
    const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
    timeval when{};
    gettimeofday(&when, nullptr);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(left).count() +
                        static_cast<long long>(when.tv_usec);
    when.tv_sec += static_cast<time_t>(micros / 1'000'000);
    when.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
    bool expired = false;
    std::pair<Session*, bool*> target{this, &expired};
    AvahiTimeout* timer = Api()->timeout_new(Api(), &when, &Session::OnDeadline, &target);
    if (timer == nullptr) {
      throw DiscoveryError(DiscoveryError::Kind::Failed, "cannot make the Avahi timer");
    }
    while (!quit_) {
      if (avahi_simple_poll_iterate(poll_.get(), -1) != 0) {
        break; // avahi_simple_poll_quit, or a failed poll
      }
    }
    Api()->timeout_free(timer);
    if (thrown_) {
      std::rethrow_exception(std::exchange(thrown_, nullptr));
    }
    if (failure_ != 0) {
      throw DiscoveryError(DiscoveryError::Kind::NoDaemon,
                           "the connection to the Avahi daemon failed (" + ErrorText(failure_) +
                               ")");
    }
    return !expired;
  }

  void Quit() { quit_ = true; }

  // Runs a callback's work; an exception does not cross Avahi's C frames but ends RunUntil,
  // which throws it.
  template <typename Work> void Guard(Work work) noexcept {
    try {
      work();
    } catch (...) {
      thrown_ = std::current_exception();
      quit_ = true;
    }
  }

private:
  const AvahiPoll* Api() const { return avahi_simple_poll_get(poll_.get()); }

  static void OnClient(AvahiClient* client, AvahiClientState state, void* self) {
    auto& session = *static_cast<Session*>(self);
    if (state == AVAHI_CLIENT_FAILURE) {
      session.failure_ = avahi_client_errno(client);
      session.quit_ = true;
    }
  }
  static void OnDeadline(AvahiTimeout* /*timer*/, void* target) {
    auto& [session, expired] = *static_cast<std::pair<Session*, bool*>*>(target);
    *expired = true;
    session->quit_ = true;
  }

  SimplePollPtr poll_;
  detail::ClientPtr client_;
  bool quit_ = false;
  int failure_ = 0;           // the client's error once it failed
  std::exception_ptr thrown_; // what a callback's work threw
};

// A found instance from a resolver's callback.
Found ToFound(const char* name, const char* host, const AvahiAddress* address, std::uint16_t port,
              AvahiStringList* txt) {
  char text[AVAHI_ADDRESS_STR_MAX] = {};
  avahi_address_snprint(text, sizeof text, address);
  return {name, host, text, port, detail::FromStringList(txt)};
}

// What Browse gathers: one entry per instance as the browser reports it (an instance is reported
// once for every interface that sees it).
struct Gathered {
  using Key = std::tuple<AvahiIfIndex, AvahiProtocol, std::string, std::string>; // + domain
  struct Entry {
    Gathered* gathered = nullptr;
    detail::ServiceResolverPtr resolver; // kept: it follows changes of the instance
    std::optional<Found> found;
  };
  Session* session = nullptr;
  int failure = 0; // the browser's error once it failed
  std::map<Key, Entry> entries;
};

void OnResolved(AvahiServiceResolver* /*resolver*/, AvahiIfIndex /*interface*/,
                AvahiProtocol /*protocol*/, AvahiResolverEvent event, const char* name,
                const char* /*type*/, const char* /*domain*/, const char* host,
                const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt,
                AvahiLookupResultFlags /*flags*/, void* entry) {
  if (event == AVAHI_RESOLVER_FOUND && address != nullptr && address->proto == AVAHI_PROTO_INET) {
    auto& found = *static_cast<Gathered::Entry*>(entry);
    found.gathered->session->Guard([&] { found.found = ToFound(name, host, address, port, txt); });
  }
}

void Browsed(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
             AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
             Gathered& gathered) {
  switch (event) {
  case AVAHI_BROWSER_NEW: {
    auto [at, added] = gathered.entries.try_emplace({interface, protocol, name, domain});
    if (!added) {
      return;
    }
    Gathered::Entry& entry = at->second;
    entry.gathered = &gathered;
    entry.resolver.reset(avahi_service_resolver_new(
        avahi_service_browser_get_client(browser), interface, protocol, name, type, domain,
        AVAHI_PROTO_INET, AvahiLookupFlags{}, &OnResolved, &entry));
    break;
  }
  case AVAHI_BROWSER_REMOVE:
    gathered.entries.erase({interface, protocol, name, domain});
    break;
  case AVAHI_BROWSER_FAILURE:
    gathered.failure = avahi_client_errno(avahi_service_browser_get_client(browser));
    gathered.session->Quit();
    break;
  case AVAHI_BROWSER_CACHE_EXHAUSTED:
  case AVAHI_BROWSER_ALL_FOR_NOW:
    break;
  }
}

void OnBrowsed(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
               AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
               AvahiLookupResultFlags /*flags*/, void* data) {
  auto& gathered = *static_cast<Gathered*>(data);
  gathered.session->Guard(
      [&] { Browsed(browser, interface, protocol, event, name, type, domain, gathered); });
}

// What Resolve waits for.
struct Resolution {
  Session* session = nullptr;
  std::optional<Found> found;
  int failure = 0; // the resolver's error once it failed
};

void OnResolvedOne(AvahiServiceResolver* resolver, AvahiIfIndex /*interface*/,
                   AvahiProtocol /*protocol*/, AvahiResolverEvent event, const char* name,
                   const char* /*type*/, const char* /*domain*/, const char* host,
                   const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt,
                   AvahiLookupResultFlags /*flags*/, void* data) {
  auto& resolution = *static_cast<Resolution*>(data);
  if (event == AVAHI_RESOLVER_FOUND) {
    if (address == nullptr || address->proto != AVAHI_PROTO_INET) {
      return; // no IPv4 address: keep waiting
    }
    resolution.session->Guard([&] { resolution.found = ToFound(name, host, address, port, txt); });
  } else {
    resolution.failure =
        avahi_client_errno(avahi_service_resolver_get_client(resolver)); // AVAHI_ERR_TIMEOUT …
  }
  resolution.session->Quit();
}

} // namespace

std::vector<Found> Browse(const std::string& type, std::chrono::milliseconds timeout) {
  detail::CheckType(type);
  const auto deadline = Clock::now() + timeout;
  Session session;
  Gathered gathered;
  gathered.session = &session;
  // Let go before the session's client, which would free it too.
  detail::ServiceBrowserPtr browser(
      avahi_service_browser_new(session.Client(), AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, type.c_str(),
                                nullptr, AvahiLookupFlags{}, &OnBrowsed, &gathered));
  if (browser == nullptr) {
    throw DiscoveryError(DiscoveryError::Kind::Failed,
                         "cannot browse for " + type + ": " +
                             ErrorText(avahi_client_errno(session.Client())));
  }
  session.RunUntil(deadline);
  if (gathered.failure != 0) {
    throw DiscoveryError(DiscoveryError::Kind::Failed,
                         "browsing for " + type + " failed: " + ErrorText(gathered.failure));
  }
  std::vector<Found> found;
  for (auto& item : gathered.entries) {
    Gathered::Entry& entry = item.second;
    if (!entry.found) {
      continue;
    }
    const bool seen = std::any_of(found.begin(), found.end(), [&](const Found& other) {
      return other.name == entry.found->name;
    });
    if (!seen) {
      found.push_back(std::move(*entry.found));
    }
  }
  browser.reset();
  gathered.entries.clear();
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return a.name < b.name; });
  return found;
}

Found Resolve(const std::string& name, const std::string& type, std::chrono::milliseconds timeout) {
  detail::CheckType(type);
  detail::CheckName(name);
  const auto deadline = Clock::now() + timeout;
  Session session;
  // A resolver gives up after a few seconds of its own (AVAHI_ERR_TIMEOUT); a new one asks again
  // until the caller's deadline.
  while (Clock::now() < deadline) {
    Resolution resolution;
    resolution.session = &session;
    detail::ServiceResolverPtr resolver(avahi_service_resolver_new(
        session.Client(), AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, name.c_str(), type.c_str(), nullptr,
        AVAHI_PROTO_INET, AvahiLookupFlags{}, &OnResolvedOne, &resolution));
    if (resolver == nullptr) {
      throw DiscoveryError(DiscoveryError::Kind::Failed,
                           "cannot look up \"" + name +
                               "\": " + ErrorText(avahi_client_errno(session.Client())));
    }
    if (!session.RunUntil(deadline)) {
      break;
    }
    if (resolution.found) {
      return std::move(*resolution.found);
    }
    if (resolution.failure != AVAHI_ERR_TIMEOUT) {
      throw DiscoveryError(DiscoveryError::Kind::Failed,
                           "looking up \"" + name + "\" failed: " + ErrorText(resolution.failure));
    }
  }
  throw DiscoveryError(DiscoveryError::Kind::NotFound,
                       "no service named \"" + name + "\" was found on the network");
}

} // namespace picserver::discovery
