// The announcer: an Avahi client on a threaded poll of its own.  Every Avahi object is made, used
// and freed on the poll's thread, inside Avahi callbacks (Avahi holds the poll's lock while it
// runs them), except at the end, when the thread has stopped.
#include "app/discovery/avahi_support.h"
#include "base/mutex.h"

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <sys/time.h>

#include <utility>

namespace picserver::discovery {
namespace {

using detail::ErrorText;

// An AvahiThreadedPoll: its thread, and its lock as a capability.  Avahi holds the lock while it
// runs a callback on the thread; the callbacks say so with AssertHeld.
class CAPABILITY("Avahi poll") PollThread {
public:
  PollThread() : poll_(avahi_threaded_poll_new()) {
    if (poll_ == nullptr) {
      throw DiscoveryError(DiscoveryError::Kind::Failed, "cannot make the Avahi event loop");
    }
  }
  // Stops the thread if it runs, and frees the poll.
  ~PollThread() { avahi_threaded_poll_free(poll_); }
  PollThread(const PollThread&) = delete;
  PollThread& operator=(const PollThread&) = delete;

  const AvahiPoll* Api() const { return avahi_threaded_poll_get(poll_); }

  void Start() {
    if (avahi_threaded_poll_start(poll_) < 0) {
      throw DiscoveryError(DiscoveryError::Kind::Failed, "cannot start the Avahi event loop");
    }
    started_ = true;
  }
  // Waits until the thread has ended; not on the thread itself, not with the lock held.
  void Stop() {
    if (started_) {
      avahi_threaded_poll_stop(poll_);
      started_ = false;
    }
  }

  void Lock() ACQUIRE() { avahi_threaded_poll_lock(poll_); }
  void Unlock() RELEASE() { avahi_threaded_poll_unlock(poll_); }
  void AssertHeld() const PICSERVER_THREAD_ANNOTATION(assert_capability(this)) {}

private:
  AvahiThreadedPoll* poll_;
  bool started_ = false; // only the owner's thread starts and stops
};

class SCOPED_CAPABILITY PollLock {
public:
  explicit PollLock(PollThread& poll) ACQUIRE(poll) : poll_(poll) { poll_.Lock(); }
  ~PollLock() RELEASE() { poll_.Unlock(); }
  PollLock(const PollLock&) = delete;
  PollLock& operator=(const PollLock&) = delete;

private:
  PollThread& poll_;
};

timeval In(std::chrono::milliseconds delay) {
  timeval when{};
  gettimeofday(&when, nullptr);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(delay).count();
  auto total = static_cast<long long>(when.tv_usec) + micros;
  when.tv_sec += static_cast<time_t>(total / 1'000'000);
  when.tv_usec = static_cast<suseconds_t>(total % 1'000'000);
  return when;
}

// How long the announcer waits before it tries again to reach a daemon that avahi_client_new
// could not wait for (no system D-Bus at all), or to start anew after the daemon went away.
constexpr std::chrono::milliseconds kRetryDelay{2000};
// Alternative names tried one after the other before the announcer gives up.
constexpr int kMostAlternatives = 100;

} // namespace

class Announcer::State {
public:
  State(Announcement announcement, Report report)
      : type_(std::move(announcement.type)), port_(announcement.port),
        txt_(detail::ToStringList(announcement.txt)), report_(std::move(report)),
        trying_(announcement.name), name_(std::move(announcement.name)) {
    PollLock lock(poll_);
    retry_ = poll_.Api()->timeout_new(poll_.Api(), nullptr, &State::OnRetry, this);
    if (retry_ == nullptr) {
      throw DiscoveryError(DiscoveryError::Kind::Failed, "cannot make the Avahi timer");
    }
    // The first connection is made on the poll's thread, so that every report comes from it.
    ArmRetry(std::chrono::milliseconds(0));
  }

  void Start() { poll_.Start(); }

  ~State() {
    poll_.Stop();
    PollLock lock(poll_);
    if (retry_ != nullptr) {
      poll_.Api()->timeout_free(retry_);
    }
    group_.reset();
    client_.reset(); // withdraws what the client announced
  }

  State(const State&) = delete;
  State& operator=(const State&) = delete;

