// The program's window: the button that switches the picture service on and off, the label that
// tells whether it is on, and the label with the path of the last picture sent.
#pragma once

#include "app/discovery/discovery.h"
#include "app/window/controls.h"
#include "app/window/window_requests.h"
#include "service/request_handler.h"
#include "service/server.h"

#include <QWidget>

#include <memory>
#include <string>

namespace picserver {

// Thread rule: everything runs on the UI thread, except IdTCPServer1Execute and Vypis (workers)
// and the reports of WindowRequests() (any thread).
class TForm1 final : public QWidget {
  Q_OBJECT

  // Declared first so that they outlive IdTCPServer1: workers report into them until the
  // switch-off has waited for the last of them.
  TWindowRequestQueue requests_;
  TRequestHandler handler_;

public:
  // imagesFolder empty: the "Images" folder beside the executable.
  explicit TForm1(std::string imagesFolder = {});
  ~TForm1() override;

  TIdTCPServer IdTCPServer1; // port 5050, switched off until the button is pressed
  TButton* Button1;
  TLabel* Label1; // "ano" while the service is on, "ne" while it is off
  TLabel* Label2;
  TLabel* Label3; // the path of the last picture sent

  // Worker threads: one request on the worker's connection.
  void IdTCPServer1Execute(TIdPeerThread& AThread);
  // Any thread: the list of pictures.
  std::string Vypis() const;
  // Switches the service over.  Throws the switch's failure, leaving Label1 as it was.
  void Button1Click(QObject* Sender);

  // Shows a failure that escaped an event handler: the critical box, "." appended by rule.
  void ShowErrorReport(const std::string& text);

  // The end of the program: boxes and waiting requests go, the window and its controls go, then
  // the service is switched off.  Returns false when a worker outlived the switch-off's wait.
  bool End();

  TWindowRequestQueue& WindowRequests() noexcept { return requests_; }
  TFailureBoxStack& FailureBoxes() noexcept { return *boxes_; }
  TScrollingClient& Client() const noexcept { return *client_; }

signals:
  // The window has been closed: the program is ending.
  void Closed();

protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

private:
  void carryOut(std::vector<TWindowRequest>& requests);
  // Starts or ends the announcement of the service on the network.
  void announce(bool on);
  void ending();

  TScrollingClient* client_;
  TFailureBoxStack* boxes_;
  std::unique_ptr<discovery::Announcer> announcer_; // while the service is switched on
  bool sized_ = false;                              // the outer size has been fitted to the frame
  bool ending_ = false;
  bool ended_ = false;
};

// The one window of the program while it runs.
extern TForm1* Form1;

} // namespace picserver
