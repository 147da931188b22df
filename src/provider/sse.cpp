/*
 * Turns a stream of byte pieces into lines and the lines into handler calls. ReadSSE pulls lines
 * from a LineReader, which asks its ByteSource for another piece when it holds no full line. A
 * line that ends inside the piece it began in is handed out as a view of the source's memory, and
 * other lines are gathered in a buffer first, so a view lasts only until the next call. Errors
 * pass up unchanged, while the end of the data and a handler's stop both give ok.
 */
#include "provider/sse.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace quorvane::provider {

StringSource::StringSource(std::string data, size_t piece, std::optional<base::Error> fail)
    : data_(std::move(data)), piece_(piece), fail_(std::move(fail)) {}

base::Result<std::string_view> StringSource::ReadSome() {
  if (pos_ >= data_.size()) {
    if (fail_) return base::Fail(*fail_);
    return std::string_view();
  }
  // With 10 bytes and a piece of 4, the calls give 4, 4 and 2 bytes, then the end or fail_.
  size_t n = piece_ == 0 ? data_.size() - pos_ : std::min(piece_, data_.size() - pos_);
  std::string_view out(data_.data() + pos_, n);
  pos_ += n;
  return out;
}

namespace {

base::Error LineTooLong(size_t max_line) {
  return base::Error::WithCode(std::string(kLineTooLongCode),
                               fmt::format("stream line too long: more than {} bytes", max_line));
}

std::string_view StripCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

LineReader::LineReader(ByteSource& src, size_t max_line, size_t initial_buffer)
    : src_(src), max_line_(max_line) {
  pending_.reserve(std::min(initial_buffer, max_line + 1));
}

base::Result<std::optional<std::string_view>> LineReader::Next() {
  // A line handed out from pending_ last time is done with now.
  if (pending_out_) {
    pending_.clear();
    pending_out_ = false;
  }
  for (;;) {
    size_t nl = window_.find('\n');
    if (nl != std::string_view::npos) {
      std::string_view seg = window_.substr(0, nl);
      window_.remove_prefix(nl + 1);
      std::string_view line;
      if (pending_.empty()) {
        line = StripCR(seg);
      } else {
        // The extra byte leaves room for a "\r" that is dropped later: with a limit of 4, "abcd\r"
        // passes, while "abcde" gets through here and fails the exact check below.
        if (pending_.size() + seg.size() > max_line_ + 1) return base::Fail(LineTooLong(max_line_));
        pending_.append(seg);
        pending_out_ = true;
        line = StripCR(pending_);
      }
      if (line.size() > max_line_) return base::Fail(LineTooLong(max_line_));
      return std::optional<std::string_view>(line);
    }
    if (!window_.empty()) {
      // Checked before the copy, so a stream without line ends cannot grow pending_ past max_line_
      // + 1 bytes.
      if (pending_.size() + window_.size() > max_line_ + 1) return base::Fail(LineTooLong(max_line_));
      pending_.append(window_);
      window_ = {};
    }
    if (eof_) {
      // After an unfinished last line went out, the next call has cleared pending_ and ends here.
      if (pending_.empty()) return std::optional<std::string_view>();
      pending_out_ = true;
      std::string_view line = StripCR(pending_);
      if (line.size() > max_line_) return base::Fail(LineTooLong(max_line_));
      return std::optional<std::string_view>(line);
    }
    auto piece = src_.ReadSome();
    if (!piece) return base::Fail(piece.error());
    if (piece->empty()) {
      eof_ = true;
    } else {
      window_ = *piece;
    }
  }
}

base::Status ReadSSE(ByteSource& src, const SSEOptions& opts, const SSEDataHandler& on_data) {
  LineReader lines(src, opts.max_line, opts.initial_buffer);
  const std::string_view prefix = opts.data_prefix;
  for (;;) {
    auto next = lines.Next();
    if (!next) return base::Fail(std::move(next.error()));
    if (!*next) return base::Ok();
    std::string_view line = **next;
    if (line.empty() || line.front() == ':') continue;
    SSEResult step;
    if (line.starts_with(prefix)) {
      step = on_data(line.substr(prefix.size()));
    } else if (opts.other_line) {
      step = opts.other_line(line);
    } else {
      continue;
    }
    if (!step) return base::Fail(std::move(step.error()));
    if (*step == SSEControl::kStop) return base::Ok();
  }
}

}  // namespace quorvane::provider
