#include "context/tokens.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/log.hpp"

namespace quorvane::context {

namespace {

std::once_flag g_load_once;
const BpeEncoder* g_encoder = nullptr;  // set once under g_load_once, then only read

// Test override: when g_override_active is set, g_override replaces the encoder.
std::atomic<bool> g_override_active{false};
std::atomic<const BpeEncoder*> g_override{nullptr};

const BpeEncoder* ActiveEncoder() {
  if (g_override_active.load(std::memory_order_acquire)) return g_override.load(std::memory_order_acquire);
  return GetTokenizer();
}

// The counts of longer texts, by text: a conversation's history is counted again at
// every turn, and its messages do not change. Texts shorter than kMemoFrom count fast
// enough; the memo forgets everything once it holds kMemoBytes of text.
constexpr size_t kMemoFrom = 256;
constexpr size_t kMemoBytes = 32u << 20;

struct CountMemo {
  std::mutex mu;
  const BpeEncoder* encoder = nullptr;  // whose counts these are
  std::unordered_map<std::string, int64_t> counts;
  size_t bytes = 0;
};

CountMemo& Memo() {
  static CountMemo memo;
  return memo;
}

int64_t CountWithMemo(const BpeEncoder& enc, std::string_view text) {
  if (text.size() < kMemoFrom) return enc.CountTokens(text);
  CountMemo& memo = Memo();
  {
    std::lock_guard lock(memo.mu);
    if (memo.encoder == &enc) {
      if (auto it = memo.counts.find(std::string(text)); it != memo.counts.end()) return it->second;
    }
  }
  const int64_t n = enc.CountTokens(text);
  std::lock_guard lock(memo.mu);
  if (memo.encoder != &enc || memo.bytes + text.size() > kMemoBytes) {
    memo.counts.clear();
    memo.bytes = 0;
    memo.encoder = &enc;
  }
  if (memo.counts.emplace(std::string(text), n).second) memo.bytes += text.size();
  return n;
}

}  // namespace

namespace detail {

std::unique_ptr<BpeEncoder> SettleTokenizer(base::Result<std::unique_ptr<BpeEncoder>> loaded) {
  if (!loaded) {
    base::log::Warnf("[Context] failed to load the cl100k_base tokenizer: {}; token counts use the byte-length heuristic (bytes/4) from now on",
                     loaded.error());
    return nullptr;
  }
  return std::move(*loaded);
}

}  // namespace detail

const BpeEncoder* GetTokenizer() {
  std::call_once(g_load_once, [] {
    // Kept for the life of the process: the estimators read it from any thread.
    g_encoder = detail::SettleTokenizer(BpeEncoder::LoadCl100kBase()).release();
  });
  return g_encoder;
}

ScopedTokenizerOverride::ScopedTokenizerOverride(const BpeEncoder* encoder)
    : previous_(g_override.load()), had_previous_(g_override_active.load()) {
  g_override.store(encoder, std::memory_order_release);
  g_override_active.store(true, std::memory_order_release);
}

ScopedTokenizerOverride::~ScopedTokenizerOverride() {
  g_override.store(previous_, std::memory_order_release);
  g_override_active.store(had_previous_, std::memory_order_release);
}

int64_t EstimateTokens(std::string_view text) {
  if (text.empty()) return 0;
  if (const BpeEncoder* enc = ActiveEncoder()) return CountWithMemo(*enc, text);
  return static_cast<int64_t>(text.size() / 4);
}

int64_t EstimateBudgetedTokens(std::string_view text) {
  return static_cast<int64_t>(static_cast<double>(EstimateTokens(text)) * 1.05);
}

int64_t EstimateMessageTokensWithFudge(const protocol::Message& m, bool budgeted) {
  auto est = budgeted ? EstimateBudgetedTokens : EstimateTokens;
  int64_t total = est(m.Content);
  for (const auto& use : m.ToolUse) total += est(use.Name) + est(use.Input.text);
  for (const auto& result : m.ToolResults) total += est(result.Content);
  return total + 4;
}

int64_t EstimateMessageTokens(const protocol::Message& m) { return EstimateMessageTokensWithFudge(m, false); }

int64_t EstimateMessageBudgetedTokens(const protocol::Message& m) {
  return EstimateMessageTokensWithFudge(m, true);
}

}  // namespace quorvane::context
