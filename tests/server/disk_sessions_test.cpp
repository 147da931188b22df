#include "server/disk_sessions.hpp"

#include <gtest/gtest.h>

#include "agent/session/session.hpp"
#include "agent/sessions.hpp"
#include "base/json.hpp"
#include "support/fixtures.hpp"

namespace quorvane::server {
namespace {

class Capture : public ResponseWriter {
 public:
  void Send(const RPCMessage& m) override { sent.push_back(m); }
  std::vector<RPCMessage> sent;
};

TEST(DiskSessions, AnEarlierProcessSessionsAreListedAndDeleted) {
  test::TempDir dir;
  {
    agent::session::SessionManager earlier(dir.path());
    earlier.CreateSessionWithID("old-1");
    earlier.CreateSessionWithID("old-2");
  }
  DiskSessions store(std::make_shared<agent::Sessions>(dir.path()));
  Handler h(base::Context::Background(), {});
  h.SetSessionStore(&store);

  Capture w;
  h.HandleMessage(RPCMessage{{"1"}, "list_sessions", {}, ""}, w);
  auto listed = base::Json::parse(w.sent.at(0).Payload.text)["sessions"];
  ASSERT_EQ(listed.size(), 2u);

  h.HandleMessage(RPCMessage{{"2"}, "delete_session", {R"({"session_id":"old-1"})"}, ""}, w);
  EXPECT_EQ(w.sent.at(1).Type, "session_deleted");
  EXPECT_FALSE(std::filesystem::exists(dir / "old-1.json"));

  h.HandleMessage(RPCMessage{{"3"}, "list_sessions", {}, ""}, w);
  EXPECT_EQ(base::Json::parse(w.sent.at(2).Payload.text)["sessions"].size(), 1u);
}

TEST(DiskSessions, AFileLeftBehindIsNoSuccess) {
  test::TempDir dir;
  // Something under the session's file name that cannot be removed as a file.
  dir.Write("stuck.json/keep", "x");
  DiskSessions store(std::make_shared<agent::Sessions>(dir.path()));
  auto st = store.DeleteSession("stuck");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(std::filesystem::exists(dir / "stuck.json"));
  // An id no session has is no success either, and nothing is made.
  auto missing = store.DeleteSession("never-existed");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "session never-existed does not exist");
  EXPECT_FALSE(std::filesystem::exists(dir / "never-existed.json"));
}

// The store the requests read before the agent exists is the agent's own: a session the
// agent makes is listed at once, and one deleted here is gone for the agent too.
TEST(DiskSessions, OneStoreWithTheAgent) {
  test::TempDir dir;
  auto sessions = std::make_shared<agent::Sessions>(dir.path());
  DiskSessions store(sessions);
  auto made = sessions->CreateSessionWithID("made-now");
  ASSERT_TRUE(made);
  auto listed = store.ListSessions();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].value("id", ""), "made-now");
  ASSERT_TRUE(store.DeleteSession("made-now").has_value());
  EXPECT_EQ(sessions->Store().GetSession("made-now"), nullptr);
  EXPECT_TRUE(sessions->ListSessions().empty());
}

}  // namespace
}  // namespace quorvane::server
