/*
 * Keeps embedded documents in memory, finds the nearest ones to a query vector by comparing it
 * with the whole set, and persists them as one JSON array. Documents are immutable once stored and
 * shared by pointer, so snapshots and search results stay valid after the store's content is
 * swapped. Each entry caches its squared norm, which spares a search from recomputing it. One lock
 * guards the list of entries, and a second one puts saves in sequence. Loading and replacing build
 * the new list first and swap it in under the lock, so readers see the old content or the new, not
 * a mixture.
 */
#include "index/vector_store.hpp"

#include <charconv>
#include <cmath>
#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"
#include "paths/paths.hpp"
#include "platform/fs.hpp"
#include "provider/provider.hpp"

namespace quorvane::index {

namespace json = base::json;
using base::Json;

// Wraps each string as a value of its own, the same shape MetaFromJson rebuilds from a stored
// array, so readers handle fresh and loaded lists alike.
MetaValue::MetaValue(const std::vector<std::string>& list) {
  List out;
  out.reserve(list.size());
  for (const auto& s : list) out.emplace_back(s);
  v = std::move(out);
}

// ---- scoring ---------------------------------------------------------------------------

namespace {

// Returns the sum of squares without the root, which Cosine takes. Products are formed in float
// and then widened, as in the dot products.
double SquaredNorm(const std::vector<float>& a) {
  double sum = 0;
  for (float x : a) sum += static_cast<double>(x * x);
  return sum;
}

// Expects squared norms: a dot of 12 with 9 and 16 gives 12 / (3 * 4) = 1. A zero vector has no
// direction and scores 0, which avoids a division by zero.
double Cosine(double dot, double norm_a, double norm_b) {
  if (norm_a == 0 || norm_b == 0) return 0;
  return dot / (std::sqrt(norm_a) * std::sqrt(norm_b));
}

}  // namespace

double CosineSimilarity(const std::vector<float>& a, const std::vector<float>& b) {
  // Vectors of different lengths come from different spaces, so they count as unrelated instead of
  // failing.
  if (a.size() != b.size()) return 0;
  double dot = 0;
  for (size_t i = 0; i < a.size(); ++i) dot += static_cast<double>(a[i] * b[i]);
  return Cosine(dot, SquaredNorm(a), SquaredNorm(b));
}

// Selection by swapping: after pass i, r[i] holds the best score of what remained, so just `keep`
// places are put in order. Scores 1, 3, 2 with keep = 2 become 3, 1, 2, then 3, 2, 1, and are cut
// to 3, 2. Equal scores may change their relative order. The cost grows with keep times size,
// which suits small limits.
void SortTopResults(std::vector<SearchResult>& r, size_t keep) {
  const size_t passes = std::min(keep, r.size());
  for (size_t i = 0; i < passes; ++i) {
    for (size_t j = i + 1; j < r.size(); ++j) {
      if (r[i].Score < r[j].Score) std::swap(r[i], r[j]);
    }
  }
  if (r.size() > keep) r.resize(keep);
}

// ---- encoding --------------------------------------------------------------------------

namespace {

Json MetaToJson(const MetaValue& m) {
  return std::visit(
      [](const auto& x) -> Json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, MetaValue::List>) {
          Json arr = Json::array();
          for (const auto& e : x) arr.push_back(MetaToJson(e));
          return arr;
        } else if constexpr (std::is_same_v<T, base::RawJson>) {
          // Raw values already hold JSON text and go back in as that value, not as a quoted
          // string.
          return json::Raw(x);
        } else {
          return Json(x);
        }
      },
      m.v);
}

// Types are not fully kept across a save: numbers come back as double, so an integer does not
// return as one. Readers of loaded metadata must ask for a double.
MetaValue MetaFromJson(const Json& j) {
  if (j.is_null()) return {};
  if (j.is_boolean()) return MetaValue(j.get<bool>());
  if (j.is_number()) return MetaValue(j.get<double>());
  if (j.is_string()) return MetaValue(j.get<std::string>());
  if (j.is_array()) {
    MetaValue::List list;
    for (const auto& e : j) list.push_back(MetaFromJson(e));
    return MetaValue(std::move(list));
  }
  MetaValue out;
  // An object has no form of its own in MetaValue, so its text is kept whole and MetaToJson writes
  // it out again.
  out.v = base::RawJson{json::Dump(j)};
  return out;
}

void AppendString(std::string& out, std::string_view s) { out += json::Dump(Json(std::string(s))); }

