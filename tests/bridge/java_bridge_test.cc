// The library as the Java side sees it: a real JVM loads liborlith.so, takes
// the pipes from the natives and drives managers with framed requests (the
// driver in tests/bridge/java/), each JVM in a device namespace of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "tests/bridge/driver_lines.h"
#include "tests/harness/netns.h"

namespace {

using std::chrono::seconds;

using tovo_orlith_test::Fields;

// Gives back a null pointer both when the process can't be started and when it prints no "ready"
// line within 60 seconds, so a caller needs just one check before using it.
std::unique_ptr<orlith_test::DeviceProcess> StartJava(orlith_test::Netns& net, int device) {
  auto java = net.Start(device, {JAVA_BIN, "-Xmx64m", "-XX:+UseSerialGC",
                                 "-Djava.library.path=" ORLITH_LIBRARY_DIR, "-cp", JAVA_CLASSES,
                                 "orlithtest.OrlithDriver", ORLITH_LIBRARY});
  if (java && !java->Expect("ready", seconds(60))) return nullptr;
  return java;
}

// The fields of the next event `id`, or none within `limit`.
std::map<std::string, std::string> NextEvent(orlith_test::DeviceProcess& java, int id,
                                             seconds limit = seconds(20)) {
  // The space after the number ends the match there: waiting for event 819 doesn't take a line of
  // event 8192.
  std::optional<std::string> line = java.Expect("event " + std::to_string(id) + " ", limit);
  // A timeout gives an empty map. Reading a field of it with [] then yields an empty string, so a
  // comparison with an expected value fails without a crash.
  return line ? Fields(*line) : std::map<std::string, std::string>{};
}

// Sends one command and returns the response line to it.
std::optional<std::string> Ask(orlith_test::DeviceProcess& java, const std::string& command,
                               int id, int sequence) {
  // `sequence` has to repeat the first number of the command, and `id` is the number expected
  // after "response" in the reply.
  if (!java.Send(command)) return std::nullopt;
  const std::string prefix = "response " + std::to_string(id) + " seq=" + std::to_string(sequence);
  std::optional<std::string> line = java.Expect(prefix, seconds(20));
  // The prefix alone is ambiguous: "response 1 seq=1" also begins "response 1 seq=12". The line
  // counts only if it ends right after the prefix or goes on with a space, and any other line
  // gives no result.
  if (line && *line != prefix && line->compare(prefix.size(), 1, " ") != 0) return std::nullopt;
  return line;
}

TEST(JavaBridge, AdvertisesOverThePipesOfARealJvm) {
  ORLITH_REQUIRE_NETNS();
  orlith_test::Netns net(1);
  ASSERT_TRUE(net.ok()) << net.error();
  auto java = StartJava(net, 0);
  ASSERT_TRUE(java) << "the JVM did not come up";

  auto created = Ask(*java, "create 1 7 Device0007 svc", 1, 1);
  ASSERT_TRUE(created);
  EXPECT_EQ(Fields(*created)["already_existed"], "0");
  // Client 7 exists by now, so the other device name changes nothing: the advertising event below
  // still carries Device0007.
  auto again = Ask(*java, "create 2 7 Other00007 svc", 1, 2);
  ASSERT_TRUE(again);
  EXPECT_EQ(Fields(*again)["already_existed"], "1");

  ASSERT_TRUE(Ask(*java, "advertise 3 7 Alpha svc 3 app.one app.two", 3, 3));
  auto result = NextEvent(*java, 8192, seconds(30));
  ASSERT_FALSE(result.empty());
  EXPECT_EQ(result["client_id"], "7");
  EXPECT_EQ(result["success"], "1");
  // The endpoint id is the device name given to create, a colon and the client number.
  EXPECT_EQ(result["local_endpoint_id"], "Device0007:7");
  EXPECT_EQ(result["local_endpoint_name"], "Alpha");
  EXPECT_EQ(result["seq"], "0") << "the first event carries one-way sequence 0";

  // Unknown clients are answered too; the manager goes away on delete.
  ASSERT_TRUE(Ask(*java, "stop-advertising 4 12345", 4, 4));
  ASSERT_TRUE(Ask(*java, "delete 5 7", 2, 5));
  // The end of its input is what tells the driver to exit, so this has to come before the wait.
  java->CloseStdin();
  EXPECT_EQ(java->Wait(seconds(20)), 0);
}

TEST(JavaBridge, TwoJvmsFindConnectAndExchangeMessages) {
  ORLITH_REQUIRE_NETNS();
  orlith_test::Netns net(2);
  ASSERT_TRUE(net.ok()) << net.error();
  auto a = StartJava(net, 0);
  auto b = StartJava(net, 1);
  ASSERT_TRUE(a && b) << "a JVM did not come up";
  const std::string a_id = "DeviceAAAA:1";
  const std::string b_id = "DeviceBBBB:2";

  ASSERT_TRUE(Ask(*a, "create 1 1 DeviceAAAA svc", 1, 1));
  ASSERT_TRUE(Ask(*a, "advertise 2 1 Alpha svc 0 app", 3, 2));
  // Waits until advertising has succeeded before the second JVM starts to discover.
  ASSERT_EQ(NextEvent(*a, 8192, seconds(30))["success"], "1");

  // Sequences are counted per JVM, so this one starts again at 1.
  ASSERT_TRUE(Ask(*b, "create 1 2 DeviceBBBB svc", 1, 1));
  ASSERT_TRUE(Ask(*b, "discover 2 2 svc", 5, 2));
  auto endpoint = NextEvent(*b, 8196, seconds(30));
  ASSERT_FALSE(endpoint.empty());
  EXPECT_EQ(endpoint["client_id"], "2");
  EXPECT_EQ(endpoint["endpoint_id"], a_id);
  EXPECT_EQ(endpoint["service_id"], "svc");
  EXPECT_EQ(endpoint["endpoint_name"], "Alpha");

  ASSERT_TRUE(Ask(*b, "connect 3 2 Bravo " + a_id + " hello%00there", 9, 3));
  auto request = NextEvent(*a, 8193);
  ASSERT_FALSE(request.empty());
  EXPECT_EQ(request["client_id"], "1");
  EXPECT_EQ(request["remote_endpoint_id"], b_id);
  EXPECT_EQ(request["remote_endpoint_name"], "Bravo");
  // Compared in the escaped form in which it was sent.
  EXPECT_EQ(request["payload"], "hello%00there");

  ASSERT_TRUE(Ask(*a, "accept 3 1 " + b_id + " welcome", 10, 3));
  auto response = NextEvent(*b, 8198);
  ASSERT_FALSE(response.empty());
  EXPECT_EQ(response["remote_endpoint_id"], a_id);
  EXPECT_EQ(response["status"], "1");
  EXPECT_EQ(response["payload"], "welcome");

  // Sent without waiting for a response line; the event at the other JVM shows that the message
  // got through.
  ASSERT_TRUE(b->Send("send-reliable 2 ping " + a_id));
  auto message = NextEvent(*a, 8199);
  ASSERT_FALSE(message.empty());
  EXPECT_EQ(message["remote_endpoint_id"], b_id);
  EXPECT_EQ(message["payload"], "ping");
  EXPECT_EQ(message["reliable"], "1");

  // A datagram may be lost: a few tries.
  message.clear();
  // Each try sends anew and waits 2 seconds, so the loop gives up after about 10 seconds and stops
  // at the first arrival.
  for (int i = 0; i < 5 && message.empty(); ++i) {
    ASSERT_TRUE(a->Send("send-unreliable 1 pong " + b_id));
    message = NextEvent(*b, 8199, seconds(2));
  }
  ASSERT_FALSE(message.empty());
  EXPECT_EQ(message["remote_endpoint_id"], a_id);
  EXPECT_EQ(message["payload"], "pong");
  EXPECT_EQ(message["reliable"], "0");

  ASSERT_TRUE(Ask(*b, "disconnect 4 2 " + a_id, 12, 4));
  // The side that didn't ask for the disconnect is told, with the id of the one that did.
  EXPECT_EQ(NextEvent(*a, 8200)["remote_endpoint_id"], b_id);

  // Sequence 5 follows four requests of this JVM (create, discover, connect, disconnect); the
  // other made three, so its delete is number 4.
  ASSERT_TRUE(Ask(*b, "delete 5 2", 2, 5));
  ASSERT_TRUE(Ask(*a, "delete 4 1", 2, 4));
  // Both inputs are closed before either wait, so the two JVMs shut down side by side.
  a->CloseStdin();
  b->CloseStdin();
  EXPECT_EQ(a->Wait(seconds(20)), 0);
  EXPECT_EQ(b->Wait(seconds(20)), 0);
}

}  // namespace
