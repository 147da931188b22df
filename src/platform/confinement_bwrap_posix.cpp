#include <fmt/format.h>

#include <mutex>

#include "base/text.hpp"
#include "platform/confinement.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace quorvane::platform {
namespace {

// Where the distributions install bubblewrap. The search path is not asked: it may
// hold the workspace's own folders.
constexpr std::string_view kSystemPlaces[] = {"/usr/bin/bwrap", "/bin/bwrap", "/usr/local/bin/bwrap"};

constexpr auto kProbeTimeout = std::chrono::seconds(10);

bool Absolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

// `p` is `root` or lies below it.
bool AtOrBelow(std::string_view p, std::string_view root) {
  if (root == "/") return true;
  return p == root || (base::StartsWith(p, root) && p.size() > root.size() && p[root.size()] == '/');
}

class Bubblewrap : public Confiner {
 public:
  explicit Bubblewrap(std::string program) : program_(std::move(program)) {}

  std::string_view Name() const override { return "bubblewrap"; }

  base::Status Ready() const override {
    std::call_once(probed_, [this] { ready_ = Probe(); });
    return ready_;
  }

  base::Result<std::vector<std::string>> Wrap(const Confinement& c,
                                              const std::vector<std::string>& args) const override {
    if (program_.empty()) return base::Fail("bubblewrap is not installed");
    if (!Absolute(c.root)) return base::Fail(base::Errorf("sandbox root {} is not absolute", c.root));
    if (args.empty()) return base::Fail("sandbox: no program to run");
    std::vector<std::string> a{program_};
    auto add = [&a](std::initializer_list<std::string_view> words) {
      for (auto w : words) a.emplace_back(w);
    };
    add({"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp", "--tmpfs", "/var/tmp",
         "--tmpfs", "/run"});
    for (const auto& e : c.emptied) {
      if (!Absolute(e)) return base::Fail(base::Errorf("sandbox folder {} is not absolute", e));
      add({"--tmpfs", e});
    }
    for (const auto& r : c.readable) {
      if (Absolute(r)) add({"--ro-bind-try", r, r});
    }
    if (c.scratch) {
      add({"--bind", *c.scratch, c.root});
      for (const auto& p : c.passthrough) {
        if (AtOrBelow(p, c.root)) add({"--ro-bind-try", p, p});
      }
    } else {
      add({"--ro-bind", c.root, c.root});
    }
    for (const auto& h : c.hidden) {
      if (!AtOrBelow(h.path, c.root) || h.path == c.root) continue;
      if (h.dir) {
        add({"--tmpfs", h.path});
      } else {
        add({"--ro-bind", c.empty_file.empty() ? std::string("/dev/null") : c.empty_file, h.path});
      }
    }
    // A folder emptied above that the workspace shows again (the workspace holds the
    // home folder) is emptied once more.
    for (const auto& e : c.emptied) {
      if (AtOrBelow(e, c.root) && e != c.root) add({"--tmpfs", e});
    }
    add({"--unshare-all", "--cap-drop", "ALL", "--die-with-parent"});
    if (!c.terminal) add({"--new-session"});
    for (const auto& name : c.unset) add({"--unsetenv", name});
    for (const auto& [name, value] : c.env) add({"--setenv", name, value});
    add({"--chdir", c.dir.empty() ? c.root : c.dir, "--"});
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }

 private:
  base::Status Probe() const {
    if (program_.empty()) {
      return base::Fail("bubblewrap is not installed (the Debian package \"bubblewrap\" provides it)");
    }
    if (!Absolute(program_)) return base::Fail(base::Errorf("bubblewrap path {} is not absolute", program_));
    if (!FileExists(program_)) return base::Fail(base::Errorf("bubblewrap not found at {}", program_));
    ProcessOptions o;
    o.args = {program_, "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-all",
              "--cap-drop", "ALL", "--die-with-parent", "--new-session", "--", "true"};
    o.combine_output = true;
    o.collect_limit = 4096;
    o.timeout = kProbeTimeout;
    auto r = RunProcess(base::Context::Background(), std::move(o));
    if (!r) return base::Fail(base::Error::Wrap("bubblewrap cannot start", r.error()));
    if (auto st = r->Check(); !st) {
      std::string said(base::TrimSpace(r->stdout_text));
      if (said.empty()) said = st.error().message();
      return base::Fail(base::Errorf("bubblewrap cannot start: {}", said));
    }
    return base::Ok();
  }

  std::string program_;
  mutable std::once_flag probed_;
  mutable base::Status ready_;
};

}  // namespace

std::shared_ptr<const Confiner> NewBubblewrap(std::string program) {
  if (program.empty()) {
    for (auto place : kSystemPlaces) {
      if (FileExists(place)) {
        program = std::string(place);
        break;
      }
    }
  }
  return std::make_shared<Bubblewrap>(std::move(program));
}

std::shared_ptr<const Confiner> SystemConfiner() {
  static const std::shared_ptr<const Confiner> confiner = [] {
    if (auto named = env::Lookup(kBubblewrapEnv); named && !named->empty()) return NewBubblewrap(*named);
    return NewBubblewrap({});
  }();
  return confiner;
}

}  // namespace quorvane::platform
