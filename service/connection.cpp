#include "service/connection.h"

#include "service/errors.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>

namespace picserver {

TIdTCPServerConnection::TIdTCPServerConnection(Socket socket, TIdTCPServer* server,
                                               TBufferPool* pool, TSharedPictures* pictures,
                                               TPictureBudget* budget)
    : socket_(std::move(socket)), server_(server), pool_(pool), pictures_(pictures),
      budget_(budget) {}

TIdTCPServerConnection::~TIdTCPServerConnection() {
  closeSocket();
  // socket_ closes the descriptor now that no one can cut it any more.
}

TPictureBudget::Address TIdTCPServerConnection::PeerAddress() {
  if (!peer_) {
    peer_ = socket_.peerAddress();
  }
  return *peer_;
}

void TIdTCPServerConnection::resetConnection() noexcept {
  // Also after a cut, whose end of the stream the peer may not have met yet; never after the
  // descriptor may have been given up.
  if (state_.load() != SocketState::Released) {
    socket_.abortConnection();
    SocketState expected = SocketState::Open;
    state_.compare_exchange_strong(expected, SocketState::Closed);
  }
}

bool TIdTCPServerConnection::closeSocket() noexcept {
  SocketState expected = SocketState::Open;
  if (!state_.compare_exchange_strong(expected, SocketState::Closed)) {
    return false;
  }
  socket_.shutdownBoth();
  return true;
}

std::string TIdTCPServerConnection::ReadLine(std::string_view terminator, int timeoutMs,
                                             int maxLength) {
  if (terminator.empty()) {
    terminator = "\n";
  }
  const int timeout = timeoutMs == -1 ? kReadTimeoutMs : timeoutMs;
  std::int64_t limit = maxLength == -1 ? kMaxLineLength : maxLength;
  if (limit <= 0) {
    limit = kMaxBlock;
  }
  // Each byte is searched once: a later search starts where the last one ended, less the bytes
  // that may begin a terminator split across two receives.
  std::size_t searchFrom = 0;
  for (;;) {
    const std::size_t found = input_.find(terminator, searchFrom);
    searchFrom = input_.size() >= terminator.size() ? input_.size() - terminator.size() + 1 : 0;
    if (found != std::string::npos) {
      if (static_cast<std::int64_t>(found) > limit) {
        throw EIdReadLnMaxLineLengthExceeded();
      }
      std::string line = input_.substr(0, found);
      input_.erase(0, found + terminator.size());
      if (terminator == "\n" && !line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      return line;
    }
    if (static_cast<std::int64_t>(input_.size()) > limit) {
      throw EIdReadLnMaxLineLengthExceeded();
    }
    if (receive(timeout) == Received::Nothing) {
      return {};
    }
  }
}

TIdTCPServerConnection::Received TIdTCPServerConnection::receive(int timeoutMs) {
  checkOpen();
  char buf[kRecvBufferSize];
  // What has already arrived is taken without a wait; the wait comes only when nothing has.
  ssize_t n = socket_.receiveNow(buf, sizeof buf);
  int err = errno;
  if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
    if (socket_.waitReadable(timeoutMs > 0 ? timeoutMs : -1) <= 0) {
      throw EIdReadTimeout();
    }
    if (state_.load() != SocketState::Open) {
      throw EIdClosedSocket();
    }
    n = socket_.receive(buf, sizeof buf);
    err = errno;
  }
  if (n > 0) {
    input_.append(buf, static_cast<std::size_t>(n));
    return Received::Data;
  }
  if (state_.load() != SocketState::Open) {
    throw EIdClosedSocket(); // cut while the receive ran
  }
  if (n == 0) {
    closeSocket();
    if (input_.empty()) {
      throw EIdConnClosedGracefully();
    }
    return Received::Nothing;
  }
  const int wsa = WsaErrorFromErrno(err);
  if (wsa == WSAECONNABORTED || wsa == WSAESHUTDOWN) {
    closeSocket();
    if (input_.empty()) {
      throw EIdSocketError(wsa);
    }
    return Received::Nothing;
  }
  throw EIdSocketError(wsa);
}

void TIdTCPServerConnection::checkOpen() const {
  switch (state_.load()) {
  case SocketState::Closed:
    throw EIdConnClosedGracefully();
  case SocketState::Released:
    throw EIdNotConnected();
  case SocketState::Open:
    break;
  }
}

void TIdTCPServerConnection::WriteLine(std::string_view text) {
  std::string block;
  try {
    block.reserve(text.size() + 2);
  } catch (const std::bad_alloc&) {
    throw EStreamError(kOutOfMemoryStream);
  }
  block.append(text).append("\r\n");
  writeBlock(block);
}

void TIdTCPServerConnection::writeBlock(std::string_view block) {
  if (block.empty()) {
    return;
  }
  checkOpen();
  if (collecting_) {
    appendToCollection(block);
  } else {
    sendBlock(block);
  }
}

void TIdTCPServerConnection::appendToCollection(std::string_view block) {
  if (shared_) {
    // More than the shared file: the collection becomes a copy of its own.
    reserve(collection_, shared_->size() + block.size());
    collection_.append(shared_->data(), shared_->size());
    shared_.reset();
  }
  reserve(collection_, collection_.size() + block.size());
  collection_.append(block.data(), block.size());
  while (threshold_ > 0 && collection_.size() >= static_cast<std::size_t>(threshold_)) {
    std::string_view head(collection_.data(), static_cast<std::size_t>(threshold_));
    sendBlock(head);
    collection_.dropFront(head.size());
  }
}

void TIdTCPServerConnection::reserve(TCollectionBuffer& buffer, std::size_t n) {
  if (static_cast<std::int64_t>(n) > kMaxBlock) {
    throw EStreamError(kOutOfMemoryStream);
  }
  try {
    if (buffer.capacity() == 0) {
      buffer = pool_ != nullptr ? pool_->Acquire(n) : TBufferPool::AcquireUnpooled(n);
    } else {
      buffer.reserve(n);
    }
  } catch (const std::bad_alloc&) {
    throw EStreamError(kOutOfMemoryStream);
  }
}

void TIdTCPServerConnection::sendBlock(std::string_view block) {
  if (static_cast<std::int64_t>(block.size()) > kMaxBlock) {
    throw EStreamError(kOutOfMemoryStream);
  }
  while (!block.empty()) {
    const ssize_t n = socket_.send(block.data(), block.size());
    if (n < 0) {
      sendFailed(errno);
    }
    block.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TIdTCPServerConnection::sendFailed(int err) {
  const int wsa = WsaErrorFromErrno(err);
  if (wsa == WSAECONNABORTED || wsa == WSAECONNRESET || wsa == WSAESHUTDOWN) {
    closeSocket();
  }
  throw EIdSocketError(wsa);
}

void TIdTCPServerConnection::BeginWriteBuffer(int threshold) {
  collecting_ = true;
  threshold_ = threshold;
  collection_.clear();
  shared_.reset();
}

void TIdTCPServerConnection::EndWriteBuffer() {
  if (!collecting_) {
    return;
  }
  if (shared_) {
    // The picture's memory is let go with `picture` once it has been sent (or failed to).
    const TSharedPictures::Bytes picture = std::move(shared_);
    collecting_ = false;
    checkOpen();
    sendBlock(std::string_view(picture->data(), picture->size()));
    return;
  }
  // The collection ends here, and its memory goes back with `block`, whatever the send does.
  TCollectionBuffer block = std::move(collection_);
  collecting_ = false;
  if (!block.empty()) {
    checkOpen();
    sendBlock(std::string_view(block.data(), block.size()));
  }
}

void TIdTCPServerConnection::DiscardWriteBuffer() noexcept {
  collecting_ = false;
  collection_.reset();
  shared_.reset();
}

TCollectionBuffer TIdTCPServerConnection::readWhole(TStream& stream, std::int64_t total) {
  TCollectionBuffer buffer;
  reserve(buffer, static_cast<std::size_t>(total));
  readInto(buffer, stream, total);
  return buffer;
}

void TIdTCPServerConnection::readInto(TCollectionBuffer& buffer, TStream& stream,
                                      std::int64_t total) {
  // Straight into the buffer, piece by piece, without a copy in between.
  for (std::int64_t left = total; left > 0;) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(left, kCollectReadSize));
    const std::size_t got = stream.Read(buffer.data() + buffer.size(), want);
    if (got == 0) {
      throw EIdNoDataToRead();
    }
    checkOpen();
    buffer.grow(got);
    left -= static_cast<std::int64_t>(got);
  }
}

void TIdTCPServerConnection::SendStream(TStream& stream, bool fromStart, bool byteCountFirst,
                                        std::int64_t size) {
  if (fromStart) {
    stream.SetPosition(0);
  }
  const std::int64_t total = size > 0 ? size : stream.Size() - stream.Position();
  if (total > kMaxBlock) {
    throw EStreamError(kOutOfMemoryStream);
  }
  if (byteCountFirst) {
    const auto count = static_cast<std::uint32_t>(total);
    const char prefix[4] = {static_cast<char>(count >> 24), static_cast<char>(count >> 16),
                            static_cast<char>(count >> 8), static_cast<char>(count)};
    writeBlock(std::string_view(prefix, 4));
  }
  if (collecting_ && total > 0) {
    const TFileIdentity* file = stream.Identity();
    if (threshold_ <= 0 && pictures_ != nullptr && file != nullptr && collection_.empty() &&
        !shared_ && stream.Position() == 0 && total == stream.Size()) {
      checkOpen();
      const auto deadline =
          TPictureBudget::Clock::now() +
          (budget_ != nullptr ? budget_->Wait() : TPictureBudget::Clock::duration::zero());
      shared_ = pictures_->Get(
          *file, [&] { return readWhole(stream, total); }, PeerAddress(),
          TBufferPool::CapacityFor(static_cast<std::size_t>(total)), deadline);
      return;
    }
    reserve(collection_, collection_.size() + static_cast<std::size_t>(total));
    if (threshold_ <= 0) {
      readInto(collection_, stream, total);
      return;
    }
  }
  if (collecting_) {
    char buf[kSendBufferSize];
    for (std::int64_t left = total; left > 0;) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(left, sizeof buf));
      const std::size_t got = stream.Read(buf, want);
      if (got == 0) {
        throw EIdNoDataToRead();
      }
      writeBlock(std::string_view(buf, got));
      left -= static_cast<std::int64_t>(got);
    }
    return;
  }
  // A whole file that other connections send at the moment goes out from the bytes they share, when
  // the budget has room for them; otherwise piece by piece, and then it is one they may share.
  TSharedPictures::Sending sending;
  const TFileIdentity* file = stream.Identity();
  if (pictures_ != nullptr && file != nullptr && stream.Position() == 0 && total == stream.Size() &&
      total > 0) {
    checkOpen();
    // Read whole for the others as well: only bytes of the version opened are shared.
    const auto readChecked = [&] {
      TCollectionBuffer bytes = readWhole(stream, total);
      if (!stream.Unchanged()) {
        throw EIdNoDataToRead();
      }
      return bytes;
    };
    const std::optional<TSharedPictures::Bytes> shared =
        pictures_->GetIfSent(*file, readChecked, PeerAddress(),
                             TBufferPool::CapacityFor(static_cast<std::size_t>(total)));
    if (shared) {
      checkOpen();
      sendBlock(std::string_view((*shared)->data(), (*shared)->size()));
      return;
    }
    sending = pictures_->MarkSending(*file);
  }
  sendPieces(stream, total);
}

