#include "apm/model/aggregates.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace apm::model {
namespace {

// Counters are plain int64 sums of daemon figures; on overflow they wrap like
// two's complement machine integers instead of being undefined.
void Add(int64_t& to, int64_t v) { to = static_cast<int64_t>(static_cast<uint64_t>(to) + static_cast<uint64_t>(v)); }

// Wide intermediate products: count × average must not overflow for any
// pair of int64 inputs; the quotient is truncated toward zero.
int64_t Quotient(__int128 num, __int128 den) { return static_cast<int64_t>(num / den); }

void MergeHistogram(std::optional<Histogram>& to, std::optional<Histogram>& from) {
  if (!from) return;
  if (to) {
    to->Merge(*from);
  } else {
    to = std::move(from);
  }
}

// For each incoming record: merge into the receiving one of the same key, or
// take the record itself when the key is new (or held only a null). Both maps
// are sorted the same way, so comparable sizes are walked side by side, and
// new records move over with their map nodes, without copying keys.
template <class V, class MergeFn>
void MergeOrAdopt(std::optional<Object<std::unique_ptr<V>>>& to, std::optional<Object<std::unique_ptr<V>>>& from,
                  MergeFn merge) {
  if (!from) return;
  const bool walk = !to || to->size() <= 8 * from->size();
  typename Object<std::unique_ptr<V>>::iterator at;
  if (to) at = to->begin();
  for (auto it = from->begin(); it != from->end();) {
    const auto next = std::next(it);
    if (it->second) {
      if (!to) {
        to.emplace();
        at = to->begin();
      }
      // One three-way comparison per step: keys are mostly long names.
      int order = 1;
      if (walk) {
        while (at != to->end() && (order = at->first.compare(it->first)) < 0) ++at;
      } else {
        at = to->lower_bound(it->first);
        if (at != to->end()) order = at->first.compare(it->first);
      }
      if (at != to->end() && order == 0) {
        if (at->second) {
          merge(*at->second, *it->second);
        } else {
          at->second = std::move(it->second);
        }
      } else {
        at = to->insert(at, from->extract(it));
      }
    }
    it = next;
  }
}

// Comma-separated host lists: pieces of both sides in order, each once.
// The list of an error grows with every server that reports it, so past a
// few pieces the check for an earlier equal one goes through a hash set
// instead of a scan (a scan makes tens of thousands of hosts take seconds).
std::string UnionOfHosts(std::string_view a, std::string_view b) {
  constexpr size_t kScanned = 16;
  std::vector<std::string_view> pieces;
  std::unordered_set<std::string_view> seen;
  auto add = [&](std::string_view piece) {
    if (pieces.size() < kScanned) {
      if (std::find(pieces.begin(), pieces.end(), piece) != pieces.end()) return;
      pieces.push_back(piece);
      if (pieces.size() == kScanned) seen.insert(pieces.begin(), pieces.end());
    } else if (seen.insert(piece).second) {
      pieces.push_back(piece);
    }
  };
  auto split = [&](std::string_view s) {
    for (;;) {
      const size_t comma = s.find(',');
      add(s.substr(0, comma));
      if (comma == std::string_view::npos) break;
      s.remove_prefix(comma + 1);
    }
  };
  split(a);
  split(b);
  std::string out;
  out.reserve(a.size() + b.size() + 1);
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += ',';
    out += pieces[i];
  }
  return out;
}

// Process-group request counts are unsigned 32-bit on the wire; a sum past
// the maximum is held there rather than wrapping to a small count.
void AddRequests(uint32_t& to, uint32_t v) {
  if (__builtin_add_overflow(to, v, &to)) to = std::numeric_limits<uint32_t>::max();
}

bool IsEmpty(const PhpProcessGroupInfo& g) {
  return !g.ProcessGroup && g.Requests == 0 && g.PhpInfo == records::PhpinfoPayload{};
}

// One PHP process group seen by several servers: their requests add up, and
// the description is the first one that was given.
void MergeProcessGroup(PhpProcessGroupInfo& to, PhpProcessGroupInfo& from) {
  AddRequests(to.Requests, from.Requests);
  if (!to.ProcessGroup) to.ProcessGroup = std::move(from.ProcessGroup);
  if (to.PhpInfo == records::PhpinfoPayload{}) to.PhpInfo = std::move(from.PhpInfo);
}

}  // namespace

AggregatedError& AggregatedError::Merge(const AggregatedError& incoming) {
  Add(Occurances, incoming.Occurances);
  if (incoming.Operations && !incoming.Operations->empty()) {
    if (!Operations) Operations.emplace();
    for (const auto& [op, n] : *incoming.Operations) Add((*Operations)[op], n);
  }
  if (!Error.Annotations) Error.Annotations.emplace();
  const Object<std::string>* in = incoming.Error.Annotations ? &*incoming.Error.Annotations : nullptr;
  if (auto b = in ? in->find("server.host") : Object<std::string>::const_iterator{}; in && b != in->end()) {
    auto a = Error.Annotations->find("server.host");
    if (a != Error.Annotations->end()) {
      a->second = UnionOfHosts(a->second, b->second);
    } else {
      Error.Annotations->emplace("server.host", b->second);
    }
  }
  return *this;
}

AggregatedDownstream& AggregatedDownstream::Merge(AggregatedDownstream* incoming) {
  if (incoming == nullptr || !incoming->histogram) return *this;
  Add(Count, incoming->Count);
  Add(Dropped, incoming->Dropped);
  MergeHistogram(histogram, incoming->histogram);
  return *this;
}

