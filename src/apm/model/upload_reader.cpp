#include "apm/model/upload_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>
#include <vector>

#include "apm/model/wire.h"

namespace apm::model {
namespace {
// Set while DecodeUploadForMerge reads, on its thread only.
thread_local bool tImportWhileReading = false;
// The sparse counts of the snapshot being read then, in the order read.
thread_local std::vector<std::pair<int64_t, int64_t>> tSparse;

// Ascending indexes, each once, the later of equal ones kept (as a map
// assigned in reading order would hold them). Writers sort keys as texts
// ("100" < "12" < "3"), so a list is mostly ascending within each count of
// digits: one stable pass by digit count puts it in order, and only other
// lists (or negative indexes) need a sort.
void SortSparse(std::vector<std::pair<int64_t, int64_t>>& v) {
  const auto byIndex = [](const auto& a, const auto& b) { return a.first < b.first; };
  const auto ascending = [&] { return std::is_sorted(v.begin(), v.end(), byIndex); };
  if (!ascending()) {
    // Buckets by width(): 0 for zero, then 1..19 digits (20 for a negative
    // index, which sends the list to the sort anyway).
    constexpr size_t kWidths = 21;
    size_t starts[kWidths + 1] = {};
    bool negative = false;
    // Digits of i > 0: estimated from its bits, then one comparison.
    const auto width = [](int64_t i) {
      static constexpr auto kPowers = [] {
        std::array<uint64_t, 20> p{};
        p[0] = 1;
        for (size_t k = 1; k < p.size(); ++k) p[k] = p[k - 1] * 10;
        return p;
      }();
      const auto x = static_cast<uint64_t>(i);
      const size_t w = (static_cast<size_t>(std::bit_width(x)) * 1233) >> 12;  // floor(log10(2^bits))
      return w + (x >= kPowers[w]);
    };
    for (const auto& e : v) {
      negative |= e.first < 0;
      ++starts[width(e.first) + 1];
    }
    if (!negative) {
      for (size_t w = 1; w <= kWidths; ++w) starts[w] += starts[w - 1];
      thread_local std::vector<std::pair<int64_t, int64_t>> byWidth;
      byWidth.resize(v.size());
      for (const auto& e : v) byWidth[starts[width(e.first)]++] = e;
      std::copy(byWidth.begin(), byWidth.end(), v.begin());
      if (byWidth.capacity() > (size_t{1} << 16)) std::vector<std::pair<int64_t, int64_t>>().swap(byWidth);
    }
    if (negative || !ascending()) std::stable_sort(v.begin(), v.end(), byIndex);
  }
  size_t kept = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (kept > 0 && v[kept - 1].first == v[i].first) {
      v[kept - 1] = v[i];
    } else {
      v[kept++] = v[i];
    }
  }
  v.resize(kept);
}
}  // namespace

bool BucketsCodec::Read(json::Reader& r, Map& m) {
  if (!tImportWhileReading) return json::Codec<Map>::Read(r, m);
  m.clear();
  tSparse.clear();
  if (r.TryNull()) return true;
  if (r.Peek() != '{') return r.WrongKind("object");
  return r.ReadObject([&](std::string_view text) {
    int64_t index = 0;
    int64_t count = 0;
    if (!json::MapKey<int64_t>::Parse(r, text, index) || !json::Codec<int64_t>::Read(r, count)) return false;
    if (!r.Room(tSparse)) return false;
    tSparse.emplace_back(index, count);
    return true;
  });
}

