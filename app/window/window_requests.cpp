#include "app/window/window_requests.h"

#include <QCoreApplication>

namespace picserver {

const QEvent::Type TWindowRequestQueue::kWakeEvent =
    static_cast<QEvent::Type>(QEvent::registerEventType());

TWindowRequestQueue::TWindowRequestQueue(CarryOut carryOut) : carryOut_(std::move(carryOut)) {}

void TWindowRequestQueue::ShowLastRequest(const std::string& path) {
  add({TWindowRequest::Kind::LastRequest, path});
}

void TWindowRequestQueue::ShowFailureMessage(const std::string& text) {
  add({TWindowRequest::Kind::FailureMessage, text});
}

void TWindowRequestQueue::add(TWindowRequest request) {
  MutexLock lock(mutex_);
  if (closed_) {
    return;
  }
  waiting_.push_back(std::move(request));
  if (!wakePosted_) {
    wakePosted_ = true;
    // One wake carries out everything queued before the UI thread gets to it.  Posting under the
    // lock keeps Close() from racing with a post on its way.
    QCoreApplication::postEvent(this, new QEvent(kWakeEvent));
  }
}

void TWindowRequestQueue::customEvent(QEvent* event) {
  if (event->type() == kWakeEvent) {
    CarryOutWaiting();
  }
}

void TWindowRequestQueue::CarryOutWaiting() {
  std::vector<TWindowRequest> requests;
  {
    MutexLock lock(mutex_);
    wakePosted_ = false;
    if (closed_) {
      return;
    }
    requests.swap(waiting_);
  }
  if (!requests.empty()) {
    carryOut_(requests);
  }
}

void TWindowRequestQueue::Close() {
  MutexLock lock(mutex_);
  closed_ = true;
  waiting_.clear();
}

} // namespace picserver
