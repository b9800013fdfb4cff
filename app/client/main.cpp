// picclient: the command-line client of the picture service.
//
//   picclient list              the picture names, one per line, in UTF-8
//   picclient get NAME [-o F]   one picture into a file (or "-": standard output)
//   picclient mirror DIR        every listed picture into DIR
//   picclient raw LINE          one request line; the reply's bytes unchanged on standard output
//   picclient discover [--json] the picture servers announced on the network (DNS-SD)
#include "app/client/failures.h"
#include "app/client/file_names.h"
#include "app/client/listing.h"
#include "app/client/progress.h"
#include "app/client/server_lookup.h"
#include "app/options/command_line.h"
#include "app/options/messages.h"

#include "base/protocol.h"
#include "base/unique_fd.h"
#include "base/windows1250.h"
#include "client/names.h"
#include "client/reply.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef PICCLIENT_VERSION
// The build may define the version; without it, --version prints "picclient unknown".
#define PICCLIENT_VERSION "unknown"
#endif

namespace picclient {
namespace {

namespace fs = std::filesystem;
using picserver::client::Classify;
using picserver::client::LocalName;
using picserver::client::ParseTimeout;
using picserver::client::ReplyForm;
using picserver::client::ReplyKind;
using picserver::client::TextReplyFilter;
using picserver::client::WireFromLocal;

using picserver::options::Format;

constexpr const char* kUsage =
    // TRANSLATORS: the usage line.  Keep the program's name, its commands and its options (--...,
    // -o) as they are; translate the words in capitals, as the help text does.
    N_("usage: picclient [OPTIONS] list | get NAME [-o FILE|-] | mirror DIR | raw LINE | discover "
       "[--json]");

// TRANSLATORS: the help text (--help).  Keep the options, commands, paths and quoted replies
// ("Sobor neexistuje!!") as they are, the words in capitals as the usage line translates them, and
// the layout: two columns, lines of at most 100 characters.
constexpr const char* kHelp = N_(R"(
Talks to a picserver picture service (TCP, one request per connection).

Commands:
  list                  print the names of the pictures, one per line (UTF-8)
  get NAME [-o FILE]    save the picture NAME (UTF-8) as the file NAME in the current
                        folder, or as FILE; "-o -" writes it to standard output
  mirror DIR            save every listed picture into DIR (created if missing)
  raw LINE              send LINE as one request line and write the reply's bytes,
                        unchanged, to standard output
  discover [--json]     list the picture servers announced on the network (DNS-SD
                        service "_picserver._tcp", through Avahi), one per line:
                        NAME, HOST, ADDRESS and PORT separated by tabs; with --json
                        a JSON array of {"name", "host", "address", "port"}. It
                        waits --timeout seconds (default 3 for discover); when
                        none is found it says so on standard error (stdout stays
                        empty, or "[]" with --json) and ends with 0

Options:
  --host HOST           server address (default 127.0.0.1)
  --port PORT           server port, 1 to 65535 (default 5050)
  --server HOST:PORT    the server's address and port, as --host and --port
  --server NAME         the server announced on the network under NAME (as
                        "discover" lists it; a NAME holds no ":"), looked up
                        again before each connection; the lookup waits at most
                        --timeout seconds (default 3 for the lookup)
  --timeout SECONDS     longest wait for the connection, for the first byte of the
                        reply and between its bytes (default 10)
  --retries N           ask a failed request again, up to N more times (default 0),
                        when the connection was refused or reset, nothing came in
                        time, the reply stalled, or a list came without its final
                        CR LF; an empty reply to "get" or "mirror" is asked again
                        too, and is an empty picture only when every attempt gave
                        nothing. After a refusal, a reset or a cut reply it waits
                        0.1 s first (doubling each time, at most 1 s); after a
                        timeout it asks at once. A file starts over; standard output
                        ("-o -", "raw") is asked again only while nothing has been
                        written to it. "raw" shows any reply as it came
  -o, --output FILE     where "get" writes the picture
  -f, --force           overwrite existing files
  --json                "discover" prints JSON
  -h, --help            show this help and exit
  --version             show the version and exit
  --                    end of options (for a NAME or LINE that begins with "-")

Long options may be written --port=5051 or shortened while unambiguous (--ti).

Files are written under a temporary name and renamed once complete; an existing file
is never replaced without --force. A name that would leave the target folder (empty,
".", "..", or holding "/") is refused.

A reply that is exactly "Sobor neexistuje!!" CR LF is taken as "no such picture",
even if a picture should hold exactly those bytes ("raw" shows any reply as is).

Exit codes:
  0  success
  1  other failure (local file or network I/O, refusing to overwrite, unsafe name
     in the server's list)
  2  usage error (bad command line, NAME not usable as a file name)
  3  picture missing (the server answered "Sobor neexistuje!!")
  4  unknown command (the server answered "neznámý příkaz!!")
  5  connection refused (nothing listens on HOST:PORT), no server announced
     under the NAME of --server, or the Avahi daemon is not running
  6  no answer in time (no connection, no reply, or the reply stalled), or a reply
     cut short (a list without its final CR LF, or the connection reset: a server
     whose picture failed or changed while it was sent ends the connection so)
)");

// How long discover, and the lookup of a --server NAME, wait without --timeout.
constexpr std::chrono::milliseconds kDefaultLookupWait{3000};

// What the command line asked for, filled by parseArguments and then only read by the commands.
// The timeout is kept twice: server.timeout governs an exchange, while the optional one tells
// whether --timeout was given at all, since lookups have a default of their own
// (kDefaultLookupWait).
struct Options {
  ServerAddress server;
  std::optional<std::chrono::milliseconds> timeout; // as --timeout gave it
  std::optional<std::string> serverName;            // as --server NAME gave it
  bool json = false;
  bool force = false;
  std::optional<std::string> output;
  std::vector<std::string> operands; // the command and its arguments
};

using UsageError = picserver::options::CommandLineError;

// The ids that tie a row of kOptions to its case in parseArguments. A new option needs all three:
// an id, a row and a case.
enum : int {
  kHost,
  kPort,
  kServer,
  kTimeout,
  kRetries,
  kOutput,
  kForce,
  kJson,
  kHelpOption,
  kVersion
};

// Each row holds the long name, the id, whether a value follows, and a short letter if there is
// one. Rows that stop after the id describe plain switches.
const picserver::options::Option kOptions[] = {
    {"host", kHost, true},
    {"port", kPort, true},
    {"server", kServer, true},
    {"timeout", kTimeout, true},
    {"retries", kRetries, true},
    {"output", kOutput, true, 'o'},
    {"force", kForce, false, 'f'},
    {"json", kJson},
    {"help", kHelpOption, false, 'h'},
    {"version", kVersion},
};

// The value of --server: HOST:PORT into the address, anything else as an announced name.
void takeServer(Options& parsed, const std::string& value) {
  const auto server = picserver::options::ServerOrAnnouncedName("--server", value);
  if (!server.name.empty()) {
    parsed.serverName = server.name;
    return;
  }
  parsed.server.host = server.endpoint.host;
  parsed.server.port = server.endpoint.port;
  parsed.serverName.reset();
}

// Returns nothing when the program should end at once with exit code 0 (--help, --version).
std::optional<Options> parseArguments(int argc, char** argv) {
  namespace options = picserver::options;
  Options parsed;
  bool help = false;
  bool version = false;
  bool hostOrPort = false;
  bool server = false;
  parsed.operands = options::Read(argc, argv, kOptions, [&](int id, const std::string& value) {
    switch (id) {
    case kHost:
      parsed.server.host = value;
      hostOrPort = true;
      break;
    case kPort:
      parsed.server.port = options::Port("--port", value, options::PortZero::Refused);
      hostOrPort = true;
      break;
    case kServer:
      takeServer(parsed, value);
      server = true;
      break;
    case kTimeout:
      if (const auto timeout = ParseTimeout(value)) {
        parsed.server.timeout = *timeout;
        parsed.timeout = *timeout;
        break;
      }
      throw options::BadValue("--timeout", _("'%s' is not a number of seconds from 0.001 to 86400"),
                              value);
    case kRetries:
      parsed.server.retries = static_cast<int>(options::Number("--retries", value, 0, 1000));
      break;
    case kOutput:
      parsed.output = value;
      break;
    case kForce:
      parsed.force = true;
      break;
    case kJson:
      parsed.json = true;
      break;
    case kHelpOption:
      help = true;
      break;
    case kVersion:
      version = true;
      break;
    }
  });
  if (help) {
    options::PrintHelp(_(kUsage), _(kHelp));
    return std::nullopt;
  }
  if (version) {
    std::printf("picclient %s\n", PICCLIENT_VERSION);
    return std::nullopt;
  }
  if (server && hostOrPort) {
    throw UsageError(_("--server cannot be combined with --host or --port"));
  }
  if (parsed.serverName) {
    parsed.server.locate =
        NamedServer(*parsed.serverName, parsed.timeout.value_or(kDefaultLookupWait));
  }
  return parsed;
}

// The failure to write the file (or, without one, standard output) for the errno.
ClientError cannotWrite(const std::string* file, int error) {
  if (file == nullptr) {
    return ClientError(kExitIoError,
                       Format(_("cannot write standard output: %s"), std::strerror(error)));
  }
  return ClientError(kExitIoError,
                     Format(_("cannot write \"%s\": %s"), file->c_str(), std::strerror(error)));
}

// Writes every byte to fd, which is the file (or, without one, standard output).
void writeAll(int fd, std::string_view bytes, const std::string* file = nullptr) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      throw cannotWrite(file, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A file written under a temporary name in its target's folder and renamed to the target once
// complete: a failed transfer leaves nothing behind, and without `force` an existing file (or
// one that appeared meanwhile) is never replaced.
class PendingFile {
public:
  PendingFile(fs::path target, bool force)
      : target_(std::move(target)), targetName_(target_.string()), force_(force) {
    if (!force_ && exists()) {
      refuseExisting();
    }
    const fs::path folder = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
    temp_ = (folder / ".picclient-XXXXXX").string();
    fd_.reset(::mkstemp(temp_.data()));
    if (!fd_.valid()) {
      throw cannotWrite(&targetName_, errno);
    }
    // mkstemp makes the file private; give it the mode an ordinary new file would get.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd_.get(), 0666 & ~mask);
  }
  ~PendingFile() {
    fd_.reset();
    if (!committed_) {
      ::unlink(temp_.c_str());
    }
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  void Write(std::string_view bytes) { writeAll(fd_.get(), bytes, &targetName_); }

  // Throws away what was written, for a transfer that starts over.
  void Restart() {
    if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) {
      throw cannotWrite(&targetName_, errno);
    }
  }

  void Commit() {
    if (fd_.close() != 0) {
      throw cannotWrite(&targetName_, errno);
    }
    int rc = 0;
    if (force_) {
      rc = ::rename(temp_.c_str(), target_.c_str());
    } else {
      rc = ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE);
      if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without the no-replace rename: a hard link also refuses an existing name.
        rc = ::link(temp_.c_str(), target_.c_str());
        if (rc == 0) {
          ::unlink(temp_.c_str());
        }
      }
      if (rc != 0 && errno == EEXIST) {
        refuseExisting();
      }
    }
    if (rc != 0) {
      throw cannotWrite(&targetName_, errno);
    }
    committed_ = true;
  }

private:
  bool exists() const {
    std::error_code ec;
    return fs::symlink_status(target_, ec).type() != fs::file_type::not_found;
  }
  [[noreturn]] void refuseExisting() const {
    throw ClientError(kExitIoError, Format(_("\"%s\" already exists (--force overwrites it)"),
                                           targetName_.c_str()));
  }

  fs::path target_;
  std::string targetName_; // target_ as the messages name it
  bool force_;
  // A template until mkstemp fills it in, then the path of the temporary file.
  std::string temp_;
  picserver::UniqueFd fd_;
  bool committed_ = false;
};

void throwForTextReply(ReplyKind kind, const std::string& name) {
  if (kind == ReplyKind::PictureMissing) {
    // TRANSLATORS: the second "%s" is the server's reply, "Sobor neexistuje!!".
    throw ClientError(kExitMissing,
                      Format(_("no such picture: \"%s\" (the server answered \"%s\")"),
                             name.c_str(), std::string(picserver::kPictureMissing).c_str()));
  }
  if (kind == ReplyKind::UnknownCommand) {
    // TRANSLATORS: "%s" is the server's reply, "neznámý příkaz!!".
    throw ClientError(kExitUnknownCommand,
                      Format(_("the server does not know the command (it answered \"%s\")"),
                             LocalName(picserver::kUnknownCommand).c_str()));
  }
}

// Fetches one picture by its wire name into `target` ("-": standard output).  A failed attempt
// is asked again (with --retries) from the start: a file is emptied first; standard output,
// which cannot take bytes back, only while none has been written to it.
void fetchPicture(const Options& options, const std::string& wire, const std::string& local,
                  const std::string& target) {
  const std::string request = "PIC " + wire;
  Progress progress(local);
  if (target == "-") {
    bool written = false;
    TextReplyFilter filter([&](std::string_view bytes) {
      written = true;
      writeAll(STDOUT_FILENO, bytes);
      progress.Add(bytes.size());
    });
    Ask(options.server, request,
        {.take = std::ref(filter),
         .restart =
             [&] {
               if (written) {
                 return false;
               }
               filter.Restart();
               return true;
             },
         .form = ReplyForm::Picture});
    progress.Clear();
    throwForTextReply(filter.Finish(), local);
    return;
  }
  PendingFile file(target, options.force);
  TextReplyFilter filter([&](std::string_view bytes) {
    file.Write(bytes);
    progress.Add(bytes.size());
  });
  Ask(options.server, request,
      {.take = std::ref(filter),
       .restart =
           [&] {
             filter.Restart();
             file.Restart();
             progress.Restart();
             return true;
           },
       .form = ReplyForm::Picture});
  progress.Clear();
  throwForTextReply(filter.Finish(), local);
  file.Commit();
}

// The longest list picclient reads: 640 000 names of a hundred bytes, far beyond any folder's, so
// that a server that never ends its list cannot take all memory.
constexpr std::size_t kMaxListingBytes = 64u << 20;

std::vector<std::string> fetchListing(const Options& options) {
  std::string reply;
  Ask(options.server, "LST",
      {.take =
           [&](std::string_view bytes) {
             if (bytes.size() > kMaxListingBytes - reply.size()) {
               throw ClientError(kExitIoError,
                                 Format(_("the list from %s:%u is longer than picclient reads "
                                          "(%zu MiB)"),
                                        options.server.host.c_str(), options.server.port,
                                        kMaxListingBytes >> 20));
             }
             reply.append(bytes);
           },
       .restart =
           [&] {
             reply.clear();
             return true;
           },
       .form = ReplyForm::Listing});
  throwForTextReply(Classify(reply), "");
  return ListedNames(reply);
}

// The command and count - 1 arguments; `problem` tells what it takes, "%s" standing for the
// command ("'%s' takes one DIR"), in English (marked with N_).
void expectOperands(const Options& options, std::size_t count, const char* problem) {
  if (options.operands.size() != count) {
    throw UsageError(Format(_(problem), options.operands[0].c_str()));
  }
}

int commandList(const Options& options) {
  // TRANSLATORS: "%s" is the command: list, get, mirror, raw or discover.
  expectOperands(options, 1, N_("'%s' takes no arguments"));
  std::string out;
  for (const auto& wire : fetchListing(options)) {
    out += LocalName(wire);
    out += '\n';
  }
  writeAll(STDOUT_FILENO, out);
  return kExitOk;
}

int commandGet(const Options& options) {
  expectOperands(options, 2, N_("'%s' takes one NAME [-o FILE|-]"));
  const std::string& name = options.operands[1];
  if (name.find_first_of("\r\n") != std::string::npos) {
    throw UsageError(_("a picture name cannot hold a line break"));
  }
  std::string target;
  if (options.output) {
    target = *options.output;
  } else if (IsSafeFileName(name)) {
    target = name;
  } else {
    throw UsageError(
        Format(_("refusing to use \"%s\" as a file name in the current folder (give -o FILE)"),
               name.c_str()));
  }
  fetchPicture(options, WireFromLocal(name), name, target);
  return kExitOk;
}

int commandMirror(const Options& options) {
  expectOperands(options, 2, N_("'%s' takes one DIR"));
  const fs::path folder = options.operands[1];
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    throw ClientError(kExitIoError, Format(_("cannot create the folder \"%s\": %s"),
                                           folder.string().c_str(), ec.message().c_str()));
  }
  int status = kExitOk;
  for (const auto& wire : fetchListing(options)) {
    const std::string local = LocalName(wire);
    try {
      if (!IsSafeFileName(local)) {
        throw ClientError(
            kExitIoError,
            Format(_("refusing the listed name \"%s\": it would leave the folder"), local.c_str()));
      }
      if (!picserver::client::CanBeAsked(wire)) {
        // TRANSLATORS: a request line holds a name of at most 100 bytes, without "/", "\", ":"
        // or a line break.
        throw ClientError(kExitIoError,
                          Format(_("leaving out the listed name \"%s\": a request cannot carry it"),
                                 local.c_str()));
      }
      // The request carries the name exactly as listed, so that it finds its entry.
      fetchPicture(options, wire, local, (folder / local).string());
    } catch (const ClientError& e) {
      if (e.ExitCode() == kExitRefused) {
        throw; // the service is gone: nothing more can come
      }
      std::fprintf(stderr, "picclient: %s\n", e.what());
      if (status == kExitOk) {
        status = e.ExitCode();
      }
    }
  }
  return status;
}

int commandRaw(const Options& options) {
  expectOperands(options, 2, N_("'%s' takes one LINE"));
  std::string reply;
  Progress progress("");
  // Any reply as it came: written as it arrives, so asked again only while nothing has come.
  Ask(options.server, options.operands[1], {.take = [&](std::string_view bytes) {
        writeAll(STDOUT_FILENO, bytes);
        progress.Add(bytes.size());
        // Only a reply short enough to be a text reply is kept, to name it in the exit code.
        if (reply.size() <= 64) {
          reply.append(bytes);
        }
      }});
  progress.Clear();
  const ReplyKind kind = Classify(reply);
  return kind == ReplyKind::PictureMissing   ? kExitMissing
         : kind == ReplyKind::UnknownCommand ? kExitUnknownCommand
                                             : kExitOk;
}

// The text as a JSON string: quotes, backslashes and control characters escaped, and every byte
// that is not part of valid UTF-8 replaced by U+FFFD.
std::string jsonString(std::string_view text) {
  // The loop has no step of its own: each branch advances `i` by what it consumed, one byte or a
  // whole character.
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      char32_t cp = 0;
      const std::size_t length = picserver::utf8::DecodeAt(text, i, cp);
      if (length == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(byte));
      out += escaped;
    } else {
      out += static_cast<char>(byte);
    }
    ++i;
  }
  out += '"';
  return out;
}