namespace {
// A non-negative integer of 1 to 18 digits without a leading zero at the
// front of `s`, which must go on past it: the digits' count, or 0.
size_t PlainInteger(std::string_view s, int64_t& v) {
  // Up to seven digits and the byte after them in one load, without a branch
  // per digit; longer numbers and the end of the input go the slow way.
  if (s.size() >= 8) {
    uint64_t w;
    std::memcpy(&w, s.data(), sizeof w);
    const unsigned n = json::Reader::DigitRun(w);
    if (n < 8) {
      if (n == 0 || (s[0] == '0' && n > 1)) return 0;
      v = static_cast<int64_t>(json::Reader::DigitsValue(w, n));
      return n;
    }
  }
  size_t i = 0;
  int64_t m = 0;
  while (i < s.size() && i < 18 && s[i] >= '0' && s[i] <= '9') m = m * 10 + (s[i++] - '0');
  if (i == 0 || i == s.size() || (s[0] == '0' && i > 1) || (s[i] >= '0' && s[i] <= '9')) return 0;
  v = m;
  return i;
}

// The snapshot as the proxy and daemons write it, {"ltv":L,"htv":H,"sf":S}
// with "v":[...] or nothing after "sf", and no blanks, read by its bytes
// instead of member by member: the same snapshot for a fraction of the work
// per histogram. `taken` is false, with nothing consumed, when the bytes are
// laid out any other way; false is returned on an error in the count list,
// the one the record reader gives there.
bool ReadCompactSnapshot(json::Reader& r, HdrSnapshot& s, bool& taken) {
  taken = false;
  const size_t start = r.Offset();
  std::string_view in = r.Rest();
  int64_t v[3];
  static constexpr std::string_view kKeys[] = {R"({"ltv":)", R"(,"htv":)", R"(,"sf":)"};
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    if (in.substr(at, kKeys[i].size()) != kKeys[i]) return true;
    at += kKeys[i].size();
    const size_t n = PlainInteger(in.substr(at), v[i]);
    if (n == 0) return true;
    at += n;
  }
  constexpr std::string_view kValues = R"(,"v":)";
  if (in.substr(at, 1) == "}") {
    s.Values.clear();
    r.Skip(at + 1);
  } else {
    if (in.substr(at, kValues.size()) != kValues || in.substr(at + kValues.size(), 1) != "[") return true;
    r.Skip(at + kValues.size());
    if (!CountListCodec::Read(r, s.Values)) return false;
    if (r.Rest().substr(0, 1) != "}") {
      s.Values.clear();
      r.Rewind(start);
      return true;
    }
    r.Skip(1);
  }
  s.LowestTrackableValue = v[0];
  s.HighestTrackableValue = v[1];
  s.SignificantFigures = v[2];
  taken = true;
  return true;
}

// The snapshot's members, as the record reader matches keys exactly.
enum SnapshotKey { kLtv, kHtv, kSf, kCounts, kSkipped, kBuckets, kValues, kOtherKey };
constexpr std::string_view kSnapshotKeys[] = {"ltv", "htv", "sf", "c", "sk", "b", "v"};

SnapshotKey SnapshotKeyOf(std::string_view k) {
  switch (k.size()) {
    case 1:
      return k[0] == 'c' ? kCounts : k[0] == 'b' ? kBuckets : k[0] == 'v' ? kValues : kOtherKey;
    case 2:
      return k == "sf" ? kSf : k == "sk" ? kSkipped : kOtherKey;
    case 3:
      return k == "ltv" ? kLtv : k == "htv" ? kHtv : kOtherKey;
    default:
      return kOtherKey;
  }
}

// Whether the record reader would take `key`, which matches no member
// exactly, for a member by case folding. Folding keeps an ASCII key's length.
bool FoldsToSnapshotKey(std::string_view key) {
  const bool ascii = std::all_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii && key.size() > 3) return false;
  return std::any_of(std::begin(kSnapshotKeys), std::end(kSnapshotKeys),
                     [&](std::string_view k) { return json::detail::EqualFold(k, key); });
}

// Sparse counts as writers lay them out, {"12":3,"40":1}: keys of plain
// digits, counts of at most 18 digits without a leading zero, no blanks; into
// tSparse as BucketsCodec::Read puts them. False when laid out any other way
// (or past the budget), to be read again by the record reader.
bool ReadPlainSparse(json::Reader& r) {
  const std::string_view in = r.Rest();
  if (in.size() < 2 || in[0] != '{') return false;
  size_t at = 1;
  if (in[at] == '}') {
    r.Skip(2);
    return true;
  }
  for (;;) {
    if (at >= in.size() || in[at] != '"') return false;
    ++at;
    int64_t index = 0;
    const size_t start = at;
    uint64_t w = 0;
    unsigned digits = 8;
    if (in.size() - at >= 8) {
      std::memcpy(&w, in.data() + at, sizeof w);
      digits = json::Reader::DigitRun(w);
    }
    if (digits - 1 < 7) {  // 1 to 7 digits, read at once
      index = static_cast<int64_t>(json::Reader::DigitsValue(w, digits));
      at += digits;
    }
    while (at < in.size() && at - start < 18 && in[at] >= '0' && in[at] <= '9') index = index * 10 + (in[at++] - '0');
    if (at == start || in.substr(at, 2) != "\":") return false;
    at += 2;
    const bool negative = at < in.size() && in[at] == '-';
    at += negative;
    int64_t count = 0;
    const size_t n = PlainInteger(in.substr(at), count);
    if (n == 0) return false;
    at += n;
    if (!r.Room(tSparse)) return false;
    tSparse.emplace_back(index, negative ? -count : count);
    if (in[at] == '}') {
      r.Skip(at + 1);
      return true;
    }
    if (in[at] != ',') return false;
    ++at;
  }
}

