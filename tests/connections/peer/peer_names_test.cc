// The message service's endpoint-name reservation and its idle state.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "connections/peer/message_service.h"

namespace tovo {
namespace {

TEST(MessageServiceTest, PortBeforeAnythingAndIdleStop) {
  auto service = std::make_shared<MessageService>("dev");
  EXPECT_EQ(service->GetPort(), 37484);
  EXPECT_FALSE(service->IsConnected("L:1", "R:1"));
  EXPECT_FALSE(service->RemoveServerListener("L:1"));
  EXPECT_FALSE(service->SendReliableMessage("L:1", "R:1", {1}));
  EXPECT_FALSE(service->Disconnect("L:1", "R:1", true));
  EXPECT_FALSE(service->DisconnectAll("L:1"));
  EXPECT_FALSE(service->AcceptConnection("L:1", "R:1", {}, nullptr));
  EXPECT_FALSE(service->RejectConnection("L:1", "R:1"));
  // No address stored: nothing is opened.
  EXPECT_FALSE(service->SendConnectionRequest("L:1", "n", "R:1", {}, nullptr));
  service->Stop();
  service->Stop();
}

// Each step: reserve (true) or release (false) a name; for reserve, the name
// handed out.
struct Step {
  bool reserve;
  std::string name;
  std::string result;
};

void RunSteps(const std::vector<Step>& steps) {
  auto service = std::make_shared<MessageService>("dev");
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].reserve) {
      EXPECT_EQ(service->ReserveEndpointName(steps[i].name), steps[i].result) << "step " << i;
    } else {
      service->ReleaseEndpointName(steps[i].name);
    }
  }
}

TEST(MessageServiceTest, EndpointNameReservation) {
  // Repeats are numbered; releasing the requested name lowers only its count.
  RunSteps({{true, "Foo", "Foo"},
       {true, "Foo", "Foo (2)"},
       {true, "Foo", "Foo (3)"},
       {false, "Foo", ""},
       {true, "Foo (2)", "Foo (2) (2)"},
       {true, "Bar", "Bar"},
       {false, "Foo (3)", ""},
       {true, "Foo (3)", "Foo (3)"}});
  // Reserved twice, released once: the next skips the numbered name still held.
  RunSteps({{true, "Foo", "Foo"}, {true, "Foo", "Foo (2)"}, {false, "Foo", ""}, {true, "Foo", "Foo (3)"}});
  // The empty name reserves nothing; unknown releases change nothing.
  RunSteps({{true, "", ""}, {false, "nothing", ""}, {true, "", ""}, {true, "A", "A"}, {false, "A", ""},
       {true, "A", "A"}});
}

TEST(MessageServiceTest, EndpointNameNumbersStopAtOneHundred) {
  auto service = std::make_shared<MessageService>("dev");
  EXPECT_EQ(service->ReserveEndpointName("Foo"), "Foo");
  for (int n = 2; n <= 100; ++n) {
    EXPECT_EQ(service->ReserveEndpointName("Foo"), "Foo (" + std::to_string(n) + ")");
  }
  // The count stands at 100: no number is tried, and the empty name is handed out.
  EXPECT_EQ(service->ReserveEndpointName("Foo"), "");
  // «Foo (100)» is handed out even when it is reserved itself.
  auto other = std::make_shared<MessageService>("dev");
  EXPECT_EQ(other->ReserveEndpointName("Foo (100)"), "Foo (100)");
  EXPECT_EQ(other->ReserveEndpointName("Foo"), "Foo");
  for (int n = 2; n <= 99; ++n) other->ReserveEndpointName("Foo");
  EXPECT_EQ(other->ReserveEndpointName("Foo"), "Foo (100)");
}

}  // namespace
}  // namespace tovo