base::Status AppendFloats(std::string& out, const std::vector<float>& v) {
  // An empty vector is written as null, which DecodeDocuments turns back into an empty one.
  if (v.empty()) {
    out += "null";
    return base::Ok();
  }
  out += '[';
  char buf[32];
  for (size_t i = 0; i < v.size(); ++i) {
    // JSON has no form for NaN or infinity. One such component fails the whole encoding, so Save
    // stops before writing the file.
    if (!std::isfinite(v[i])) return base::Fail("json: unsupported value: embedding component is not a finite number");
    if (i) out += ',';
    // Without a precision, to_chars gives the shortest text that reads back as the same float:
    // 0.1f becomes "0.1". It adds no terminator, hence the append up to res.ptr.
    auto res = std::to_chars(buf, buf + sizeof buf, v[i]);
    out.append(buf, res.ptr);
  }
  out += ']';
  return base::Ok();
}

}  // namespace

base::Result<std::string> EncodeDocuments(const std::vector<std::shared_ptr<const Document>>& docs) {
  std::string out = "[";
  for (size_t i = 0; i < docs.size(); ++i) {
    const Document& d = *docs[i];
    if (i) out += ',';
    out += "{\"id\":";
    AppendString(out, d.ID);
    out += ",\"file_path\":";
    AppendString(out, d.FilePath);
    out += ",\"content\":";
    AppendString(out, d.Content);
    out += fmt::format(",\"line_start\":{},\"line_end\":{},\"embedding\":", d.LineStart, d.LineEnd);
    if (auto s = AppendFloats(out, d.Embedding); !s) return base::Fail(s.error());
    // Empty metadata is left out; on reading, a missing key leaves Meta empty again.
    if (!d.Meta.empty()) {
      Json meta = Json::object();
      for (const auto& [k, v] : d.Meta) meta[k] = MetaToJson(v);
      out += ",\"metadata\":";
      out += json::Dump(meta);
    }
    out += '}';
  }
  out += ']';
  return out;
}

namespace {

// Appends to `out`, so the caller clears it first. On failure `out` may already hold the numbers
// read so far.
base::Status ParseFloats(std::string_view raw, std::vector<float>& out) {
  // raw is a JSON array text, already checked for balance by the scanner.
  size_t i = 0;
  auto skip_ws = [&] {
    while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\n' || raw[i] == '\r' || raw[i] == '\t')) ++i;
  };
  skip_ws();
  if (i >= raw.size() || raw[i] != '[') return base::Fail("invalid embedding: not a list of numbers");
  ++i;
  skip_ws();
  if (i < raw.size() && raw[i] == ']') return base::Ok();
  while (i < raw.size()) {
    skip_ws();
    float f = 0;
    const char* begin = raw.data() + i;
    const char* end = raw.data() + raw.size();
    // from_chars takes no leading '+' and JSON has none either.
    auto res = std::from_chars(begin, end, f);
    if (res.ec == std::errc::result_out_of_range) {
      // Beyond float range: the nearest float is what a JSON decoder into float gives.
      double d = 0;
      auto rd = std::from_chars(begin, end, d);
      // A number too large even for a double, such as 1e400, is refused.
      if (rd.ec != std::errc()) return base::Fail("invalid embedding: bad number");
      f = static_cast<float>(d);
      res.ptr = rd.ptr;
    } else if (res.ec != std::errc()) {
      return base::Fail("invalid embedding: not a list of numbers");
    }
    out.push_back(f);
    // Resume right after the number. A comma must then be followed by another number, so "[1,]"
    // fails on the next pass, and "[1 2]" fails below for want of a comma.
    i = static_cast<size_t>(res.ptr - raw.data());
    skip_ws();
    if (i < raw.size() && raw[i] == ',') {
      ++i;
      continue;
    }
    if (i < raw.size() && raw[i] == ']') return base::Ok();
    return base::Fail("invalid embedding: not a list of numbers");
  }
  return base::Fail("invalid embedding: unterminated list");
}

base::Result<std::string> ParseStringValue(std::string_view raw, std::string_view key) {
  // Plain strings without escapes are the common case.
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"' &&
      raw.substr(1, raw.size() - 2).find_first_of("\"\\") == std::string_view::npos) {
    return std::string(raw.substr(1, raw.size() - 2));
  }
  auto j = json::Parse(raw);
  if (!j) return base::Fail(j.error());
  if (j->is_null()) return std::string();
  if (!j->is_string()) return base::Fail(base::Errorf("invalid document: {} is not a string", key));
  return j->get<std::string>();
}

base::Result<int64_t> ParseIntValue(std::string_view raw, std::string_view key) {
  int64_t v = 0;
  auto res = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  // The number must use up the whole text, so "12.5" and "1e3" are refused instead of being read
  // as 12 and 1.
  if (res.ec == std::errc() && res.ptr == raw.data() + raw.size()) return v;
  if (raw == "null") return int64_t{0};
  return base::Fail(base::Errorf("invalid document: {} is not an integer", key));
}

}  // namespace