AggregatedOperation& AggregatedOperation::Merge(AggregatedOperation& incoming) {
  const int64_t c1 = Count;
  const int64_t c2 = incoming.Count;
  Add(ErrorCount, incoming.ErrorCount);
  Add(ResponseTimeTargetExceededCount, incoming.ResponseTimeTargetExceededCount);
  Add(Impact, incoming.Impact);
  Max = std::max(Max, incoming.Max);
  MemoryMax = std::max(MemoryMax, incoming.MemoryMax);
  const __int128 sum = static_cast<__int128>(c1) + c2;
  // Counts are never negative in real uploads; a pair summing to zero would
  // divide by zero, so the averages then stay as they are.
  if ((c1 > 0 || c2 > 0) && sum != 0) {
    MemoryAvg = Quotient(static_cast<__int128>(c1) * MemoryAvg + static_cast<__int128>(c2) * incoming.MemoryAvg, sum);
  }
  if (c1 > 0 && c2 > 0) {
    Average = static_cast<int64_t>(static_cast<__int128>(Quotient(static_cast<__int128>(c1) * Average, sum)) +
                                   Quotient(static_cast<__int128>(c2) * incoming.Average, sum));
  } else if (incoming.Average > 0) {
    Average = incoming.Average;
  }
  Add(Count, incoming.Count);
  Add(PageCacheHits, incoming.PageCacheHits);
  Add(PageCacheMisses, incoming.PageCacheMisses);
  Add(Crawlers, incoming.Crawlers);
  Add(Dropped, incoming.Dropped);
  MergeHistogram(responseHistogram, incoming.responseHistogram);
  if (responseHistogram) Percentile95 = responseHistogram->ValueAtPercentile(95);
  MergeOrAdopt(Downstream, incoming.Downstream,
               [](AggregatedDownstream& to, AggregatedDownstream& from) { to.Merge(&from); });
  return *this;
}

AggregatedService& AggregatedService::Merge(AggregatedService& incoming) {
  Add(Count, incoming.Count);
  Add(ErrorCount, incoming.ErrorCount);
  Add(PageCacheHits, incoming.PageCacheHits);
  Add(PageCacheMisses, incoming.PageCacheMisses);
  Add(Crawlers, incoming.Crawlers);
  Add(Dropped, incoming.Dropped);
  Add(ResponseTimeTargetExceededCount, incoming.ResponseTimeTargetExceededCount);
  MergeHistogram(responseHistogram, incoming.responseHistogram);

  if (incoming.ErrorMap && !incoming.ErrorMap->empty()) {
    if (!ErrorMap) ErrorMap.emplace();
    for (const auto& [type, n] : *incoming.ErrorMap) Add((*ErrorMap)[type], n);
  }
  if (incoming.PhpProcessGroups && !incoming.PhpProcessGroups->empty()) {
    if (!PhpProcessGroups) PhpProcessGroups.emplace();
    for (auto& [id, group] : *incoming.PhpProcessGroups) {
      auto [at, isNew] = PhpProcessGroups->try_emplace(id, std::move(group));
      if (!isNew) MergeProcessGroup(at->second, group);
    }
  }
  if ((!PrimaryProcessGroup || IsEmpty(*PrimaryProcessGroup)) && incoming.PrimaryProcessGroup &&
      !IsEmpty(*incoming.PrimaryProcessGroup)) {
    PrimaryProcessGroup = std::move(incoming.PrimaryProcessGroup);
  }

  if (!Operations) Operations.emplace();
  MergeOrAdopt(Operations, incoming.Operations,
               [](AggregatedOperation& to, AggregatedOperation& from) { to.Merge(from); });
  if (!Downstream) Downstream.emplace();
  MergeOrAdopt(Downstream, incoming.Downstream,
               [](AggregatedDownstream& to, AggregatedDownstream& from) { to.Merge(&from); });
  if (!StatusCodes) StatusCodes.emplace();
  if (incoming.StatusCodes) {
    for (const auto& [code, n] : *incoming.StatusCodes) Add((*StatusCodes)[code], n);
  }

  if (incoming.ObservationChanges && !incoming.ObservationChanges->empty()) {
    if (!ObservationChanges) ObservationChanges.emplace();
    ObservationChanges->insert(ObservationChanges->end(), std::make_move_iterator(incoming.ObservationChanges->begin()),
                               std::make_move_iterator(incoming.ObservationChanges->end()));
  }
  if (incoming.ErrorObservations && !incoming.ErrorObservations->empty()) {
    if (!ErrorObservations) ErrorObservations.emplace();
    std::unordered_set<std::string> seen(ErrorObservations->begin(), ErrorObservations->end());
    for (std::string& text : *incoming.ErrorObservations) {
      if (seen.insert(text).second) ErrorObservations->push_back(std::move(text));
    }
  }
  if (incoming.IgnoredTransactionsActivity && !incoming.IgnoredTransactionsActivity->empty()) {
    if (!IgnoredTransactionsActivity) IgnoredTransactionsActivity.emplace();
    for (const auto& [name, ignored] : *incoming.IgnoredTransactionsActivity) {
      (*IgnoredTransactionsActivity)[name] = true;
    }
  }
  return *this;
}

AggregatedMeasurements& AggregatedMeasurements::Merge(AggregatedMeasurements& incoming) {
  MergeOrAdopt(Services, incoming.Services, [](AggregatedService& to, AggregatedService& from) { to.Merge(from); });
  MergeOrAdopt(Errors, incoming.Errors, [](AggregatedError& to, AggregatedError& from) { to.Merge(from); });
  MergeOrAdopt(Deprecations, incoming.Deprecations, [](AggregatedError& to, AggregatedError& from) { to.Merge(from); });
  if (incoming.Variables && !incoming.Variables->empty()) {
    if (!Variables) Variables.emplace();
    for (auto& [name, value] : *incoming.Variables) (*Variables)[name] = std::move(value);
  }
  return *this;
}

}  // namespace apm::model
