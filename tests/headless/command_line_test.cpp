// The rules that picserverd, picclient and picgallery share for ports, addresses and networks,
// through the real programs: the same bad value is refused by every option that takes it, with exit
// code 2, one line "PROGRAM: PROBLEM" naming the option, and the program's usage line.  Nothing
// here listens or connects: every command line is refused before that.
#include "child.h"
#include "test_support.h"

#include <functional>
#include <gtest/gtest.h>
#include <sstream>

namespace picserver {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::TempDir;

enum class Kind { Port, Address, Host, Network };

// One option of one program that takes a port, a listening address, a server's host or an IPv4
// network.
struct Use {
  const char* program;
  std::filesystem::path path;
  const char* option;
  Kind kind;
  std::function<std::vector<std::string>(const std::string&)> args; // the command line for a value
  bool zeroIsAnyFreePort = false;
};

std::vector<Use> uses() {
  std::vector<Use> all = {
      {"picserverd", PICSERVERD_PATH, "--port", Kind::Port,
       [](const std::string& v) {
         return std::vector<std::string>{"--port", v};
       }},
      {"picserverd", PICSERVERD_PATH, "--bind", Kind::Address,
       [](const std::string& v) {
         return std::vector<std::string>{"--bind", v};
       }},
      {"picserverd", PICSERVERD_PATH, "--allow", Kind::Network,
       [](const std::string& v) {
         return std::vector<std::string>{"--allow", v};
       }},
      {"picclient", PICCLIENT_PATH, "--port", Kind::Port,
       [](const std::string& v) {
         return std::vector<std::string>{"--port", v, "list"};
       }},
      {"picclient", PICCLIENT_PATH, "--host", Kind::Host,
       [](const std::string& v) {
         return std::vector<std::string>{"--host", v, "list"};
       }},
  };
#ifdef PICGALLERY_PATH
  const auto gallery = [](const char* option, const std::string& before, const std::string& after) {
    return [=](const std::string& v) {
      return std::vector<std::string>{option, before + v + after};
    };
  };
  all.push_back({"picgallery", PICGALLERY_PATH, "--server", Kind::Port,
                 gallery("--server", "127.0.0.1:", "")});
  all.push_back(
      {"picgallery", PICGALLERY_PATH, "--server", Kind::Host, gallery("--server", "", ":5051")});
  all.push_back({"picgallery", PICGALLERY_PATH, "--listen", Kind::Port,
                 gallery("--listen", "127.0.0.1:", ""), true});
  all.push_back(
      {"picgallery", PICGALLERY_PATH, "--listen", Kind::Address, gallery("--listen", "", ":0")});
  all.push_back({"picgallery", PICGALLERY_PATH, "--trusted-proxy", Kind::Network,
                 gallery("--trusted-proxy", "", "")});
#endif
  return all;
}

TEST(CommandLineRules, TheSameBadPortOrAddressIsRefusedByEveryProgramWithCode2) {
  const struct {
    Kind kind;
    std::string value;
    std::string says = {}; // in every program's problem line
  } cases[] = {
      {Kind::Port, ""},
      {Kind::Port, "http"},
      {Kind::Port, "-1"},
      {Kind::Port, "+80"},
      {Kind::Port, " 80"},
      {Kind::Port, "80x"},
      {Kind::Port, "65536", " to 65535)"},
      {Kind::Port, "99999999999999999999", " to 65535)"},
      {Kind::Port, "0"}, // taken only where a listener may take any free port
      {Kind::Address, ""},
      {Kind::Address, "localhost", "is a host name; give one IPv4 address such as 127.0.0.1"},
      {Kind::Address, "127.0.0"},
      {Kind::Address, "256.0.0.1", "is not an IPv4 address"},
      {Kind::Address, "1.2.3.4.5"},
      {Kind::Address, "::1", "is not an IPv4 address"},
      {Kind::Host, ""},
      {Kind::Network, ""},
      {Kind::Network, "localhost", "names a host; give an IPv4 address or network"},
      {Kind::Network, "10.0.0.1/8", "has bits set past /8 (the network is 10.0.0.0/8)"},
      {Kind::Network, "10.0.0.0/33", "is out of range (0 to 32)"},
      {Kind::Network, "10.0.0.0/", "is not ADDR or ADDR/BITS"},
      {Kind::Network, "::1", "is not ADDR or ADDR/BITS"},
  };
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    for (const Use& use : uses()) {
      if (use.kind != c.kind || (use.zeroIsAnyFreePort && c.value == "0")) {
        continue;
      }
      const std::vector<std::string> args = use.args(c.value);
      SCOPED_TRACE(std::string(use.program) + " " + ::testing::PrintToString(args));
      Child child(use.path, dir.path() / std::to_string(n++), args);
      EXPECT_EQ(child.wait(10s), 2);
      EXPECT_EQ(child.out(), "");
      std::istringstream err(child.err());
      std::string problem, usage, rest;
      std::getline(err, problem);
      std::getline(err, usage);
      EXPECT_TRUE(problem.starts_with(std::string(use.program) + ": ")) << problem;
      EXPECT_NE(problem.find(use.option), std::string::npos) << problem;
      EXPECT_NE(problem.find(c.value), std::string::npos) << problem;
      EXPECT_NE(problem.find(c.says), std::string::npos) << problem;
      EXPECT_TRUE(usage.starts_with("usage: " + std::string(use.program) + " [")) << usage;
      EXPECT_FALSE(std::getline(err, rest)) << rest;
    }
  }
}

} // namespace
} // namespace picserver
