/*
 * Joins each in-memory end to the hub as one client. A reader thread per end passes its lines to
 * the hub, and the hub's answers return through the links object, whose mutex keeps writes and
 * closes in one order. Shutdown has a fixed order: readers end, tasks are joined, background work
 * stops, clients close, links are detached.
 */
#include "serve_clients.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "base/task_group.hpp"
#include "server/hub.hpp"

namespace quorvane::server::testing {
namespace {

// The in-memory clients as the hub's links.
class MemoryLinks : public ClientLinks {
 public:
  explicit MemoryLinks(const std::vector<rpc::MemoryTransport*>& ends) : ends_(ends) {}
  void Send(ClientId id, std::string text) override {
    std::lock_guard lock(mu_);
    // Ids start at 1 and the vector at 0, so client 1 is ends_[0]; text for a closed client is
    // dropped.
    if (!closed_.contains(id)) Write(*ends_[id - 1], text);
  }
  void Broadcast(std::shared_ptr<const std::string> text) override {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < ends_.size(); ++i) {
      if (!closed_.contains(i + 1)) Write(*ends_[i], *text);
    }
  }
  void Close(ClientId id) override {
    std::lock_guard lock(mu_);
    // Closing only marks the id, and the set keeps a repeated close from lowering ClientCount
    // twice.
    closed_.insert(id);
  }
  size_t ClientCount() const override {
    std::lock_guard lock(mu_);
    return ends_.size() - closed_.size();
  }

 private:
  static void Write(rpc::MemoryTransport& end, std::string_view text) {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    EXPECT_TRUE(end.SendText(text));
  }
  std::vector<rpc::MemoryTransport*> ends_;
  mutable std::mutex mu_;
  std::set<ClientId> closed_;
};

}  // namespace

void ServeClients(Handler& handler, std::shared_ptr<host::StdioHost> host,
                  const std::vector<rpc::MemoryTransport*>& ends,
                  const std::function<void(const std::function<void(const protocol::RPCMessage&)>&)>& before_clients) {
  base::TaskGroup tasks("transcript clients");
  auto hub = std::make_shared<ConnectionHub>(host, handler, tasks);
  MemoryLinks links(ends);
  hub->SetClients(&links);
  if (before_clients) before_clients([hub](const protocol::RPCMessage& m) { hub->Broadcast(m); });
  // Every client is connected before the first message is read.
  for (size_t i = 0; i < ends.size(); ++i) hub->OnOpen(i + 1);
  std::vector<std::thread> readers;
  for (size_t i = 0; i < ends.size(); ++i) {
    // The index is copied because the loop variable changes while the threads run.
    readers.emplace_back([&, i] {
      while (auto line = ends[i]->Next(base::Context::Background())) hub->OnMessage(i + 1, *line);
    });
  }
  for (auto& r : readers) r.join();
  // Every request read is served before the clients leave.
  tasks.Cancel();
  tasks.Join();
  handler.StopBackground();
  for (size_t i = 0; i < ends.size(); ++i) hub->OnClose(i + 1);
  // The links live on this stack, while a broadcast callback kept elsewhere can still own the hub.
  hub->SetClients(nullptr);
}

}  // namespace quorvane::server::testing