// A snapshot in any other member order, with members no snapshot has: the
// members read as the record reader reads them, but matched by one switch and
// with sparse counts read by their bytes. A snapshot that gives a member
// twice, a null, a key that only matches by case folding, or anything the
// record reader would refuse is not read here: false, with the reader back
// where it was, and `s` to be reset.
bool ReadSnapshotAnyOrder(json::Reader& r, HdrSnapshot& s) {
  // The keys are guessed, in any order: a masked compare each, instead of
  // scanning every key.
  static const auto kPatterns = [] {
    std::array<json::Reader::KeyPattern, std::size(kSnapshotKeys)> p;
    for (size_t i = 0; i < p.size(); ++i) p[i] = json::Reader::KeyPattern::Of(kSnapshotKeys[i]);
    return p;
  }();
  const json::Reader::Mark mark = r.Here();
  unsigned seen = 0;
  const auto member = [&](SnapshotKey k) {
    if ((seen & (1u << k)) != 0 || r.Peek() == 'n') return false;
    seen |= 1u << k;
    switch (k) {
      case kLtv:
        return r.ReadInteger(s.LowestTrackableValue);
      case kHtv:
        return r.ReadInteger(s.HighestTrackableValue);
      case kSf:
        return r.ReadInteger(s.SignificantFigures);
      case kSkipped:
        return r.ReadInteger(s.Skipped);
      case kCounts:
        return CountListCodec::Read(r, s.Counts);
      case kValues:
        return CountListCodec::Read(r, s.Values);
      case kBuckets:
        return ReadPlainSparse(r);
      case kOtherKey:
        break;
    }
    return false;
  };
  const bool ok = r.ReadObjectGuessing(
      kPatterns.size(), [&](size_t i) -> const json::Reader::KeyPattern& { return kPatterns[i]; },
      [&](size_t i) { return member(static_cast<SnapshotKey>(i)); },
      [&](std::string_view key) {
        const SnapshotKey k = SnapshotKeyOf(key);
        if (k == kOtherKey) return !FoldsToSnapshotKey(key) && r.SkipValue();
        return member(k);
      });
  if (!ok) r.GoBack(mark);
  return ok;
}
}  // namespace

bool ReadHistogramMember(json::Reader& r, std::unique_ptr<HdrSnapshot>& snapshot, std::optional<Histogram>& live) {
  if (!tImportWhileReading) return json::Codec<std::unique_ptr<HdrSnapshot>>::Read(r, snapshot);
  if (r.TryNull()) {
    snapshot.reset();
    live.reset();
    return true;
  }
  if (r.Peek() != '{') return r.WrongKind("object");
  // One snapshot record for the thread, its count lists reused from one
  // histogram to the next.
  thread_local HdrSnapshot scratch;
  const auto reset = [] {
    scratch.LowestTrackableValue = 0;
    scratch.HighestTrackableValue = 0;
    scratch.SignificantFigures = 0;
    scratch.Counts.clear();
    scratch.Skipped = 0;
    scratch.Buckets.clear();
    scratch.Values.clear();
    tSparse.clear();
  };
  reset();
  bool compact = false;
  if (!ReadCompactSnapshot(r, scratch, compact)) return false;
  if (!compact && !ReadSnapshotAnyOrder(r, scratch)) {
    reset();
    if (!json::detail::ReadMembers(r, scratch)) return false;
  }
  // The live histogram holds at most one bin per entry read.
  if (!r.Charge((scratch.Counts.size() + scratch.Values.size() + tSparse.size()) * sizeof(Histogram::Bin)))
    return false;
  SortSparse(tSparse);
  if (auto h = tSparse.empty() ? scratch.Import() : scratch.ImportWithSparse(tSparse)) {
    live = std::move(*h);
    snapshot.reset();
  } else {
    // Kept as read: ImportHistograms reports it in its turn.
    if (!r.Charge(sizeof(HdrSnapshot) + tSparse.size() * json::detail::kMapEntryBytes<BucketsCodec::Map>)) return false;
    for (const auto& [index, count] : tSparse) scratch.Buckets.emplace_hint(scratch.Buckets.end(), index, count);
    snapshot = std::make_unique<HdrSnapshot>(std::move(scratch));
    scratch = HdrSnapshot{};
    live.reset();
  }
  // Keep the lists from holding on to one huge snapshot for the thread's life.
  if (scratch.Values.capacity() > (size_t{1} << 16)) std::vector<int64_t>().swap(scratch.Values);
  if (scratch.Counts.capacity() > (size_t{1} << 16)) std::vector<int64_t>().swap(scratch.Counts);
  if (tSparse.capacity() > (size_t{1} << 16)) std::vector<std::pair<int64_t, int64_t>>().swap(tSparse);
  return true;
}

