// One accepted TCP connection: lines in, lines, files and collected blocks out.
#pragma once

#include "base/socket.h"
#include "service/buffer_pool.h"
#include "service/picture_budget.h"
#include "service/shared_pictures.h"
#include "service/stream.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace picserver {

class TIdTCPServer;

// The connection of one client, owned by its worker thread.
//
// Thread rule: every operation runs on the owning worker thread, one at a time, except
// CutConnection, which another thread may call at any moment until the owner has made sure that
// no one can call it any more (the server's worker list does this).  The descriptor itself is
// closed by CloseConnection only when no cut can reach it any more, and otherwise by the
// destructor, so a cut never meets a descriptor that the system has handed out again.
class TIdTCPServerConnection {
public:
  static constexpr int kMaxLineLength = 16384;  // line limit of ReadLine(…, -1)
  static constexpr int kReadTimeoutMs = 0;      // time limit of ReadLine(…, -1, …): none
  static constexpr int kRecvBufferSize = 32768; // most bytes asked of one receive
  static constexpr int kSendBufferSize = 32768; // most bytes SendStream reads at a time
  // ... and when it reads straight into a collection, which holds the whole stream anyway.
  static constexpr int kCollectReadSize = 1 << 20;
  // ... and when it sends piece by piece with memory of the budget, while there is room in it.
  static constexpr std::size_t kPieceSize = TBufferPool::kMinPooled;
  // How long a piece of the budget waits for the peer to take more bytes before it goes back.
  static constexpr int kPieceHoldMs = 100;
  static constexpr std::int64_t kMaxBlock = 2147483647; // largest line, block or collection

  enum class SocketState { Open, Closed, Released };

  // pool: where collections and pieces take their memory from; none: plain memory for each.
  // pictures: where a file collected whole is shared with the other connections that send the
  // same bytes; none: every collection reads its own.  budget: what bounds the picture bytes held
  // (the shared pictures' budget, and the pieces'); none: streams are sent in pieces of
  // kSendBufferSize.
  TIdTCPServerConnection(Socket socket, TIdTCPServer* server = nullptr, TBufferPool* pool = nullptr,
                         TSharedPictures* pictures = nullptr, TPictureBudget* budget = nullptr);
  ~TIdTCPServerConnection();
  TIdTCPServerConnection(const TIdTCPServerConnection&) = delete;
  TIdTCPServerConnection& operator=(const TIdTCPServerConnection&) = delete;

  TIdTCPServer* Server() const noexcept { return server_; }

  // The next line up to the terminator (empty: LF), without it; with the terminator LF one CR in
  // front of it is dropped too.  timeoutMs -1: kReadTimeoutMs; 0: no limit.  maxLength -1:
  // kMaxLineLength; 0: no limit.  Returns the empty line when the peer ends its stream (or the
  // socket closes on error 10053/10058) while part of a line is buffered.
  std::string ReadLine(std::string_view terminator = "\n", int timeoutMs = -1, int maxLength = -1);
  // The text's bytes followed by CR LF, as one block.
  void WriteLine(std::string_view text);
  // Starts collecting every block written until EndWriteBuffer; threshold <= 0: send nothing
  // before then, > 0: send the first threshold bytes whenever that many are collected.
  void BeginWriteBuffer(int threshold = -1);
  // Sends the collected bytes as one block and ends the collection, also when the send fails.
  void EndWriteBuffer();
  // Ends the collection, if any, dropping its bytes.  Never fails.
  void DiscardWriteBuffer() noexcept;
  bool WriteBufferOpen() const noexcept { return collecting_; }
  // Writes the stream: fromStart moves it to its first byte; byteCountFirst puts the count in
  // front as 4 bytes in network order; size 0: up to the end, > 0: that many bytes.  A whole
  // regular file that starts an empty collection (no threshold) is collected as the bytes that
  // every other connection sending the same file shares, its memory taken from the budget (the
  // wait for room may fail with EStreamError).  Outside a collection the stream goes out piece by
  // piece as it is read; a failure once its first byte is sent (the stream cut short, or a file
  // changed since it was opened, a failed send) ends the connection with a reset, so that the
  // peer never takes what it got for the whole stream.  A whole regular file that other
  // connections send at the same moment goes out from bytes held whole and shared with them, when
  // the budget has room at once.
  void SendStream(TStream& stream, bool fromStart = true, bool byteCountFirst = false,
                  std::int64_t size = 0);
  // Gives the socket up: the peer gets the end of the stream after everything sent.  Never fails;
  // a second call does nothing.
  void CloseConnection() noexcept;
  // Thread safe: shuts the socket down; a call blocked on it in the owning thread returns at once.
  void CutConnection() noexcept;
  // Thread safe.  True while the socket state is open; does no I/O.
  bool IsConnected() const noexcept { return state_.load() == SocketState::Open; }
  SocketState State() const noexcept { return state_.load(); }
  // The client's IPv4 address (host byte order), whose share of the budget the connection uses:
  // as accept gave it, or asked of the socket when first needed.
  TPictureBudget::Address PeerAddress();
  void PeerAddress(TPictureBudget::Address address) noexcept { peer_ = address; }

private:
  enum class Received { Data, Nothing };
  Received receive(int timeoutMs);
  // Fails unless the socket state is open: every receive and every block written checks it.
  void checkOpen() const;
  void writeBlock(std::string_view block);
  void sendBlock(std::string_view block);
  void appendToCollection(std::string_view block);
  // Room for n bytes in the buffer (a collection's), from the pool if there is one; EStreamError
  // past kMaxBlock or when there is no memory.
  void reserve(TCollectionBuffer& buffer, std::size_t n);
  // A new buffer holding total bytes read from the stream at its position.
  TCollectionBuffer readWhole(TStream& stream, std::int64_t total);
  // Reads total bytes from the stream behind the bytes already in the buffer, whose capacity
  // holds them; EIdNoDataToRead when the stream ends before.
  void readInto(TCollectionBuffer& buffer, TStream& stream, std::int64_t total);
  // Sends total bytes of the stream from its position piece by piece, resetting the connection
  // when it fails after the first byte.
  void sendPieces(TStream& stream, std::int64_t total);
  // Memory for one piece from the pool, with its room in the budget; left empty when there is
  // none now.
  void borrowPiece(TCollectionBuffer& piece, TPictureBudget::Hold& room) noexcept;
  // Sends from buf until all of it is taken or, with a piece of the budget (room), until the
  // peer has taken nothing for kPieceHoldMs; returns how many bytes went out.
  std::size_t sendFromPiece(const char* buf, std::size_t len, bool borrowed);
  // Fails for a send error; closes the socket first when the connection is gone.
  [[noreturn]] void sendFailed(int err);
  // open -> closed, shutting the socket down; false when it was not open.
  bool closeSocket() noexcept;
  // A reset instead of the end of the stream; the socket state becomes closed.
  void resetConnection() noexcept;

  Socket socket_;
  TIdTCPServer* server_;
  TBufferPool* pool_;
  TSharedPictures* pictures_;
  TPictureBudget* budget_;
  std::optional<TPictureBudget::Address> peer_; // asked of the socket when first needed
  // The one thing both the owner and a cutting thread touch.
  std::atomic<SocketState> state_{SocketState::Open};

  std::string input_; // received, not yet handed out
  bool collecting_ = false;
  int threshold_ = 0;
  TCollectionBuffer collection_;
  // Instead of collection_: a collection that is one whole file, shared with its other senders.
  TSharedPictures::Bytes shared_;
};

} // namespace picserver