int commandDiscover(const Options& options) {
  expectOperands(options, 1, N_("'%s' takes no arguments"));
  const std::vector<AnnouncedServer> servers =
      DiscoverServers(options.timeout.value_or(kDefaultLookupWait));
  std::string out;
  if (options.json) {
    out = "[";
    for (const AnnouncedServer& server : servers) {
      out += out.size() > 1 ? ",\n " : "\n ";
      out += "{\"name\": " + jsonString(server.name) + ", \"host\": " + jsonString(server.host) +
             ", \"address\": " + jsonString(server.address) +
             ", \"port\": " + std::to_string(server.port) + "}";
    }
    out += servers.empty() ? "]\n" : "\n]\n";
  } else {
    for (const AnnouncedServer& server : servers) {
      out += server.name + '\t' + server.host + '\t' + server.address + '\t' +
             std::to_string(server.port) + '\n';
    }
  }
  if (servers.empty()) {
    std::fprintf(stderr, "picclient: %s\n", _("no picture server was found on the network"));
  }
  writeAll(STDOUT_FILENO, out);
  return kExitOk;
}

int run(int argc, char** argv) {
  const auto options = parseArguments(argc, argv);
  if (!options) {
    return kExitOk;
  }
  if (options->operands.empty()) {
    throw UsageError(_("no command given"));
  }
  const std::string& command = options->operands[0];
  if (options->output && command != "get") {
    // TRANSLATORS: "get" and "discover" are picclient's commands.
    throw UsageError(_("-o is only for \"get\""));
  }
  if (options->json && command != "discover") {
    throw UsageError(_("--json is only for \"discover\""));
  }
  if (command == "list") {
    return commandList(*options);
  }
  if (command == "get") {
    return commandGet(*options);
  }
  if (command == "mirror") {
    return commandMirror(*options);
  }
  if (command == "raw") {
    return commandRaw(*options);
  }
  if (command == "discover") {
    return commandDiscover(*options);
  }
  throw UsageError(Format(_("unknown command '%s'"), command.c_str()));
}

} // namespace
} // namespace picclient

int main(int argc, char** argv) {
  picserver::options::SetUpMessages();
  try {
    return picclient::run(argc, argv);
  } catch (const picserver::options::CommandLineError& e) {
    return picserver::options::BadUse("picclient", _(picclient::kUsage), e.what());
  } catch (const picclient::ClientError& e) {
    std::fprintf(stderr, "picclient: %s\n", e.what());
    return e.ExitCode();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "picclient: %s\n", e.what());
    return picclient::kExitIoError;
  }
}
