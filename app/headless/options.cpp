/*
 * Turns the command line into a THeadlessOptions that main copies into the service's setup. The
 * reader calls one lambda per option, which picks the field by the option's id and stores the
 * checked value. Folder, queue limit and service name are checked against the running system or
 * the naming rules here, the rest by shared helpers. A refused value is thrown as an exception, so
 * no half-filled result is returned.
 */
#include "app/headless/options.h"

#include "app/options/command_line.h"
#include "app/options/messages.h"
#include "base/windows1250.h"

#include <cerrno>
#include <fstream>
#include <limits>
#include <sys/stat.h>

namespace picserver {
namespace {

// These ids tie a row of kOptions to its case in ParseHeadlessOptions; a new option needs all
// three.
enum : int {
  kImages,
  kPort,
  kBind,
  kAllow,
  kBacklog,
  kMemory,
  kName,
  kNoAnnounce,
  kHelp,
  kVersion
};

const options::Option kOptions[] = {
    {"images", kImages, true}, {"port", kPort, true},        {"bind", kBind, true},
    {"allow", kAllow, true},   {"backlog", kBacklog, true},  {"memory", kMemory, true},
    {"name", kName, true},     {"no-announce", kNoAnnounce}, {"help", kHelp},
    {"version", kVersion},
};

// The largest backlog listen() grants: net.core.somaxconn, or 4096 (the kernel's default) when
// it cannot be read.
int maxListenQueue() {
  constexpr int kFallback = 4096;
  std::ifstream in("/proc/sys/net/core/somaxconn");
  long long value = 0;
  // Read as long long so that a value past int is caught before the cast: 4294967296 gives the
  // fallback, not 0.
  if (!(in >> value) || value < 1 || value > std::numeric_limits<int>::max()) {
    return kFallback;
  }
  return static_cast<int>(value);
}

// A folder that exists is taken even when it cannot be read now: it may become readable.
std::string folder(std::string text) {
  // "pics//" becomes "pics", but a lone "/" stays, as the root would otherwise become an empty
  // path.
  while (text.size() > 1 && text.back() == '/') {
    text.pop_back();
  }
  struct stat st {};
  if (::stat(text.c_str(), &st) != 0) {
    // Other failures, such as EACCES, fall through with the type unchecked.
    if (errno == ENOENT || errno == ENOTDIR) {
      throw options::BadValue("--images", _("'%s' does not exist"), text);
    }
  } else if (!S_ISDIR(st.st_mode)) {
    throw options::BadValue("--images", _("'%s' is not a folder"), text);
  }
  return text;
}

// A DNS-SD instance name: 1 to 63 bytes of UTF-8 text without control characters (RFC 6763,
// 4.1.1).  The reader of the command line refuses an empty value already.
std::string serviceName(std::string text) {
  if (text.size() > kLongestServiceName) {
    throw options::BadValue(
        "--name", _("'%s' is too long for a service name (at most 63 bytes of UTF-8)"), text);
  }
  if (!utf8::IsValid(text)) {
    throw options::BadValue("--name", _("'%s' is not UTF-8 text"), text);
  }
  // Bytes of multi-byte characters are 0x80 or more and pass; without the cast a signed char would
  // make them negative, hence below 0x20.
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      throw options::BadValue("--name", _("'%s' holds a control character"), text);
    }
  }
  return text;
}

} // namespace

THeadlessOptions ParseHeadlessOptions(int argc, char** argv) {
  THeadlessOptions parsed;
  options::NoOperands(options::Read(argc, argv, kOptions, [&](int id, const std::string& value) {
    switch (id) {
    case kImages:
      parsed.imagesFolder = folder(value);
      break;
    case kPort:
      parsed.port = options::Port("--port", value, options::PortZero::KnownPortOnly);
      break;
    case kBind:
      parsed.bindAddress = options::Ipv4Address("--bind", value);
      break;
    case kAllow:
      // Networks add up over repeated options; while the list is empty, main sets no filter.
      parsed.allowed.push_back(options::ParseIpv4Network("--allow", value));
      break;
    case kBacklog:
      parsed.listenQueue = static_cast<int>(
          options::Number("--backlog", value, 1, maxListenQueue(), "net.core.somaxconn"));
      break;
    case kMemory:
      // MiB to bytes: 64 << 20 is 67108864. The cast binds first, so the shift is done in
      // std::size_t.
      parsed.pictureMemory = static_cast<std::size_t>(options::Number(
                                 "--memory", value, kLeastMemoryMiB, kMostMemoryMiB))
                             << 20;
      break;
    case kName:
      parsed.serviceName = serviceName(value);
      break;
    case kNoAnnounce:
      parsed.announce = false;
      break;
    case kHelp:
      parsed.help = true;
      break;
    case kVersion:
      parsed.version = true;
      break;
    }
  }));
  return parsed;
}

} // namespace picserver
