// The gallery: an HTTP/1.1 server that shows the pictures of a picture server in a browser.
//
// Everything it shows it gets with "LST" and "PIC" from the picture server; it never reads a
// local file for a request.  Routes:
//   GET /                  the gallery page
//   GET /pictures/NAME     the picture's bytes (NAME: the listed wire bytes, percent-encoded)
//   GET /thumbnails/NAME   a JPEG thumbnail, or a placeholder image for what has none
//   GET /api/pictures      the list as JSON
//   GET /static/...        the page's style sheet, script and icons, built into the program
// HEAD is answered for every GET route; any other method gets 405.
//
// A private gallery (Options::accessKey) answers every route but /static/... and /favicon.ico
// only for a visitor who holds its key (access.h): a link with ?key=KEY sets the key's cookie
// and is redirected (303) to its address without the key; without the key or the cookie, or
// with a wrong one, every other route gets the private gallery's page (401).
#pragma once

#include "app/options/ipv4_network.h"
#include "client/exchange.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace picgallery {

struct Options {
  std::string listenHost = "0.0.0.0";
  std::uint16_t listenPort = 8080; // 0: any free port
  picserver::client::ServerAddress server;
  // An announced picture server's instance name ("Pictures on host"), looked up through DNS-SD
  // before each connection; when set, server's host and port are not used.
  std::string serverName;
  std::size_t fetchSlots = 4;                  // requests the picture server works on at once
  std::size_t cacheBytes = 64u * 1024 * 1024;  // bound of the thumbnail cache
  std::size_t memoryBytes = 64u * 1024 * 1024; // bound of the picture bytes held in memory
  // How long a thumbnail stands for its picture once the picture's content has been checked:
  // within it the picture is not fetched again for its thumbnail, so a changed picture shows its
  // new thumbnail after this time at the latest (in the browser too).
  std::chrono::steady_clock::duration thumbnailTrust = std::chrono::seconds(60);
  // The largest picture the gallery takes from the picture server: a reply that goes on past it
  // is no picture (a server that never ends its reply) and is cut there.  picserverd sends a
  // picture of 2 GiB less a byte at most.
  std::uint64_t largestPicture = std::uint64_t{2} << 30;
  // Where the picture bytes that wait for a slow browser go (a folder that exists), and how many
  // of them at most, all together; none, or 0 bytes: they wait in the memory budget.
  std::filesystem::path spoolFolder;
  std::size_t spoolBytes = std::size_t{1024} * 1024 * 1024;
  // Proxies whose connections begin with a PROXY protocol header naming the visitor, who is then
  // the client in every bound for one address and in the log (http::Setup::trustedProxies).
  std::vector<picserver::options::Ipv4Network> trustedProxies;
  // The key of a private gallery (key_file.h); empty: the gallery answers every visitor.  The
  // access log shows it as "…", and the address the page offers to other devices carries it.
  std::string accessKey;
  // Whether a picture server given by its address is looked for among the picture servers
  // announced on the network, to name it by its announced name (server_naming.h).
  bool lookUpServerName = false;
};

// Where the access log goes: one line per answered request.
using LogSink = std::function<void(const std::string& line)>;

// The gallery's address and port cannot be listened on (taken, or not this machine's).
class BindError : public std::runtime_error {
public:
  BindError() : std::runtime_error("Could not bind socket. Address and port are already in use.") {}
};

class Gallery {
public:
  explicit Gallery(Options options, LogSink log = {});
  ~Gallery();
  Gallery(const Gallery&) = delete;
  Gallery& operator=(const Gallery&) = delete;

  // Binds the listening socket; returns its port.  Throws BindError when it cannot.
  std::uint16_t Bind();
  // Answers requests until Stop(); runs on the calling thread.  Call after Bind().
  void Serve();
  // Ends Serve() and waits until it has returned, the requests being answered with it; a later
  // Serve() returns at once.  Thread safe.
  void Stop();

  // The gallery's URLs for other machines (ReachableUrls), known once it is bound; the page offers
  // the first to other devices.
  const std::vector<std::string>& Reachable() const;

  // The thumbnail cache's held bytes and thumbnails (for tests and the benchmark).
  std::size_t CachedBytes() const;
  std::size_t CachedCount() const;
  // The same of the preview cache.
  std::size_t CachedPreviewBytes() const;
  std::size_t CachedPreviewCount() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace picgallery
