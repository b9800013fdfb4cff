#include "client/reply.h"

#include "base/protocol.h"

#include <algorithm>

namespace picserver::client {
namespace {

const std::string kMissingReply = std::string(kPictureMissing) + "\r\n";
const std::string kUnknownReply = std::string(kUnknownCommand) + "\r\n";

} // namespace

ReplyKind Classify(std::string_view wholeReply) {
  if (wholeReply == kMissingReply) {
    return ReplyKind::PictureMissing;
  }
  if (wholeReply == kUnknownReply) {
    return ReplyKind::UnknownCommand;
  }
  return ReplyKind::Data;
}

void TextReplyFilter::operator()(std::string_view bytes) {
  if (passing_) {
    out_(bytes);
    return;
  }
  held_.append(bytes);
  // Strictly greater: at exactly the longer length the bytes may still be that text.
  if (held_.size() > std::max(kMissingReply.size(), kUnknownReply.size())) {
    passing_ = true;
    out_(held_);
    held_.clear();
  }
}

ReplyKind TextReplyFilter::Finish() {
  if (passing_) {
    return ReplyKind::Data;
  }
  const ReplyKind kind = Classify(held_);
  if (kind == ReplyKind::Data && !held_.empty()) {
    out_(held_);
  }
  held_.clear();
  // A repeated Finish now reports Data; Restart must come before the next reply is filtered.
  passing_ = true;
  return kind;
}

void TextReplyFilter::Restart() {
  held_.clear();
  passing_ = false;
}

} // namespace picserver::client
