#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "prompts/prompts.hpp"

namespace quorvane::prompts {

namespace fs = std::filesystem;

namespace {

// Folders that hold dependencies or build output: listed, never entered, so that one
// installed package tree does not fill every request.
constexpr std::array<std::string_view, 8> kUnenteredDirs = {
    "node_modules", "vendor", "dist", "build", "out", "target", "coverage", "__pycache__",
};

bool IsUnentered(std::string_view name) {
  return std::find(kUnenteredDirs.begin(), kUnenteredDirs.end(), name) != kUnenteredDirs.end();
}

struct Entry {
  std::string name;
  bool dir = false;
};

// The readable entries of `dir`, names sorted by their bytes. Unreadable folders give
// no entries.
std::vector<Entry> ListSorted(const fs::path& dir) {
  std::vector<Entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // Symbolic links are not followed: a link to a folder is listed as a file.
    bool is_dir = it->is_directory(type_ec) && !it->is_symlink(type_ec);
    out.push_back({it->path().filename().string(), is_dir});
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

class TreeWriter {
 public:
  explicit TreeWriter(const TreeHidden& hidden) : hidden_(hidden) {}

  // Returns false once the entry limit stops the walk.
  bool Walk(const fs::path& dir, int depth) {
    for (const Entry& e : ListSorted(dir)) {
      if (!e.name.empty() && e.name[0] == '.') continue;
      if (hidden_ && hidden_(dir / e.name)) continue;
      if (count_ == kMaxTreeEntries) {
        out_ += kTreeTruncatedLine;
        out_ += '\n';
        return false;
      }
      ++count_;
      out_.append(static_cast<size_t>(depth) * 2, ' ');
      out_ += e.name;
      if (e.dir) out_ += '/';
      out_ += '\n';
      if (e.dir && depth < 2 && !IsUnentered(e.name)) {
        if (!Walk(dir / e.name, depth + 1)) return false;
      }
    }
    return true;
  }
  std::string Take() { return std::move(out_); }

 private:
  const TreeHidden& hidden_;
  std::string out_;
  size_t count_ = 0;
};

}  // namespace

std::string GenerateFileTree(const fs::path& workspace, const TreeHidden& hidden) {
  TreeWriter w(hidden);
  w.Walk(workspace, 0);
  return w.Take();
}

std::string GetInitialContext(const fs::path& workspace, const TreeHidden& hidden) {
  return fmt::format("====\nINITIAL CONTEXT\n\nCurrent Working Directory: {}\n\nFile Structure:\n{}\n",
                     workspace.string(), GenerateFileTree(workspace, hidden));
}

}  // namespace quorvane::prompts