// Accepts null for the whole list as no documents. Unknown keys are ignored, while a known key
// with a wrong type fails the whole decode, so a caller never gets part of a list.
base::Result<std::vector<Document>> DecodeDocuments(std::string_view text) {
  std::vector<Document> out;
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed == "null") return out;
  auto elems = json::ArrayElements(trimmed);
  if (!elems) return base::Fail(elems.error());
  out.reserve(elems->size());
  for (std::string_view el : *elems) {
    // A null element still takes its place in the list, as a blank document.
    if (base::TrimSpace(el) == "null") {
      out.emplace_back();
      continue;
    }
    auto members = json::ObjectMembers(el);
    if (!members) return base::Fail(members.error());
    Document d;
    for (const auto& [key, raw] : *members) {
      if (key == "id" || key == "file_path" || key == "content") {
        auto s = ParseStringValue(raw, key);
        if (!s) return base::Fail(s.error());
        (key == "id" ? d.ID : key == "file_path" ? d.FilePath : d.Content) = std::move(*s);
      } else if (key == "line_start" || key == "line_end") {
        auto n = ParseIntValue(raw, key);
        if (!n) return base::Fail(n.error());
        (key == "line_start" ? d.LineStart : d.LineEnd) = *n;
      } else if (key == "embedding") {
        // If a key is repeated the last one wins; ParseFloats appends, so without the clear both
        // vectors would run together.
        d.Embedding.clear();
        if (raw != "null") {
          if (auto s = ParseFloats(raw, d.Embedding); !s) return base::Fail(s.error());
        }
      } else if (key == "metadata") {
        auto j = json::Parse(raw);
        if (!j) return base::Fail(j.error());
        d.Meta.clear();
        if (j->is_object()) {
          for (const auto& [k, v] : j->items()) d.Meta[k] = MetaFromJson(v);
        } else if (!j->is_null()) {
          return base::Fail("invalid document: metadata is not an object");
        }
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

// ---- store -----------------------------------------------------------------------------

LocalStore::Entry LocalStore::MakeEntry(Document doc) {
  Entry e;
  // The norm has to be taken before the document is moved away on the next line. It can't go
  // stale, as the stored document is const.
  e.norm = SquaredNorm(doc.Embedding);
  e.doc = std::make_shared<const Document>(std::move(doc));
  return e;
}

base::Result<std::unique_ptr<LocalStore>> LocalStore::Open(const fs::path& path) {
  auto store = std::make_unique<LocalStore>(path);
  std::error_code ec;
  (void)fs::status(path, ec);
  // A path whose status can't be read opens as an empty store. A file that is there but fails to
  // load is an error, since an empty store in its place would overwrite it on the next Save.
  if (!ec) {
    if (auto s = store->Load(); !s) return base::Fail(s.error());
  }
  return store;
}

void LocalStore::Add(const std::vector<Document>& docs) {
  std::vector<Entry> entries;
  entries.reserve(docs.size());
  // Copying and norms are done before taking the lock, to keep searches waiting for less time.
  // Documents are appended as given, with no check for an ID already present.
  for (const auto& d : docs) entries.push_back(MakeEntry(d));
  std::unique_lock lock(mu_);
  for (auto& e : entries) docs_.push_back(std::move(e));
}

void LocalStore::Clear() {
  // Declared before the lock, so it is destroyed after it: the old entries are freed once other
  // threads can proceed. Load and Replace order their vectors the same way.
  std::vector<Entry> old;
  std::unique_lock lock(mu_);
  old.swap(docs_);
}

size_t LocalStore::Count() const {
  std::shared_lock lock(mu_);
  return docs_.size();
}

base::Status LocalStore::Load() {
  auto text = platform::ReadFile(path_);
  if (!text) return base::Fail(text.error());
  auto decoded = DecodeDocuments(*text);
  if (!decoded) return base::Fail(decoded.error());
  std::vector<Entry> entries;
  entries.reserve(decoded->size());
  for (auto& d : *decoded) entries.push_back(MakeEntry(std::move(d)));
  std::unique_lock lock(mu_);
  // Reached only after reading and decoding have succeeded; a bad file leaves the current content
  // in place.
  docs_.swap(entries);
  return base::Ok();
}

base::Status LocalStore::Save() const {
  // Taken before the snapshot, so concurrent saves can't write an older state over a newer one.
  // Snapshot holds the entry lock just briefly, and encoding and writing don't block searches.
  std::lock_guard save_lock(save_mu_);
  std::vector<std::shared_ptr<const Document>> snapshot = Snapshot();
  if (path_.has_parent_path()) {
    if (auto s = platform::MakeDirs(path_.parent_path(), 0755); !s) return s;
  }
  auto text = EncodeDocuments(snapshot);
  if (!text) return base::Fail(text.error());
  return platform::WriteFileAtomic(path_, *text, 0644);
}

void LocalStore::Replace(const std::vector<Document>& docs) {
  std::vector<Entry> entries;
  entries.reserve(docs.size());
  for (const auto& d : docs) entries.push_back(MakeEntry(d));
  std::unique_lock lock(mu_);
  docs_.swap(entries);
}

// Copies pointers, not documents. The caller may use them after a Replace or Clear; IndexAll
// relies on this while it reuses old vectors.
std::vector<std::shared_ptr<const Document>> LocalStore::Snapshot() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<const Document>> out;
  out.reserve(docs_.size());
  for (const auto& e : docs_) out.push_back(e.doc);
  return out;
}

base::Result<std::vector<SearchResult>> LocalStore::Search(const std::vector<float>& query, size_t n) const {
  std::shared_lock lock(mu_);
  std::vector<SearchResult> results;
  if (docs_.empty()) return results;
  results.resize(docs_.size());
  const double qnorm = SquaredNorm(query);
  const size_t dim = query.size();
  const float* q = query.data();
  // Four documents per pass over the query; each sum still runs in index order, so the
  // scores equal CosineSimilarity's bit for bit.
  size_t k = 0;
  const size_t total = docs_.size();
  auto score_one = [&](size_t idx) {
    const auto& e = docs_[idx];
    results[idx].Doc = e.doc;
    // A vector of another length can't be compared; the document stays in the results with its
    // initial score.
    if (e.doc->Embedding.size() != dim) return;
    const float* d = e.doc->Embedding.data();
    double dot = 0;
    for (size_t i = 0; i < dim; ++i) dot += static_cast<double>(q[i] * d[i]);
    results[idx].Score = Cosine(dot, qnorm, e.norm);
  };
  // Ten documents make two groups of four, and the loop after this one scores the last two.
  while (k + 4 <= total) {
    const Entry* e[4] = {&docs_[k], &docs_[k + 1], &docs_[k + 2], &docs_[k + 3]};
    bool same = true;
    for (const Entry* x : e) same = same && x->doc->Embedding.size() == dim;
    // The joint loop reads `dim` components from all four vectors, so one of another length would
    // be read out of bounds. Such a group is scored singly.
    if (!same || dim == 0) {
      for (size_t t = 0; t < 4; ++t) score_one(k + t);
      k += 4;
      continue;
    }
    const float* d0 = e[0]->doc->Embedding.data();
    const float* d1 = e[1]->doc->Embedding.data();
    const float* d2 = e[2]->doc->Embedding.data();
    const float* d3 = e[3]->doc->Embedding.data();
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (size_t i = 0; i < dim; ++i) {
      const float qi = q[i];
      // The product must stay in float before widening; multiplying as double would give other low
      // bits than CosineSimilarity.
      s0 += static_cast<double>(qi * d0[i]);
      s1 += static_cast<double>(qi * d1[i]);
      s2 += static_cast<double>(qi * d2[i]);
      s3 += static_cast<double>(qi * d3[i]);
    }
    const double sums[4] = {s0, s1, s2, s3};
    for (size_t t = 0; t < 4; ++t) {
      results[k + t].Doc = e[t]->doc;
      results[k + t].Score = Cosine(sums[t], qnorm, e[t]->norm);
    }
    k += 4;
  }
  for (; k < total; ++k) score_one(k);
  // The results hold their own pointers to the documents, so sorting needs no lock and writers can
  // go ahead.
  lock.unlock();
  SortTopResults(results, n);
  return results;
}

// ---- embedder adapter and store locations ----------------------------------------------

ProviderEmbedder::ProviderEmbedder(std::shared_ptr<provider::Provider> provider, std::string model)
    : provider_(std::move(provider)), model_(std::move(model)) {}

base::Result<std::vector<std::vector<float>>> ProviderEmbedder::Embed(const base::Context& ctx,
                                                                     const std::vector<std::string>& texts) {
  if (!provider_) return base::Fail("no embedding provider");
  return provider_->Embed(ctx, texts);
}

// Labels vectors as provider name and model, so changing either makes IndexAll embed again.
// Without a provider or model the result is empty, which turns reuse off.
std::string ProviderEmbedder::Identity() const {
  if (!provider_ || model_.empty()) return {};
  return provider_->Name() + "/" + model_;
}

// The workspace hash gives each workspace its own directory, whereas the memory store below is one
// file shared by them all.
fs::path IndexStorePath(const fs::path& workspace) {
  return paths::GetGlobalDir() / "index" / paths::GetWorkspaceHash(workspace) / "index.vdb";
}

fs::path MemoryStorePath() { return paths::GetGlobalDir() / "memory.vdb"; }

}  // namespace quorvane::index
