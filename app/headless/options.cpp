#include "app/headless/options.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <getopt.h>
#include <limits>
#include <string_view>
#include <sys/stat.h>

namespace picserver {
namespace {

// Values above any short option character, so that optopt tells a long option from a short one.
enum : int { kImages = 0x100, kPort, kBind, kBacklog, kHelp, kVersion };

const option kLongOptions[] = {{"images", required_argument, nullptr, kImages},
                               {"port", required_argument, nullptr, kPort},
                               {"bind", required_argument, nullptr, kBind},
                               {"backlog", required_argument, nullptr, kBacklog},
                               {"help", no_argument, nullptr, kHelp},
                               {"version", no_argument, nullptr, kVersion},
                               {nullptr, 0, nullptr, 0}};

const char* longName(int value) {
  for (const option& o : kLongOptions) {
    if (o.val == value) {
      return o.name;
    }
  }
  return "";
}

// Writes "picserverd: <problem>" and LF to standard error; always false, for the caller to return.
__attribute__((format(printf, 1, 2))) bool problem(const char* format, ...) {
  std::fputs("picserverd: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  return false;
}

bool parsePort(const std::string& text, std::uint16_t& port) {
  unsigned long value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front())) || stop != end ||
      (error != std::errc() && error != std::errc::result_out_of_range)) {
    return problem("--port: '%s' is not a port number", text.c_str());
  }
  if (error == std::errc::result_out_of_range || value > 65535) {
    return problem("--port: '%s' is out of range (1 to 65535)", text.c_str());
  }
  if (value == 0) {
    return problem("--port: 0 is refused: the service needs a known port");
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

// The largest backlog listen() grants: net.core.somaxconn, or 4096 (the kernel's default) when
// it cannot be read.
int maxListenQueue() {
  constexpr int kFallback = 4096;
  std::ifstream in("/proc/sys/net/core/somaxconn");
  long long value = 0;
  if (!(in >> value) || value < 1 || value > std::numeric_limits<int>::max()) {
    return kFallback;
  }
  return static_cast<int>(value);
}

bool parseBacklog(const std::string& text, int& backlog) {
  const int maximum = maxListenQueue();
  long long value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  const std::size_t firstDigit = text.starts_with('-') ? 1 : 0;
  if (text.size() == firstDigit || !std::isdigit(static_cast<unsigned char>(text[firstDigit])) ||
      stop != end || (error != std::errc() && error != std::errc::result_out_of_range)) {
    return problem("--backlog: '%s' is not a number", text.c_str());
  }
  if (error == std::errc::result_out_of_range || value < 1 || value > maximum) {
    return problem("--backlog: '%s' is out of range (1 to %d, net.core.somaxconn)", text.c_str(),
                   maximum);
  }
  backlog = static_cast<int>(value);
  return true;
}

bool parseAddress(const std::string& text, std::string& address) {
  in_addr parsed{};
  if (inet_pton(AF_INET, text.c_str(), &parsed) == 1) {
    address = text;
    return true;
  }
  const bool hasLetter = text.find_first_of("abcdefghijklmnopqrstuvwxyz"
                                            "ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos;
  if (hasLetter && text.find(':') == std::string::npos) {
    return problem("--bind: '%s' is a host name; give one IPv4 address such as 127.0.0.1",
                   text.c_str());
  }
  return problem("--bind: '%s' is not an IPv4 address", text.c_str());
}

// A folder that exists is taken even when it cannot be read now: it may become readable.
bool parseFolder(std::string text, std::string& folder) {
  while (text.size() > 1 && text.back() == '/') {
    text.pop_back();
  }
  struct stat st {};
  if (::stat(text.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return problem("--images: '%s' does not exist", text.c_str());
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return problem("--images: '%s' is not a folder", text.c_str());
  }
  folder = std::move(text);
  return true;
}

} // namespace

std::optional<THeadlessOptions> ParseHeadlessOptions(int argc, char** argv) {
  THeadlessOptions options;
  opterr = 0; // the problems are told below, one line each
  optind = 1;
  bool ok = true;
  int c = 0;
  while (ok && (c = getopt_long(argc, argv, ":", kLongOptions, nullptr)) != -1) {
    const std::string value = optarg != nullptr ? optarg : "";
    if ((c == kImages || c == kPort || c == kBind || c == kBacklog) && value.empty()) {
      ok = problem("option '--%s' needs a value", longName(c));
      break;
    }
    switch (c) {
    case kImages:
      ok = parseFolder(value, options.imagesFolder);
      break;
    case kPort:
      ok = parsePort(value, options.port);
      break;
    case kBind:
      ok = parseAddress(value, options.bindAddress);
      break;
    case kBacklog:
      ok = parseBacklog(value, options.listenQueue);
      break;
    case kHelp:
      options.help = true;
      break;
    case kVersion:
      options.version = true;
      break;
    case ':':
      ok = problem("option '--%s' needs a value", longName(optopt));
      break;
    default:
      if (optopt >= kImages) {
        ok = problem("option '--%s' takes no value", longName(optopt));
      } else if (optopt != 0) {
        ok = problem("unknown option '-%c'", optopt);
      } else {
        ok = problem("unknown option '%s'", argv[optind - 1]);
      }
      break;
    }
  }
  if (ok && optind < argc) {
    ok = problem("unexpected argument '%s'", argv[optind]);
  }
  if (!ok) {
    return std::nullopt;
  }
  return options;
}

} // namespace picserver