  std::string Name() const {
    MutexLock lock(mutex_);
    return name_;
  }
  bool Announced() const {
    MutexLock lock(mutex_);
    return announced_;
  }

private:
  // The callbacks Avahi calls on the poll's thread, with the poll's lock held.  No exception may
  // cross Avahi's C frames: one from the report callback (or an allocation) is dropped there, and
  // the service stays as it was.
  static void OnRetry(AvahiTimeout* /*timeout*/, void* self) noexcept {
    auto& state = *static_cast<State*>(self);
    state.poll_.AssertHeld();
    try {
      state.Connect();
    } catch (...) {
    }
  }
  static void OnClient(AvahiClient* client, AvahiClientState change, void* self) noexcept {
    auto& state = *static_cast<State*>(self);
    state.poll_.AssertHeld();
    try {
      state.ClientChanged(client, change);
    } catch (...) {
    }
  }
  static void OnGroup(AvahiEntryGroup* group, AvahiEntryGroupState change, void* self) noexcept {
    auto& state = *static_cast<State*>(self);
    state.poll_.AssertHeld();
    try {
      state.GroupChanged(group, change);
    } catch (...) {
    }
  }

  void ArmRetry(std::chrono::milliseconds delay) REQUIRES(poll_) {
    const timeval when = In(delay);
    poll_.Api()->timeout_update(retry_, &when);
  }

  // Starts anew with a client of its own: AVAHI_CLIENT_NO_FAIL makes it wait for the daemon.
  void Connect() REQUIRES(poll_) {
    poll_.Api()->timeout_update(retry_, nullptr);
    group_.reset();
    client_.reset();
    int error = 0;
    AvahiClient* client =
        avahi_client_new(poll_.Api(), AVAHI_CLIENT_NO_FAIL, &State::OnClient, this, &error);
    if (client == nullptr) {
      // A failed avahi_client_new has freed what its callbacks made.
      static_cast<void>(group_.release());
      if (error == AVAHI_ERR_NO_DAEMON) { // no system D-Bus: NO_FAIL cannot wait for it
        TellAbsent();
      } else {
        NotAnnounced(std::string(detail::ConnectError(error).what()) +
                     "; trying again every few seconds");
      }
      ArmRetry(kRetryDelay);
      return;
    }
    client_.reset(client);
  }

  void ClientChanged(AvahiClient* client, AvahiClientState change) REQUIRES(poll_) {
    switch (change) {
    case AVAHI_CLIENT_S_RUNNING:
      Publish(client);
      break;
    case AVAHI_CLIENT_S_REGISTERING:
    case AVAHI_CLIENT_S_COLLISION:
      // The daemon (re)registers its host name; the service goes back once it runs.
      if (group_ != nullptr) {
        avahi_entry_group_reset(group_.get());
      }
      SetAnnounced(false);
      break;
    case AVAHI_CLIENT_CONNECTING:
      group_.reset();
      TellAbsent();
      break;
    case AVAHI_CLIENT_FAILURE: {
      const int error = avahi_client_errno(client);
      if (error == AVAHI_ERR_DISCONNECTED) {
        NotAnnounced("the Avahi daemon has stopped (it is announced again when the daemon is "
                     "back)");
        told_absent_ = true;
      } else {
        NotAnnounced("the Avahi daemon failed (" + ErrorText(error) +
                     "); trying again every few seconds");
      }
      // The client is freed by the next Connect, outside its own callback.
      ArmRetry(error == AVAHI_ERR_DISCONNECTED ? std::chrono::milliseconds(0) : kRetryDelay);
      break;
    }
    }
  }

  void GroupChanged(AvahiEntryGroup* group, AvahiEntryGroupState change) REQUIRES(poll_) {
    switch (change) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      SetAnnounced(true);
      told_absent_ = false;
      ReportOnce("announced as \"" + trying_ + "\" (" + type_ + ", port " + std::to_string(port_) +
                 ")");
      break;
    case AVAHI_ENTRY_GROUP_COLLISION:
      if (TakeAlternative()) {
        avahi_entry_group_reset(group);
        Publish(avahi_entry_group_get_client(group));
      }
      break;
    case AVAHI_ENTRY_GROUP_FAILURE:
      NotAnnounced(ErrorText(avahi_client_errno(avahi_entry_group_get_client(group))));
      break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
      break;
    }
  }

