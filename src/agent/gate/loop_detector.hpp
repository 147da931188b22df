// Notices a model that repeats itself: the same tool call, the same error or the same
// reply three times in a row. Each run gets a detector of its own.
#pragma once
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvane::agent::gate {

class LoopDetector {
 public:
  static constexpr size_t kWindow = 5;
  static constexpr size_t kRepeats = 3;

  // Each check records its item and fails with a message addressed to the model when
  // the last three items of its kind are equal; every further repeat fails again.
  // A tool call is its name and its argument text exactly as sent.
  [[nodiscard]] base::Status CheckTool(std::string_view tool, std::string_view arguments);
  [[nodiscard]] base::Status CheckError(std::string_view error_text);
  // Replies shorter than 10 bytes after trimming are neither recorded nor reported.
  [[nodiscard]] base::Status CheckContent(std::string_view reply);
  void Reset();

 private:
  static bool Push(std::deque<std::string>& window, std::string signature);

  std::mutex mu_;
  std::deque<std::string> tools_;
  std::deque<std::string> errors_;
  std::deque<std::string> contents_;
};

}  // namespace quorvane::agent::gate
