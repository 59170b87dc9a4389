/*
 * Checks that a later launch passes its arguments and working directory to the instance already
 * running, through a socket in a shared directory. The message format is tested alone first; the
 * other tests call acquire on a temporary directory, where the outcome is either an owned instance
 * or HandedOff. Both sides run in this one process: the first instance gets its callback through
 * start, and a promise carries the received launch back to the test. Holding the instance object
 * is what keeps the role, so destroying it lets the next acquire succeed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <future>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/single_instance.h"
#include "support/temp_dir.h"

namespace tallowmere::platform {
namespace {

using namespace std::chrono_literals;

TEST(SingleInstanceFraming, ALaunchSurvivesTheTripAndGarbageIsRefused) {
  Launch launch{{"/usr/bin/tallowmere", "tallowmere://auth?code=x&state=y", "ünïcode"}, "/home/u"};
  auto back = SingleInstance::decode(SingleInstance::encode(launch));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, launch.args);
  EXPECT_EQ(back->cwd, launch.cwd);
  // Refused in turn: no text, a value that is not an object, missing args, args that is not a
  // list, a list holding a number, and a repeated key.
  for (std::string_view bad : {"", "[]", R"({"cwd":"/"})", R"({"args":"x"})", R"({"args":[1]})",
                               R"({"args":[],"args":[]})"}) {
    EXPECT_FALSE(SingleInstance::decode(bad)) << bad;
  }
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  // Gives nullptr both when acquire fails and when the launch was handed to another holder, so a
  // non-null result means this caller now owns the instance.
  std::unique_ptr<SingleInstance> acquire_first() {
    auto outcome = SingleInstance::acquire(dir_.path(), "app", Launch{{"first"}, "/"});
    if (!outcome || !std::holds_alternative<std::unique_ptr<SingleInstance>>(*outcome)) return nullptr;
    return std::move(std::get<std::unique_ptr<SingleInstance>>(*outcome));
  }
  test::TempDir dir_;
};

TEST_F(SingleInstanceTest, ALaterLaunchHandsItsArgumentsToTheFirst) {
  auto first = acquire_first();
  ASSERT_TRUE(first);
  std::promise<Launch> received;
  first->start([&](Launch launch) { received.set_value(std::move(launch)); });

  Launch second{{"tallowmere", "tallowmere://auth?code=x&state=y"}, "/tmp"};
  auto outcome = SingleInstance::acquire(dir_.path(), "app", second);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(std::holds_alternative<SingleInstance::HandedOff>(*outcome));
  auto future = received.get_future();
  // The wait is bounded so that a launch that never arrives fails the test instead of hanging it.
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto got = future.get();
  EXPECT_EQ(got.args, second.args);
  EXPECT_EQ(got.cwd, "/tmp");
}

TEST_F(SingleInstanceTest, ASocketLeftByACrashedInstanceDoesNotBlockTheNextOne) {
  {
    // An ordinary file at the socket's path is enough to stand for the leftover, since binding a
    // Unix socket fails while anything exists at that path.
    std::ofstream stale(dir_.path() / "app.sock");
    stale << "left over";
  }
  auto first = acquire_first();
  ASSERT_TRUE(first);
  first.reset();
  // Once the holder is gone, the next launch becomes the instance itself.
  EXPECT_TRUE(acquire_first());
}

TEST_F(SingleInstanceTest, AMalformedPeerIsDroppedAndTheNextLaunchStillArrives) {
  auto first = acquire_first();
  ASSERT_TRUE(first);
  std::promise<Launch> received;
  first->start([&](Launch launch) { received.set_value(std::move(launch)); });

  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and at most size minus one bytes are copied, so the path stays
  // null-terminated.
  std::strncpy(addr.sun_path, (dir_.path() / "app.sock").c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string garbage = "{\"args\": 42}\n";
  ASSERT_EQ(::write(fd, garbage.data(), garbage.size()), static_cast<ssize_t>(garbage.size()));
  char reply[16] = {};
  // Waiting for the reply ensures the bad message has been dealt with before the next launch is
  // sent. Reading one byte less than the zeroed buffer keeps the reply a valid C string.
  ASSERT_GT(::read(fd, reply, sizeof reply - 1), 0);
  EXPECT_STREQ(reply, "error\n");
  ::close(fd);

  auto outcome = SingleInstance::acquire(dir_.path(), "app", Launch{{"tallowmere"}, "/"});
  ASSERT_TRUE(outcome) << outcome.error();
  auto future = received.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  // A promise can be set only once, so this value also shows that the malformed message never
  // reached the callback.
  EXPECT_EQ(future.get().args, (std::vector<std::string>{"tallowmere"}));
}

}  // namespace
}  // namespace tallowmere::platform
