/*
 * Fixes the exact JSON written for each kind of CoreEvent, and checks that events can be passed to
 * a sink and compared by value. The table pairs an event with its type name and its full text, and
 * a compile-time check ties it to the number of kinds.
 */
#include "records/event.hpp"

#include <gtest/gtest.h>

namespace quil {
namespace {

using E = CoreEvent;

TEST(CoreEventWriter, EveryKind) {
  struct Case {
    CoreEvent event;
    const char* type;
    const char* text;
  };
  // Two spellings here are forced by C++. The c after \xA9 is written \x63, since a hex escape
  // would swallow the letter as another digit. The failure text contains )" and would end a plain
  // raw string early, hence the x delimiter.
  const Case cases[] = {
      {E::Listening{{"192.168.1.2:47800", "[fe80::1]:47800"}}, "listening",
       R"({"type":"listening","lanAddresses":["192.168.1.2:47800","[fe80::1]:47800"]})"},
      {E::Connected{}, "connected", R"({"type":"connected"})"},
      {E::Disconnected{"connection closed"}, "disconnected", R"({"type":"disconnected","reason":"connection closed"})"},
      {E::DevicesChanged{{"d1", "d2"}}, "devicesChanged", R"({"type":"devicesChanged","devices":["d1","d2"]})"},
      {E::IncomingRequest{"t", "d", "a.txt", 18446744073709551615ull, TransferMode::Direct}, "incomingRequest",
       R"({"type":"incomingRequest","transferId":"t","fromDeviceId":"d","name":"a.txt","size":18446744073709551615,"mode":"direct"})"},
      {E::IncomingDeclined{"t"}, "incomingDeclined", R"({"type":"incomingDeclined","transferId":"t"})"},
      {E::IncomingStarted{"t", "d", "b", 7, TransferMode::Relay}, "incomingStarted",
       R"({"type":"incomingStarted","transferId":"t","fromDeviceId":"d","name":"b","size":7,"mode":"relay"})"},
      {E::IncomingProgress{"t", 5, 10}, "incomingProgress",
       R"({"type":"incomingProgress","transferId":"t","bytes":5,"total":10})"},
      {E::IncomingCompleted{"t", "/home/u/T\xC3\xA9l\xC3\xA9\x63hargements/a.txt"}, "incomingCompleted",
       "{\"type\":\"incomingCompleted\",\"transferId\":\"t\",\"path\":\"/home/u/T\xC3\xA9l\xC3\xA9\x63hargements/a.txt\"}"},
      {E::IncomingText{"t", "d", "salut\n\"toi\""}, "incomingText",
       R"({"type":"incomingText","transferId":"t","fromDeviceId":"d","text":"salut\n\"toi\""})"},
      {E::IncomingFailed{"t", "transfer declined by the recipient (timeout)"}, "incomingFailed",
       R"x({"type":"incomingFailed","transferId":"t","error":"transfer declined by the recipient (timeout)"})x"},
      {E::OutgoingCompleted{"t"}, "outgoingCompleted", R"({"type":"outgoingCompleted","transferId":"t"})"},
  };
  // Breaks the build when a kind is added or removed, as a prompt to adjust the table. It does not
  // count the rows itself.
  static_assert(std::variant_size_v<CoreEvent::Kind> == 12);
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.type(), c.type);
    auto text = write_core_event(c.event);
    ASSERT_TRUE(text.ok()) << c.type;
    EXPECT_EQ(*text, c.text);
  }
}

TEST(CoreEventWriter, InvalidUtf8) {
  // A path may hold bytes that are not UTF-8. The writer must report this as a Json error, with
  // the reason in its cause, instead of replacing the byte.
  auto bad_path = write_core_event(E::IncomingCompleted{"t", std::filesystem::path("/tmp/\xFF.txt")});
  ASSERT_FALSE(bad_path.ok());
  EXPECT_EQ(bad_path.error().kind(), ErrorKind::Json);
  EXPECT_EQ(bad_path.error().cause()->text, "path contains invalid UTF-8 characters");
  EXPECT_FALSE(write_core_event(E::IncomingText{"t", "d", "\xC3"}).ok());
}

TEST(CoreEvent, SinkTakesEventsByValue) {
  std::vector<CoreEvent> seen;
  // The sink owns the event it receives, so it can move it into the vector without a copy.
  EventSink sink = [&seen](CoreEvent e) { seen.push_back(std::move(e)); };
  sink(E::Connected{});
  sink(E::IncomingDeclined{"t"});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].is<E::Connected>());
  EXPECT_EQ(seen[1].get<E::IncomingDeclined>()->transfer_id, "t");
  EXPECT_EQ(seen[1], CoreEvent(E::IncomingDeclined{"t"}));
  // Equality covers the payload as well as the kind: the same kind with another transfer id is a
  // different event.
  EXPECT_NE(seen[1], CoreEvent(E::IncomingDeclined{"u"}));
}

}  // namespace
}  // namespace quil
