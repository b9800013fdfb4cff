// picserverd, picclient and picgallery in Czech and in English: the real programs of the build tree
// (which find their catalogues in the folder "locale" beside them) under LANG=cs_CZ.UTF-8 and
// LANG=C, against the real service on loopback ports.  The same exit codes in both languages, the
// messages and --help in the language asked for, and what machines read (listings, the protocol's
// replies, the service's failure texts) the same in both.
#include "child.h"
#include "czech_locale.h"
#include "test_support.h"

#include "base/protocol.h"
#include "base/socket.h"

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <set>
#include <sstream>

namespace picserver::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCzech = "cs_CZ.UTF-8";
constexpr const char* kEnglish = "C";

struct Output {
  int exitCode = -1;
  std::string out;
  std::string err;
};

class L10nTest : public ::testing::Test {
protected:
  void SetUp() override {
    const CzechLocale& czech = CzechLocale::Get();
    if (!czech.available()) {
      GTEST_SKIP() << "no cs_CZ.UTF-8 locale: " << czech.problem();
    }
  }

  // The environment of a program that is to speak `lang`: LANG alone names it (every variable
  // that would outrank LANG emptied), and LOCPATH where the Czech locale was made for the test.
  static std::vector<std::string> environment(const std::string& lang) {
    std::vector<std::string> env = {
        "LANG=" + lang, "LC_ALL=", "LC_MESSAGES=", "LC_CTYPE=", "LC_NUMERIC=", "LANGUAGE="};
    const std::vector<std::string> locale = CzechLocale::Get().environment();
    env.insert(env.end(), locale.begin(), locale.end());
    return env;
  }

  Output run(const std::string& program, const std::vector<std::string>& args,
             const std::string& lang) {
    Child child(program, dir.path() / ("run" + std::to_string(runs_++)), args, dir.path(),
                environment(lang));
    Output result;
    result.exitCode = child.wait(60s);
    result.out = child.out();
    result.err = child.err();
    return result;
  }

  TempDir dir;

private:
  int runs_ = 0;
};

// Options named in a text: "-" or "--" and a letter, after a space, punctuation or a quote (never
// inside a word: "chybí-li" names none).
std::set<std::string> optionsIn(std::string text) {
  for (const std::string quote : {"„", "“"}) {
    for (std::size_t at; (at = text.find(quote)) != std::string::npos;) {
      text.replace(at, quote.size(), "\"");
    }
  }
  const auto word = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  std::set<std::string> found;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '-' || (i > 0 && word(text[i - 1]))) {
      continue;
    }
    const std::size_t name = text[i + 1] == '-' ? i + 2 : i + 1;
    if (name >= text.size() || std::isalpha(static_cast<unsigned char>(text[name])) == 0) {
      continue;
    }
    std::size_t end = name;
    while (end < text.size() && word(text[end]) && static_cast<unsigned char>(text[end]) < 0x80) {
      ++end;
    }
    found.insert(text.substr(i, end - i));
    i = end;
  }
  return found;
}

std::string firstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