  // Adds the service under the name being tried and commits it, unless it is in already.
  void Publish(AvahiClient* client) REQUIRES(poll_) {
    if (group_ == nullptr) {
      group_.reset(avahi_entry_group_new(client, &State::OnGroup, this));
      if (group_ == nullptr) {
        NotAnnounced(ErrorText(avahi_client_errno(client)));
        return;
      }
    }
    if (!avahi_entry_group_is_empty(group_.get())) {
      return;
    }
    for (;;) {
      const int added = avahi_entry_group_add_service_strlst(
          group_.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags{}, trying_.c_str(),
          type_.c_str(), nullptr, nullptr, port_, txt_.get());
      if (added == AVAHI_ERR_COLLISION) { // another service of this host has the name
        if (!TakeAlternative()) {
          return;
        }
        continue;
      }
      if (added < 0) {
        NotAnnounced(ErrorText(added));
        return;
      }
      break;
    }
    const int committed = avahi_entry_group_commit(group_.get());
    if (committed < 0) {
      NotAnnounced(ErrorText(committed));
    }
  }

  // Moves on to the next alternative of the name ("Name #2" after "Name"); false when it has
  // tried too many.
  bool TakeAlternative() REQUIRES(poll_) {
    SetAnnounced(false);
    if (++alternatives_ > kMostAlternatives) {
      NotAnnounced("the name \"" + trying_ + "\" and its alternatives are all taken");
      return false;
    }
    char* alternative = avahi_alternative_service_name(trying_.c_str());
    if (alternative == nullptr) {
      throw std::bad_alloc();
    }
    std::string next = alternative;
    avahi_free(alternative);
    ReportOnce("the name \"" + trying_ + "\" is taken on the network; trying \"" + next + "\"");
    trying_ = std::move(next);
    MutexLock lock(mutex_);
    name_ = trying_;
    return true;
  }

  // Reports that the daemon is not there, unless that has been told since the last
  // announcement (waiting for the daemon after it stopped is no news).
  void TellAbsent() REQUIRES(poll_) {
    if (!told_absent_) {
      NotAnnounced("the Avahi daemon is not running (it is announced as soon as the daemon "
                   "starts)");
      told_absent_ = true;
    }
  }

  void NotAnnounced(const std::string& why) REQUIRES(poll_) {
    SetAnnounced(false);
    ReportOnce("not announced: " + why);
  }

  void SetAnnounced(bool announced) {
    MutexLock lock(mutex_);
    announced_ = announced;
  }

  // Reports a text unless it is the one reported last: a state is told once, however often
  // Avahi enters it.
  void ReportOnce(const std::string& text) REQUIRES(poll_) {
    if (text == last_report_) {
      return;
    }
    last_report_ = text;
    if (report_) {
      report_(text);
    }
  }

  // Set at construction, read-only afterwards.
  const std::string type_;
  const std::uint16_t port_;
  const detail::StringListPtr txt_;
  const Report report_;

  // Declared before what it guards: it outlives them.
  PollThread poll_;
  // The poll thread's timer for (re)connecting.
  AvahiTimeout* retry_ GUARDED_BY(poll_) = nullptr;
  // The connection to the daemon and the announcement made over it; the group belongs to the
  // client and is let go first.
  detail::ClientPtr client_ GUARDED_BY(poll_);
  detail::EntryGroupPtr group_ GUARDED_BY(poll_);
  std::string trying_ GUARDED_BY(poll_); // the name being announced
  int alternatives_ GUARDED_BY(poll_) = 0;
  std::string last_report_ GUARDED_BY(poll_);
  bool told_absent_ GUARDED_BY(poll_) = false; // reported the daemon's absence since announced

  // What Name() and Announced() read from other threads.
  mutable Mutex mutex_;
  std::string name_ GUARDED_BY(mutex_);
  bool announced_ GUARDED_BY(mutex_) = false;
};

Announcer::Announcer(Announcement announcement, Report report) {
  detail::CheckType(announcement.type);
  detail::CheckName(announcement.name);
  detail::PrepareDBusThreads(); // before the poll's thread makes the first client
  state_ = std::make_unique<State>(std::move(announcement), std::move(report));
  state_->Start();
}

Announcer::~Announcer() = default;

std::string Announcer::Name() const {
  return state_->Name();
}

bool Announcer::Announced() const {
  return state_->Announced();
}

} // namespace picserver::discovery