void TIdTCPServerConnection::borrowPiece(TCollectionBuffer& piece,
                                         TPictureBudget::Hold& room) noexcept {
  if (budget_ == nullptr || pool_ == nullptr) {
    return;
  }
  try {
    room = budget_->TryTake(PeerAddress(), kPieceSize, kPieceSize);
    if (!room.empty()) {
      piece = pool_->Acquire(kPieceSize);
    }
  } catch (...) {
    room.Release(); // no memory: the connection's own small buffer does
  }
}

std::size_t TIdTCPServerConnection::sendFromPiece(const char* buf, std::size_t len, bool borrowed) {
  std::size_t sent = 0;
  while (sent < len) {
    const ssize_t n = socket_.sendNow(buf + sent, len - sent);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      sendFailed(errno);
    }
    // The socket's buffers are full.  A peer that takes nothing for a while (it reads slowly,
    // or not at all) keeps no piece of the budget: the rest is read again once it takes more.
    const int writable = socket_.waitWritable(borrowed ? kPieceHoldMs : -1);
    if (writable < 0) {
      sendFailed(errno);
    }
    if (writable == 0) {
      return sent;
    }
  }
  return sent;
}

void TIdTCPServerConnection::sendPieces(TStream& stream, std::int64_t total) {
  const std::int64_t start = stream.Position();
  std::int64_t sent = 0; // bytes of the stream that the socket has taken
  try {
    char own[kSendBufferSize];
    TCollectionBuffer piece;
    TPictureBudget::Hold pieceRoom;
    while (sent < total) {
      checkOpen();
      if (piece.capacity() == 0) {
        borrowPiece(piece, pieceRoom);
      }
      const bool borrowed = piece.capacity() != 0;
      char* buf = borrowed ? piece.data() : own;
      const std::size_t room = borrowed ? piece.capacity() : sizeof own;
      const auto want = static_cast<std::size_t>(
          std::min<std::int64_t>(total - sent, static_cast<std::int64_t>(room)));
      stream.SetPosition(start + sent);
      // Bytes of another version of the stream are never sent: the stream "cannot be read
      // further".
      const std::size_t got = stream.Read(buf, want);
      if (got == 0 || !stream.Unchanged()) {
        throw EIdNoDataToRead();
      }
      const std::size_t out = sendFromPiece(buf, got, borrowed);
      sent += static_cast<std::int64_t>(out);
      if (out < got) {
        // The peer has stopped taking bytes: the piece goes back while the connection waits.
        piece.reset();
        pieceRoom.Release();
        if (socket_.waitWritable(-1) < 0) {
          sendFailed(errno);
        }
      }
    }
  } catch (...) {
    if (sent > 0) {
      resetConnection();
    }
    throw;
  }
}

void TIdTCPServerConnection::CloseConnection() noexcept {
  SocketState expected = SocketState::Open;
  if (state_.compare_exchange_strong(expected, SocketState::Released)) {
    // No cut can reach the descriptor any more (a cut only touches an open socket): closing it
    // now gives the peer the end of the stream after everything sent.
    socket_.close();
    return;
  }
  // Closed by the peer or cut, maybe by a cut still at work on it: the descriptor goes with the
  // connection.
  state_.store(SocketState::Released);
}

void TIdTCPServerConnection::CutConnection() noexcept {
  closeSocket();
}

} // namespace picserver