TEST_F(L10nTest, MessagesAreCzechUnderACzechLangAndEnglishUnderC) {
  TempDir images;
  ServedFolder served(images.path());
  const std::string port = std::to_string(served.port());
  // A port that refuses connections: bound, not listening.
  picserver::Socket refusing = picserver::Socket::createTCP();
  std::string ip;
  std::uint16_t refusingPort = 0;
  ASSERT_EQ(refusing.bindIPv4("127.0.0.1", 0), 0);
  ASSERT_EQ(refusing.localAddress(ip, refusingPort), 0);
  const std::string refused = "127.0.0.1:" + std::to_string(refusingPort);
  const struct {
    const char* what;
    std::string program;
    std::vector<std::string> args;
    int exitCode;
    std::string english; // standard error, exactly
    std::string czech;
  } cases[] = {
      // "--timeout 0.5": numbers are read the same way in both languages.
      {"a picture the server does not have",
       PICCLIENT_PATH,
       {"--port", port, "--timeout", "0.5", "get", "missing.jpg"},
       3,
       "picclient: no such picture: \"missing.jpg\" (the server answered \"Sobor neexistuje!!\")\n",
       "picclient: obrázek neexistuje: „missing.jpg“ (server odpověděl „Sobor neexistuje!!“)\n"},
      // A failure of the protocol client, shown by picclient.
      {"a port nothing listens on",
       PICCLIENT_PATH,
       {"--port", std::to_string(refusingPort), "list"},
       5,
       "picclient: connection refused by " + refused + " (is the service switched on?)\n",
       "picclient: " + refused + " odmítl spojení (je služba zapnutá?)\n"},
      {"a file that is there already",
       PICCLIENT_PATH,
       {"--port", port, "get", "here.jpg", "-o", "."},
       1,
       "picclient: \".\" already exists (--force overwrites it)\n",
       "picclient: „.“ už existuje (--force ho přepíše)\n"},
      {"a port out of range",
       PICSERVERD_PATH,
       {"--port", "70000"},
       2,
       "picserverd: --port: '70000' is out of range (1 to 65535)\n"
       "usage: picserverd [--images DIR] [--port PORT] [--bind ADDRESS] [--allow ADDR[/BITS]]... "
       "[--backlog N] [--memory MIB] [--name TEXT] [--no-announce] [--help] [--version]\n",
       "picserverd: --port: „70000“ je mimo rozsah (1 až 65535)\n"
       "použití: picserverd [--images SLOŽKA] [--port PORT] [--bind ADRESA] "
       "[--allow ADRESA[/BITY]]... [--backlog N] [--memory MIB] [--name TEXT] [--no-announce] "
       "[--help] [--version]\n"},
      {"a folder that does not exist",
       PICSERVERD_PATH,
       {"--images", "nowhere", "--port", "1"},
       2,
       "picserverd: --images: 'nowhere' does not exist\n",
       "picserverd: --images: „nowhere“ neexistuje\n"},
      {"an unknown option",
       PICCLIENT_PATH,
       {"--colour", "list"},
       2,
       "picclient: unknown option '--colour'\n",
       "picclient: neznámá volba „--colour“\n"},
#ifdef PICGALLERY_PATH
      {"a listening address without a port",
       PICGALLERY_PATH,
       {"--listen", "127.0.0.1"},
       2,
       "picgallery: --listen: '127.0.0.1' is not ADDR:PORT\n",
       "picgallery: --listen: „127.0.0.1“ nemá tvar ADRESA:PORT\n"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Output english = run(c.program, c.args, kEnglish);
    const Output czech = run(c.program, c.args, kCzech);
    EXPECT_EQ(english.exitCode, c.exitCode);
    EXPECT_EQ(czech.exitCode, c.exitCode);
    // A bad command line's message is its first line, then the usage line.
    if (c.exitCode == 2 && c.english.find("\nusage: ") == std::string::npos) {
      EXPECT_EQ(firstLine(english.err) + "\n", c.english) << english.err;
      EXPECT_EQ(firstLine(czech.err) + "\n", c.czech) << czech.err;
    } else {
      EXPECT_EQ(english.err, c.english);
      EXPECT_EQ(czech.err, c.czech);
    }
    EXPECT_EQ(english.out, "");
    EXPECT_EQ(czech.out, "");
  }
}

TEST_F(L10nTest, HelpIsCzechWithTheSameOptionsAsTheEnglish) {
  std::vector<std::pair<std::string, std::string>> programs = {{"picserverd", PICSERVERD_PATH},
                                                               {"picclient", PICCLIENT_PATH}};
#ifdef PICGALLERY_PATH
  programs.emplace_back("picgallery", PICGALLERY_PATH);
#endif
  for (const auto& [name, path] : programs) {
    SCOPED_TRACE(name);
    const Output english = run(path, {"--help"}, kEnglish);
    const Output czech = run(path, {"--help"}, kCzech);
    EXPECT_EQ(english.exitCode, 0);
    EXPECT_EQ(czech.exitCode, 0);
    EXPECT_TRUE(english.out.starts_with("usage: " + name + " [")) << english.out;
    EXPECT_TRUE(czech.out.starts_with("použití: " + name + " [")) << czech.out;
    EXPECT_NE(czech.out.find("vypíše"), std::string::npos) << czech.out;
    EXPECT_EQ(optionsIn(czech.out), optionsIn(english.out));
    EXPECT_EQ(english.err, "");
    EXPECT_EQ(czech.err, "");
  }
}

// What programs and people downstream read stays as it is in every language: a listing, the
// protocol's replies byte for byte, the text of the unknown command's reply inside a message.
TEST_F(L10nTest, ListingsAndRepliesAreTheSameInBothLanguages) {
  TempDir images;
  const std::string czechName = "\xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88.jpg";
  images.write("a.jpg", "a");
  images.write(czechName, "b");
  ServedFolder served(images.path());
  const std::string port = std::to_string(served.port());

  for (const char* lang : {kEnglish, kCzech}) {
    SCOPED_TRACE(lang);
    const Output list = run(PICCLIENT_PATH, {"--port", port, "list"}, lang);
    EXPECT_EQ(list.exitCode, 0);
    std::istringstream lines(list.out);
    std::set<std::string> names;
    for (std::string line; std::getline(lines, line);) {
      names.insert(line);
    }
    EXPECT_EQ(names, (std::set<std::string>{"a.jpg", czechName})) << list.out;
    EXPECT_EQ(list.err, "");

    const Output raw = run(PICCLIENT_PATH, {"--port", port, "raw", "HELLO"}, lang);
    EXPECT_EQ(raw.exitCode, 4);
    EXPECT_EQ(raw.out, std::string(kUnknownCommand) + "\r\n"); // Windows-1250 bytes
  }
}

// picserverd's own lines are Czech (with Czech plurals), the service's failure texts are not.
TEST_F(L10nTest, PicserverdSpeaksCzechAroundTheServicesOwnTexts) {
  TempDir images;
  images.write("a.jpg", "a");
  const std::uint16_t port = freePort();
  Child server(PICSERVERD_PATH, dir.path() / "server",
               {"--images", images.path().string(), "--port", std::to_string(port), "--bind",
                "127.0.0.1", "--allow", "127.0.0.1", "--no-announce"},
               dir.path(), environment(kCzech));
  ASSERT_TRUE(eventually([&] { return !listeningAddresses(port).empty(); }, 30s)) << server.err();

  // A client that goes without a request: the service's own text.
  { Client quiet(port); }
  const std::string closed = "Connection Closed Gracefully.\n";
  ASSERT_TRUE(eventually([&] { return server.err() == closed; }, 30s)) << server.err();

  // Connections from an address not allowed: the first told at once, the rest at the end.
  const auto refused = [&] {
    Client client;
    ASSERT_TRUE(client.bindSource("127.0.0.2"));
    if (client.connect(port)) {
      client.sendAll("LST\r\n");
      EXPECT_EQ(client.readToEnding().bytes, "");
    }
  };
  refused();
  const std::string first =
      closed + "picserverd: zavřeno 1 spojení z nepovolené adresy (127.0.0.2)\n";
  ASSERT_TRUE(eventually([&] { return server.err() == first; }, 30s)) << server.err();
  refused();
  refused();
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(30s), 0);
  EXPECT_EQ(server.err(),
            first + "picserverd: zavřena 2 spojení z nepovolených adres (poslední z 127.0.0.2)\n");
}

} // namespace
} // namespace picserver::test
