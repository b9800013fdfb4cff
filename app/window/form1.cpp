#include "app/window/form1.h"

#include "app/window/texts.h"
#include "service/errors.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFont>
#include <QMessageBox>
#include <QVBoxLayout>

#include <cstdio>

namespace picserver {
namespace {

constexpr std::uint16_t kServicePort = kDefaultPort;
const QRect kWindowGeometry(245, 231, 343, 183); // outer frame, at 96 dots per inch

QFont windowFont() {
  QFont font(QStringLiteral("MS Sans Serif"));
  font.setStyleHint(QFont::SansSerif);
  font.setPointSize(8);
  return font;
}

} // namespace

TForm1* Form1 = nullptr;

TForm1::TForm1(std::string imagesFolder)
    : requests_([this](std::vector<TWindowRequest>& requests) { carryOut(requests); }),
      handler_(requests_, std::move(imagesFolder)) {
  setWindowTitle(QStringLiteral("Form1"));
  setWindowIcon(QIcon(QStringLiteral(":/picserver/picserver.png")));
  setFont(windowFont());
  QPalette colours = palette();
  colours.setColor(QPalette::Window, colours.color(QPalette::Button));
  setPalette(colours);
  setAutoFillBackground(true);

  client_ = new TScrollingClient(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(client_);

  QWidget* content = client_->Content();
  Label1 = new TLabel(content, {144, 88}, QStringLiteral("ne"));
  Label2 = new TLabel(content, {48, 88}, QStringLiteral("Zapnuto:"));
  Label3 = new TLabel(content, {72, 120}, QStringLiteral("dotaz"));
  Button1 = new TButton(QStringLiteral("Spustit/Vypnout"), content);
  Button1->setGeometry(192, 16, 105, 41);
  Button1->setDefault(true);
  Button1->setFocusPolicy(Qt::StrongFocus);
  setFocusProxy(Button1);
  connect(Button1, &QPushButton::clicked, this, [this] {
    try {
      Button1Click(Button1);
    } catch (const std::exception& e) {
      ShowErrorReport(e.what());
    }
  });

  IdTCPServer1.DefaultPort(kServicePort);
  IdTCPServer1.OnExecute([this](TIdPeerThread& thread) { IdTCPServer1Execute(thread); });

  boxes_ = new TFailureBoxStack(this);
  move(kWindowGeometry.topLeft());
  resize(kWindowGeometry.size());
}

TForm1::~TForm1() {
  // Ends here when the program has not: should that switch-off time out, the server's own
  // destructor waits for the workers, however long that takes.
  End();
}

void TForm1::IdTCPServer1Execute(TIdPeerThread& AThread) {
  handler_.IdTCPServer1Execute(AThread);
}

std::string TForm1::Vypis() const {
  return handler_.Vypis();
}

void TForm1::Button1Click(QObject* /*Sender*/) {
  IdTCPServer1.Active(!IdTCPServer1.Active());
  Label1->setText(IdTCPServer1.Active() ? QStringLiteral("ano") : QStringLiteral("ne"));
  announce(IdTCPServer1.Active());
}

void TForm1::announce(bool on) {
  // Announced on the network while switched on (DNS-SD through Avahi): said on standard error,
  // and whenever the Avahi daemon comes; the service never waits for it.
  announcer_.reset();
  if (!on) {
    return;
  }
  try {
    announcer_ = std::make_unique<discovery::Announcer>(
        discovery::Announcement{discovery::kPictureServiceType,
                                IdTCPServer1.DefaultPort(),
                                discovery::DefaultName("Pictures"),
                                {}},
        [](const std::string& report) { std::fprintf(stderr, "picserver: %s\n", report.c_str()); });
  } catch (const discovery::DiscoveryError& e) {
    std::fprintf(stderr, "picserver: not announced: %s\n", e.what());
  }
}

void TForm1::ShowErrorReport(const std::string& text) {
  auto* box = new QMessageBox(QMessageBox::Critical, ApplicationTitle(),
                              FromWindows1250(ErrorReportText(text)), QMessageBox::Ok, this);
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // Shown without a loop of its own: the main loop goes on carrying out window requests.
  box->setWindowModality(Qt::ApplicationModal);
  box->show();
}

void TForm1::carryOut(std::vector<TWindowRequest>& requests) {
  if (ending_) {
    return;
  }
  for (const TWindowRequest& request : requests) {
    switch (request.kind) {
    case TWindowRequest::Kind::LastRequest:
      Label3->setText(QString::fromStdString(request.text));
      break;
    case TWindowRequest::Kind::FailureMessage:
      boxes_->Push(QString::fromStdString(request.text));
      break;
    }
  }
  boxes_->Present();
}

void TForm1::ending() {
  if (ending_) {
    return;
  }
  ending_ = true;
  requests_.Close();
  boxes_->CloseAll();
  for (QMessageBox* box : findChildren<QMessageBox*>(Qt::FindDirectChildrenOnly)) {
    box->close();
  }
}

void TForm1::closeEvent(QCloseEvent* event) {
  ending();
  event->accept();
  emit Closed();
}

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!sized_) {
    // The stored size is the outer one: take the frame off once the frame is known.
    sized_ = true;
    const QSize frame = frameGeometry().size() - geometry().size();
    if (frame.width() > 0 || frame.height() > 0) {
      resize(kWindowGeometry.size() - frame);
    }
  }
}

bool TForm1::End() {
  if (ended_) {
    return true;
  }
  ended_ = true;
  ending();
  hide();
  delete client_; // the controls
  client_ = nullptr;
  Button1 = nullptr;
  Label1 = Label2 = Label3 = nullptr;
  destroy();
  // Let the window system take the window away before the switch-off holds this thread.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  announce(false);
  try {
    IdTCPServer1.Active(false);
  } catch (const EIdTerminateThreadTimeout&) {
    return false;
  }
  return true;
}

} // namespace picserver
