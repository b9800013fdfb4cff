// Hands the reports of the service's workers over to the UI thread.
#pragma once

#include "base/mutex.h"
#include "service/request_handler.h"

#include <QEvent>
#include <QObject>

#include <functional>
#include <string>
#include <vector>

namespace picserver {

struct TWindowRequest {
  enum class Kind { LastRequest, FailureMessage };
  Kind kind;
  std::string text; // Windows-1250 bytes
};

// The queue of window requests.  A worker's report joins the queue under the queue's lock, wakes
// the UI thread with a posted event and returns at once; the UI thread carries the requests out,
// oldest first, whenever it handles events (also while a box is open).  Once closed, waiting and
// later requests are dropped.
class TWindowRequestQueue final : public QObject, public TWindowRequests {
  Q_OBJECT
public:
  // Runs on the UI thread with the requests taken from the queue, oldest first.
  using CarryOut = std::function<void(std::vector<TWindowRequest>&)>;

  explicit TWindowRequestQueue(CarryOut carryOut);

  // Thread safe; return at once.
  void ShowLastRequest(const std::string& path) override;
  void ShowFailureMessage(const std::string& text) override;

  // UI thread.  Carries out what is waiting now.
  void CarryOutWaiting();
  // Thread safe.  Drops what is waiting and everything that comes later.
  void Close();

protected:
  void customEvent(QEvent* event) override;

private:
  static const QEvent::Type kWakeEvent;

  void add(TWindowRequest request);

  CarryOut carryOut_;
  mutable Mutex mutex_; // guards waiting_, wakePosted_ and closed_
  std::vector<TWindowRequest> waiting_ GUARDED_BY(mutex_);
  bool wakePosted_ GUARDED_BY(mutex_) = false; // a wake event is on its way to the UI thread
  bool closed_ GUARDED_BY(mutex_) = false;
};

} // namespace picserver
