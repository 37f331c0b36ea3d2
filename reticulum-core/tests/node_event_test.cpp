// Node events: names, channel classes, debug text and moves.
#include <gtest/gtest.h>

#include <deque>

#include "reticulum-core/node/node_event.hpp"

namespace orvim::reticulum {
namespace {

// Pins the names, classes and debug text of node events and checks that queued events keep their
// values. The first test compares exact strings, so a changed field name or number format fails
// here, while the second compares a copied queue with a moved one.
TEST(NodeEvent, ClassesNamesAndDebugText) {
  DestinationHash d;
  d.bytes[0] = 0xAB;
  const NodeEvent found = node_event::PathFound{d, 2, 7};
  EXPECT_EQ(event_name(found), "PathFound");
  EXPECT_FALSE(is_data_event(found));
  EXPECT_EQ(debug(found),
            "PathFound { destination_hash: DestinationHash(ab000000000000000000000000000000), hops: 2, "
            "interface_index: 7 }");
  EXPECT_EQ(debug(NodeEvent(node_event::InterfaceDown{4})), "InterfaceDown(4)");
  EXPECT_EQ(debug(NodeEvent(node_event::PacketDeliveryConfirmed{Hash16{1}})),
            "PacketDeliveryConfirmed { packet_hash: [1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0] }");
  EXPECT_TRUE(is_data_event(NodeEvent(node_event::ResourceProgress{})));
  EXPECT_TRUE(is_data_event(NodeEvent(node_event::PacketReceived{})));
  EXPECT_FALSE(is_data_event(NodeEvent(node_event::ControlPlaneOverflow{3})));
  EXPECT_EQ(event_name(NodeEvent(node_event::ControlPlaneOverflow{3})), "ControlPlaneOverflow");
  // The index is the alternative's position in the variant, so adding, removing or moving an
  // alternative ahead of this one changes 28.
  EXPECT_EQ(NodeEvent(node_event::ControlPlaneOverflow{}).index(), 28u);
}

TEST(NodeEvent, SurvivesMovesThroughAQueue) {
  std::deque<NodeEvent> q;
  q.push_back(node_event::PacketReceived{DestinationHash{}, Bytes{}, 1});
  q.push_back(node_event::ResourceCompleted{LinkId{}, Hash32{}, Bytes{1, 2}, std::nullopt, true, 0, 1});
  // Copied before the move because q's contents cannot be relied on afterwards.
  const std::deque<NodeEvent> copy = q;
  std::deque<NodeEvent> moved = std::move(q);
  EXPECT_EQ(moved, copy);
  EXPECT_EQ(debug(moved[1]).find("metadata: None") != std::string::npos, true);
}

}  // namespace
}  // namespace orvim::reticulum