namespace {
// Set while DecodeUploadForMerge reads for merging into an aggregate, on its
// thread only.
thread_local const AggregatedMeasurements* tMergeTarget = nullptr;

const json::detail::ReadEntry* EntryOf(const std::vector<json::detail::ReadEntry>& table, std::string_view key) {
  for (const auto& e : table)
    if (e.pattern.key == key) return &e;
  std::abort();  // a key the record does not declare
}

// An error record of an upload whose id the receiving aggregate holds: merging
// takes its occurrences, operations and "error"'s annotations, so only those
// are kept. Everything else is skimmed: the same checks, errors and charges as
// reading it (Codec<std::unique_ptr<AggregatedError>>::Read), nothing made.
bool ReadErrorForMerge(json::Reader& r, std::unique_ptr<AggregatedError>& error) {
  using json::detail::ReadEntry;
  static const auto& errorTable = json::detail::ReadTable<AggregatedError>();
  static const auto& dataTable = json::detail::ReadTable<ErrorData>();
  static const ReadEntry* const kData = EntryOf(errorTable, "error");
  static const ReadEntry* const kOperations = EntryOf(errorTable, "ops");
  static const ReadEntry* const kOccurrences = EntryOf(errorTable, "num");
  static const ReadEntry* const kAnnotations = EntryOf(dataTable, "annotations");
  if (r.TryNull()) {
    error.reset();
    return true;
  }
  if (!r.Charge(sizeof(AggregatedError))) return false;
  error = std::make_unique<AggregatedError>();
  if (r.TryNull()) return true;
  if (r.Peek() != '{') return r.WrongKind("object");
  return json::detail::ReadMembersWith(r, errorTable, [&](const ReadEntry* e) {
    if (e == kOperations || e == kOccurrences) return json::detail::ReadEntryInto(r, e, error.get());
    if (e != kData) return json::detail::SkimEntry<AggregatedError>(r, e);
    // As Codec<ErrorData>::Read: null leaves it, a later one replaces it.
    if (r.TryNull()) return true;
    if (r.Peek() != '{') return r.WrongKind("object");
    error->Error = ErrorData{};
    return json::detail::ReadMembersWith(r, dataTable, [&](const ReadEntry* d) {
      return d == kAnnotations ? json::detail::ReadEntryInto(r, d, &error->Error)
                               : json::detail::SkimEntry<ErrorData>(r, d);
    });
  });
}
}  // namespace

template <bool Deprecations>
bool ErrorMapCodec<Deprecations>::Read(json::Reader& r, std::optional<ErrorMapOf>& m) {
  const std::optional<ErrorMapOf>* held = tMergeTarget == nullptr ? nullptr
                                          : Deprecations          ? &tMergeTarget->Deprecations
                                                                  : &tMergeTarget->Errors;
  if (held == nullptr || !*held || (*held)->empty()) return Plain::Read(r, m);
  // As Plain::Read and json::detail::ReadMap read it, with the records the
  // target holds read by ReadErrorForMerge.
  if (r.TryNull()) {
    m.reset();
    return true;
  }
  ErrorMapOf& map = m.emplace();
  if (r.Peek() != '{') return r.WrongKind("object");
  return r.ReadObject([&](std::string_view keyText) {
    if (!r.Charge(json::detail::kMapEntryBytes<ErrorMapOf> + keyText.size())) return false;
    std::string key(keyText);
    std::unique_ptr<AggregatedError> value;
    const auto at = (*held)->find(key);
    const bool merged = at != (*held)->end() && at->second != nullptr;
    if (!(merged ? ReadErrorForMerge(r, value) : json::detail::ReadFresh(r, value))) return false;
    if (map.empty() || map.rbegin()->first < key) {
      map.emplace_hint(map.end(), std::move(key), std::move(value));
    } else {
      map.insert_or_assign(std::move(key), std::move(value));
    }
    return true;
  });
}

template struct ErrorMapCodec<false>;
template struct ErrorMapCodec<true>;

json::Result<MeasurementsUpload> DecodeUploadForMerge(std::string_view text, size_t memoryBudget,
                                                      const AggregatedMeasurements* target) {
  struct Scope {
    explicit Scope(const AggregatedMeasurements* target) {
      tImportWhileReading = true;
      tMergeTarget = target;
    }
    ~Scope() {
      tImportWhileReading = false;
      tMergeTarget = nullptr;
    }
  } scope(target);
  return json::DecodeFirst<MeasurementsUpload>(text, memoryBudget);
}

json::Result<MeasurementsUpload> DecodeUploadForMerge(std::string_view text, size_t memoryBudget) {
  return DecodeUploadForMerge(text, memoryBudget, nullptr);
}

json::Result<MeasurementsUpload> DecodeUploadForMerge(std::string_view text) {
  return DecodeUploadForMerge(text, json::DefaultMemoryBudget(text.size()));
}

}  // namespace apm::model
