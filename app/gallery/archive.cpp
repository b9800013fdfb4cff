// The ZIP download of the pictures a filter leaves: a few written at once, one per address, the
// pictures read within the downloads' own share of the memory budget and written to the browser
// as they arrive; a picture that cannot be fetched is named in MISSING.txt inside the archive.
#include "app/gallery/handlers.h"

#include "app/gallery/catalogue.h"
#include "app/gallery/collation.h"
#include "app/gallery/picture_details.h"
#include "app/gallery/web_text.h"
#include "app/gallery/zip_stream.h"
#include "client/names.h"
#include "client/reply.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <stdexcept>

namespace picgallery {
namespace {

namespace bhttp = boost::beast::http;
using picserver::client::ReplyKind;

// Whose share of the budget the pictures of downloads are held in.
const std::string kArchivesOwner = MemoryBudget::kArchives;

// Begins an entry of a ZIP; false for a name the archive refuses (before anything is written).
bool beginEntry(ZipStream& zip, std::string_view name, std::optional<std::uint64_t> size,
                std::time_t modified) {
  try {
    zip.Begin(name, size, modified);
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

// "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DD" as this machine's clock shows that time (the zone an EXIF
// date is in is not known); nothing for any other text.
std::optional<std::time_t> timeOf(const std::string& taken) {
  std::tm parts{};
  int read = 0;
  if (std::sscanf(taken.c_str(), "%4d-%2d-%2d%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                  &read) != 3 ||
      read != 10) {
    return std::nullopt;
  }
  if (taken.size() > 10 && std::sscanf(taken.c_str() + 10, " %2d:%2d:%2d", &parts.tm_hour,
                                       &parts.tm_min, &parts.tm_sec) != 3) {
    return std::nullopt;
  }
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  parts.tm_isdst = -1;
  const std::time_t time = std::mktime(&parts);
  return time == static_cast<std::time_t>(-1) ? std::nullopt : std::optional(time);
}

} // namespace

boost::asio::awaitable<std::time_t>
Handlers::takenTime(const ListedName& name, const std::string& firstBytes, std::time_t otherwise) {
  std::optional<std::string> taken = dates_.Taken(name.wire);
  if (!taken) {
    // Its EXIF read on the thread pool (a download holds one job of it at a time).
    auto first = std::make_shared<const std::string>(
        firstBytes.substr(0, std::min(firstBytes.size(), kDetailsPrefix)));
    taken = co_await boost::asio::co_spawn(
        cpu_,
        [](std::shared_ptr<const std::string> bytes) -> boost::asio::awaitable<std::string> {
          co_return TakenOf(*bytes);
        }(std::move(first)),
        boost::asio::use_awaitable);
    if (taken->empty()) {
      taken = DateFromName(name.shown);
    }
  }
  co_return timeOf(*taken).value_or(otherwise);
}

boost::asio::awaitable<std::vector<std::size_t>>
Handlers::matching(std::shared_ptr<const Listing> list, std::string filter) {
  // Away from the event loops: a large folder's names take a while to match.
  co_return co_await boost::asio::co_spawn(
      cpu_,
      [](std::shared_ptr<const Listing> names,
         std::string text) -> boost::asio::awaitable<std::vector<std::size_t>> {
        std::vector<std::size_t> found;
        for (std::size_t i = 0; i < names->names.size(); ++i) {
          if (MatchesFilter(names->names[i].shown, text)) {
            found.push_back(i);
          }
        }
        co_return found;
      }(std::move(list), std::move(filter)),
      boost::asio::use_awaitable);
}

Handlers::Task Handlers::Archive(Responder& r, std::string filter, std::string token) {
  // What the page that asked is told by the cookie the answer sets: that the download has begun,
  // or that the gallery is busy (a token of the page's own, of letters and digits only).
  const bool tokenTaken =
      !token.empty() && token.size() <= 32 && std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      });
  const auto tell = [&](std::string_view state) {
    if (tokenTaken) {
      r.head().set(bhttp::field::set_cookie, "picgallery-zip=" + std::string(state) + "-" + token +
                                                 "; Path=/; Max-Age=60; SameSite=Strict");
    }
  };
  // One download of an address at a time, a bounded number waiting, a few written at once.
  const std::string& address = r.remoteAddress();
  if (!archives_.Take(address, 1)) {
    tell("busy");
    r.head().set(bhttp::field::retry_after, "30");
    const std::string text = texts(r).Text("error_zip_each");
    co_await Error(r, 503, text);
    co_return;
  }
  struct Counted {
    http::KeyedBound<std::string>& archives;
    const std::string& address;
    ~Counted() { archives.Give(address, 1); }
  } counted{archives_, address};
  const auto list = co_await listing(r);
  if (!list) {
    co_return;
  }
  const std::vector<std::size_t> matched = co_await matching(list, filter);
  if (matched.empty()) {
    tell("none");
    // (The text made before the co_await: GCC 12 destroys a temporary of a conditional
    // expression in a co_await's operand twice.)
    std::string nothing = texts(r).Text("none_listed");
    if (!list->names.empty()) {
      nothing = texts(r).Text("error_zip_no_match", {{"filter", filter}});
    }
    co_await Error(r, 404, nothing);
    co_return;
  }
  const bool turn = co_await archiveTurns_.Take(kArchiveWait);
  if (!turn) {
    tell("busy");
    r.head().set(bhttp::field::retry_after, "30");
    const std::string text = texts(r).Text("error_zips_busy");
    co_await Error(r, 503, text);
    co_return;
  }
  struct Turn {
    SlotGate& turns;
    ~Turn() { turns.Give(); }
  } ourTurn{archiveTurns_};
  r.head().set(bhttp::field::content_type, "application/zip");
  r.head().set(bhttp::field::content_disposition,
               ContentDisposition("attachment", ArchiveName(filter)));
  tell("begun");
  r.head().set(bhttp::field::cache_control, "no-store");
  const bool begun = co_await r.BeginStream();
  if (!begun || r.headOnly()) {
    co_return;
  }
  ZipStream zip;
  const std::time_t now = std::time(nullptr);
  // Adds bytes to the entry begun and sends them on a piece at a time, so that no more than a
  // piece is ever held outside the budget (which holds `bytes` until they are sent); false when
  // the browser is gone.
  const auto add = [&](std::string_view bytes) -> boost::asio::awaitable<bool> {
    for (std::size_t at = 0; at == 0 || at < bytes.size(); at += kReadPiece) {
      zip.Write(bytes.substr(std::min(at, bytes.size()), kReadPiece));
      const std::string written = zip.Take();
      if (!written.empty()) {
        const bool sent = co_await r.Write(written);
        if (!sent) {
          co_return false;
        }
      }
    }
    co_return true;
  };
  std::string missing; // names left out, one to a line, with the reason
  std::vector<std::string> names;
  for (const std::size_t index : matched) {
    const ListedName& name = list->names[index];
    names.push_back(name.shown);
    if (!picserver::client::CanBeAsked(name.wire)) {
      missing += name.shown + ": the picture protocol cannot carry this name\r\n";
      continue;
    }
    // The downloads' share of the budget, not the address's: viewing pictures keeps its memory.
    Asked<FetchedPicture> asked = co_await Catch(FetchedPicture::Fetch(
        source_, budget_, kArchivesOwner, name.wire, kArchiveWholePicture, Patience::Deadline));
    if (asked.failure) {
      missing += name.shown + ": " + asked.failure->what() + "\r\n";
      continue;
    }
    FetchedPicture& picture = *asked.value;
    const std::string& bytes = picture.bytes;
    if (picture.outcome == Collected::Whole) {
      const ReplyKind kind = picserver::client::Classify(bytes);
      if (kind != ReplyKind::Data) {
        missing += name.shown + (kind == ReplyKind::PictureMissing
                                     ? ": the picture server has no such picture\r\n"
                                     : ": the picture server did not take the request\r\n");
        continue;
      }
      // (No co_await inside a condition: GCC 12 miscompiles some of them.)
      const std::time_t taken = co_await takenTime(name, bytes, now);
      if (!beginEntry(zip, name.shown, bytes.size(), taken)) {
        missing += name.shown + ": the name cannot be written in a ZIP\r\n";
        continue;
      }
      const bool sent = co_await add(bytes);
      if (!sent) {
        co_return;
      }
      continue;
    }
    // A larger picture goes into the archive as it arrives, a piece of the budget at a time; one
    // that fails midway cannot be taken back out, so the whole download ends unfinished.
    const std::time_t taken = co_await takenTime(name, bytes, now);
    if (!beginEntry(zip, name.shown, std::nullopt, taken)) {
      missing += name.shown + ": the name cannot be written in a ZIP\r\n";
      continue;
    }
    const std::function<boost::asio::awaitable<bool>(std::string_view)> pass = add;
    const bool relayed = co_await picture.Relay(r, pass);
    if (!relayed) {
      co_return;
    }
  }
  if (!missing.empty()) {
    std::string listName = "MISSING.txt";
    for (int n = 2; std::find(names.begin(), names.end(), listName) != names.end(); ++n) {
      listName = "MISSING-" + std::to_string(n) + ".txt";
    }
    const std::string text = "These pictures are not in this archive:\r\n\r\n" + missing;
    zip.Begin(listName, text.size(), now);
    const bool sent = co_await add(text);
    if (!sent) {
      co_return;
    }
  }
  zip.Finish();
  const std::string end = zip.Take();
  const bool sent = co_await r.Write(end);
  if (sent) {
    co_await r.EndStream();
  }
}

} // namespace picgallery
