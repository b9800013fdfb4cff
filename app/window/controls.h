// The window's controls: a self-sizing label, the scrolling client area and the failure boxes.
//
// All of them live on the UI thread and are touched from nowhere else.
#pragma once

#include <QDialog>
#include <QPushButton>
#include <QScrollArea>
#include <QString>
#include <QWidget>

#include <vector>

namespace picserver {

using TButton = QPushButton;

// Text drawn the way labels and boxes draw it: "&" underlines the next character, "&&" shows one
// "&".
inline constexpr int kLabelTextFlags =
    Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine | Qt::TextShowMnemonic;
inline constexpr int kBoxTextFlags =
    Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap | Qt::TextShowMnemonic | Qt::TextExpandTabs;

// One line of text whose left and top edges stay put and whose size is that of its text in its
// font; an empty text is measured as one space.
class TLabel final : public QWidget {
  Q_OBJECT
public:
  TLabel(QWidget* parent, QPoint topLeft, const QString& text);

  const QString& text() const noexcept { return text_; }
  // Setting the text that the label already holds changes nothing.
  void setText(const QString& text);
  QSize sizeHint() const override;

protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

private:
  QString text_;
};

// The client area of the window: controls keep their positions, and scroll bars appear when a
// visible control reaches past the right or bottom edge.  Their range ends at the outermost edge.
class TScrollingClient final : public QScrollArea {
  Q_OBJECT
public:
  explicit TScrollingClient(QWidget* parent);

  // The parent for controls.
  QWidget* Content() const noexcept { return content_; }

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void updateRange();

  QWidget* content_;
};

// The body of a failure box: the text broken into lines at spaces where a line would be wider
// than the given width; a single wider word keeps its width.
class TMessageText final : public QWidget {
  Q_OBJECT
public:
  explicit TMessageText(QWidget* parent);
  void setText(const QString& text, int maxWidth);
  const QString& text() const noexcept { return text_; }
  QSize sizeHint() const override { return size_; }

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  QString text_;
  QSize size_;
};

// One failure box: the text, one "OK" button below it, no icon, no sound.  OK, Enter, Esc and the
// close button dismiss it.  Application-modal while shown.
class TFailureBox final : public QDialog {
  Q_OBJECT
public:
  explicit TFailureBox(QWidget* parent);

  // Shows the box with the text, centred on the screen of the active window, in front.
  void ShowText(const QString& title, const QString& text);
  const QString& text() const noexcept { return message_->text(); }
  TButton* OkButton() const noexcept { return ok_; }

private:
  TMessageText* message_;
  TButton* ok_;
};

// The failure boxes that are open, newest in front: only the newest one is a window on the
// screen, and dismissing it brings up the one before.  Holding a text per box rather than a
// window per box keeps any number of failures cheap and never nests an event loop.
class TFailureBoxStack final : public QObject {
  Q_OBJECT
public:
  explicit TFailureBoxStack(QWidget* owner);

  // Opens a box with the text in front of the others; shown by the next Present().
  void Push(const QString& text);
  // Brings the newest box to the screen.
  void Present();
  // Closes every box as if dismissed.
  void CloseAll();

  std::size_t Count() const noexcept { return texts_.size(); }
  // The box in front, or null when none is open.
  TFailureBox* Front() const;

private:
  void dismissed();

  QWidget* owner_;
  TFailureBox* box_ = nullptr; // made at the first failure, owned by owner_
  std::vector<QString> texts_; // oldest first
};

} // namespace picserver
