#include "gateway/external/grpc/availability.hpp"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/logging/log-capture.hpp"

namespace qf::gateway::external::grpc {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// An outage is told once when it begins and once when it ends, however
// many calls fail in it; one that begins within a minute of the last told
// is only counted, its end untold too; after a quiet minute the next is
// told again.
TEST(Availability, AnOutageIsToldOnceAtEachEndAndFlappingIsQuiet) {
  logging::testing::LogCapture log;
  Availability a;
  const Availability::Clock::time_point t0{};
  struct Step {
    enum { Call, Channel, Up } what;
    Availability::Clock::duration at;
    std::vector<std::string> entries;  // what this step writes
  };
  const std::string warn = "warning GRPC: central API unavailable: ";
  const Step steps[] = {
      {Step::Up, 0s, {}},  // up while up: nothing
      {Step::Call, 0s, {warn + "rpc error: code = Unavailable desc = refused; calls fail until it is back"}},
      {Step::Call, 1s, {}},
      {Step::Channel, 2s, {}},
      {Step::Call, 3s, {}},
      {Step::Up, 4s, {"info GRPC: central API available again; 3 call(s) failed meanwhile"}},
      {Step::Up, 5s, {}},
      // Back down 20 s after the last told outage began: counted only.
      {Step::Call, 20s, {}},
      {Step::Up, 21s, {}},
      // The channel's state alone begins one too, once a minute has passed.
      {Step::Channel, 61s, {warn + "channel TRANSIENT_FAILURE; calls fail until it is back"}},
      {Step::Up, 62s, {"info GRPC: central API available again; 0 call(s) failed meanwhile"}},
  };
  std::size_t seen = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "at " << std::chrono::duration_cast<std::chrono::seconds>(s.at).count() << " s");
    switch (s.what) {
      case Step::Call: a.Unavailable("rpc error: code = Unavailable desc = refused", true, t0 + s.at); break;
      case Step::Channel: a.Unavailable("channel TRANSIENT_FAILURE", false, t0 + s.at); break;
      case Step::Up: a.Available(); break;
    }
    const auto all = lines(log.Text());
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end()), s.entries);
    seen = all.size();
  }
}

}  // namespace
}  // namespace qf::gateway::external::grpc
