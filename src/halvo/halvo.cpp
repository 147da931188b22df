#include "halvo/halvo.hpp"

#include <cctype>
#include <chrono>
#include <optional>

#include "base/json.hpp"

namespace quorvane::halvo {

namespace json = base::json;
using base::SystemClock;

std::shared_ptr<Buffer::Queue> Buffer::Find(const std::string& session_id) {
  std::shared_lock lock(mu_);
  auto it = queues_.find(session_id);
  return it == queues_.end() ? nullptr : it->second;
}

void Buffer::Enqueue(std::string_view session_id, Event event) {
  if (session_id.empty()) return;
  const std::string key(session_id);
  std::shared_ptr<Queue> q = Find(key);
  if (!q) {
    std::unique_lock lock(mu_);
    auto& slot = queues_[key];
    if (!slot) slot = std::make_shared<Queue>();
    q = slot;
  }
  std::lock_guard lock(q->mu);
  if (q->events.size() > kMaxQueued) q->events.erase(q->events.begin());
  if (event.Timestamp == SystemClock::time_point{}) event.Timestamp = SystemClock::now();
  q->events.push_back(std::move(event));
}

std::vector<Event> Buffer::Drain(std::string_view session_id) {
  if (session_id.empty()) return {};
  std::shared_ptr<Queue> q = Find(std::string(session_id));
  if (!q) return {};
  std::lock_guard lock(q->mu);
  std::vector<Event> out;
  out.swap(q->events);
  return out;
}

Buffer& Get() {
  static Buffer* buffer = new Buffer();  // never destroyed: may be used during exit
  return *buffer;
}

// --- JSON -------------------------------------------------------------------------

namespace {

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)".
std::optional<SystemClock::time_point> ParseRFC3339(std::string_view s) {
  if (s == kZeroTime) return SystemClock::time_point{};
  int y, mo, d, h, mi, sec;
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  size_t pos = 19;
  nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int64_t ns = 0;
    int digits = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      if (digits < 9) {
        ns = ns * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (int i = digits; i < 9; ++i) ns *= 10;
    frac = nanoseconds{ns};
  }
  seconds offset{0};
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om)) {
      return std::nullopt;
    }
    offset = hours{oh} + minutes{om};
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  auto t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} - offset;
  return time_point_cast<SystemClock::duration>(t + frac);
}

}  // namespace

base::Json ToJson(const Event& v) {
  base::Json j = base::Json::object();
  j["type"] = v.Type;
  j["content"] = v.Content;
  j["timestamp"] = v.Timestamp == SystemClock::time_point{} ? std::string(kZeroTime) : base::FormatRFC3339Nano(v.Timestamp);
  if (!v.Metadata.empty()) {
    base::Json m = base::Json::object();
    for (const auto& [k, val] : v.Metadata) m[k] = val;
    j["metadata"] = std::move(m);
  }
  return j;
}

Event FromJson(const base::Json& j, Event*) {
  Event v;
  v.Type = json::GetString(j, "type");
  v.Content = json::GetString(j, "content");
  if (auto t = ParseRFC3339(json::GetString(j, "timestamp"))) v.Timestamp = *t;
  if (const base::Json* m = json::Find(j, "metadata"); m && m->is_object()) {
    for (const auto& [k, val] : m->items()) {
      if (val.is_string()) v.Metadata[k] = val.get<std::string>();
    }
  }
  return v;
}

}  // namespace quorvane::halvo
