// What a picture server's reply is: picture or list bytes, or one of its two text replies.
//
// A reply carries no length or marker, so only its whole bytes tell: a reply equal to one of the
// text replies (with its CR LF) is taken as that reply, even for a picture whose bytes happen to
// be exactly that text; anything else, a text reply cut short included, is data.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace picserver::client {

enum class ReplyKind { Data, PictureMissing, UnknownCommand };

ReplyKind Classify(std::string_view wholeReply);

// Passes a reply on to a sink as it arrives, holding back its first bytes until they cannot be a
// text reply, so that a text reply never reaches the sink.  Holds at most the longer text reply
// and one more piece.
class TextReplyFilter {
public:
  using Sink = std::function<void(std::string_view bytes)>;
  explicit TextReplyFilter(Sink out) : out_(std::move(out)) {}
  void operator()(std::string_view bytes);
  // Called once the reply has ended: its kind; for Data every byte has reached the sink.
  ReplyKind Finish();
  // Forgets the reply so far, for a reply that starts over (a further attempt): the bytes held
  // back are dropped.  The bytes already passed on are the sink's owner's to throw away.
  void Restart();

private:
  Sink out_;
  std::string held_;
  bool passing_ = false;
};

} // namespace picserver::client
