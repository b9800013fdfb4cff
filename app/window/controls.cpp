/*
 * Draws and sizes the window's own controls and shows failures one at a time. The label and the
 * message text measure themselves with the same flags they paint with, so the text fits its
 * widget. The scrolling client watches its controls through an event filter and resizes the
 * content widget to enclose them, from which QScrollArea derives the scroll bars. TFailureBoxStack
 * keeps the waiting texts and reuses a single TFailureBox, whose finished signal leads back to the
 * stack and brings up the next text.
 */
#include "app/window/controls.h"

#include "app/window/texts.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>

namespace picserver {

TLabel::TLabel(QWidget* parent, QPoint topLeft, const QString& text)
    : QWidget(parent), text_(text) {
  setFocusPolicy(Qt::NoFocus);
  setGeometry(QRect(topLeft, sizeHint()));
}

void TLabel::setText(const QString& text) {
  if (text == text_) {
    return;
  }
  text_ = text;
  resize(sizeHint());
  update();
}

QSize TLabel::sizeHint() const {
  const QFontMetrics metrics(font());
  const int width =
      metrics.size(kLabelTextFlags, text_.isEmpty() ? QStringLiteral(" ") : text_).width();
  return {width, metrics.height()};
}

void TLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::WindowText));
  painter.drawText(rect(), kLabelTextFlags, text_);
}

// A new font changes the text's measure, so the label is resized about its fixed top left corner.
void TLabel::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange) {
    resize(sizeHint());
  }
  QWidget::changeEvent(event);
}

TScrollingClient::TScrollingClient(QWidget* parent) : QScrollArea(parent), content_(new QWidget) {
  setFrameShape(QFrame::NoFrame);
  setFocusPolicy(Qt::NoFocus);
  // Leaves the content's size to updateRange(); a resizable widget would be stretched to the
  // viewport instead.
  setWidgetResizable(false);
  viewport()->setBackgroundRole(QPalette::Window);
  viewport()->setAutoFillBackground(true);
  content_->setBackgroundRole(QPalette::Window);
  content_->installEventFilter(this);
  content_->resize(0, 0);
  setWidget(content_);
}

bool TScrollingClient::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
  case QEvent::ChildAdded:
    if (watched == content_) {
      // The child may still be under construction and not yet count as a QWidget in updateRange().
      // Its later move, resize and show events pass through this filter and correct the range.
      static_cast<QChildEvent*>(event)->child()->installEventFilter(this);
      updateRange();
    }
    break;
  case QEvent::ChildRemoved:
    if (watched == content_) {
      updateRange();
    }
    break;
  case QEvent::Move:
  case QEvent::Resize:
  case QEvent::Show:
  case QEvent::Hide:
    // updateRange() resizes content_ itself, so reacting to that widget's own events would call it
    // again from within.
    if (watched != content_) {
      updateRange();
    }
    break;
  default:
    break;
  }
  return QScrollArea::eventFilter(watched, event);
}

void TScrollingClient::updateRange() {
  int right = 0;
  int bottom = 0;
  for (const QObject* child : content_->children()) {
    const auto* control = qobject_cast<const QWidget*>(child);
    if (control != nullptr && !control->isHidden()) {
      // QRect::right() is the last column inside, hence the 1: a control at x 192 with width 105
      // has right() 296 and needs a content width of 297.
      right = std::max(right, control->geometry().right() + 1);
      bottom = std::max(bottom, control->geometry().bottom() + 1);
    }
  }
  content_->resize(right, bottom);
}

TMessageText::TMessageText(QWidget* parent) : QWidget(parent) {}

void TMessageText::setText(const QString& text, int maxWidth) {
  text_ = text;
  const QFontMetrics metrics(font());
  // The height is practically unlimited, so only maxWidth decides where lines break.
  size_ = metrics.boundingRect(QRect(0, 0, maxWidth, INT_MAX / 2), kBoxTextFlags, text_).size();
  // An empty text still takes up one line.
  size_.setHeight(std::max(size_.height(), metrics.height()));
  setFixedSize(size_);
  update();
}

void TMessageText::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::WindowText));
  painter.drawText(rect(), kBoxTextFlags, text_);
}

TFailureBox::TFailureBox(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      message_(new TMessageText(this)), ok_(new TButton(QStringLiteral("OK"), this)) {
  setWindowModality(Qt::ApplicationModal);
  ok_->setDefault(true);
  ok_->setAutoDefault(true);
  connect(ok_, &QPushButton::clicked, this, &QDialog::accept);

  auto* buttonRow = new QHBoxLayout;
  buttonRow->addStretch();
  buttonRow->addWidget(ok_);
  buttonRow->addStretch();
  auto* layout = new QVBoxLayout(this);
  // Ties the dialog to its layout's size hint, so the box grows or shrinks with each new message.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  layout->setContentsMargins(16, 16, 16, 12);
  layout->setSpacing(16);
  layout->addWidget(message_);
  layout->addLayout(buttonRow);
}

void TFailureBox::ShowText(const QString& title, const QString& text) {
  const QWidget* active = QApplication::activeWindow();
  QScreen* screen = active != nullptr ? active->screen() : QGuiApplication::primaryScreen();
  const QRect area = screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 800, 600);

  setWindowTitle(title);
  // Wraps at half the usable screen width, for example 960 on a screen 1920 wide.
  message_->setText(text, area.width() / 2);
  adjustSize();
  show();
  // Centre the frame, which the window system knows once the box is shown.
  QRect outer = frameGeometry();
  outer.moveCenter(area.center());
  move(outer.topLeft());
  activateWindow();
  ok_->setFocus();
}

TFailureBoxStack::TFailureBoxStack(QWidget* owner) : QObject(owner), owner_(owner) {}

void TFailureBoxStack::Push(const QString& text) {
  texts_.push_back(text);
}

void TFailureBoxStack::Present() {
  if (texts_.empty()) {
    if (box_ != nullptr) {
      box_->hide();
    }
    return;
  }
  if (box_ == nullptr) {
    box_ = new TFailureBox(owner_);
    connect(box_, &QDialog::finished, this, &TFailureBoxStack::dismissed);
  }
  // A box already showing the newest text is left alone, so it is not centred and focused again.
  // After a dismissal the box is hidden, so an equal text below is still shown.
  if (!box_->isVisible() || box_->text() != texts_.back()) {
    box_->ShowText(ApplicationTitle(), texts_.back());
  }
}

void TFailureBoxStack::CloseAll() {
  // hide() does not emit finished, so dismissed() is not run and the texts must be dropped here.
  texts_.clear();
  if (box_ != nullptr) {
    box_->hide();
  }
}

TFailureBox* TFailureBoxStack::Front() const {
  return box_ != nullptr && box_->isVisible() ? box_ : nullptr;
}

// With A and then B pushed, dismissing B removes it and Present() shows A; dismissing A leaves
// nothing, and the box stays hidden.
void TFailureBoxStack::dismissed() {
  if (!texts_.empty()) {
    texts_.pop_back();
  }
  Present();
}

} // namespace picserver
