/*
 * Reads and writes the two trace members with codecs of their own: a span's batch and a trace's
 * metrics. The codecs handle null themselves; SpanBatchCodec hands the object to ReadSpanBatch and
 * WriteSpanBatch, while MetricsCodec refuses everything except null. Failures are reported through
 * the reader and passed up as false.
 */
#include "apm/records/traces.h"

namespace apm::records {

bool ReadSpanBatch(json::Reader& r, SpanBatch& out) {
  if (r.Peek() != '{') return r.WrongKind("span batch object");
  return r.ReadObject([&](std::string_view key) {
    std::uint64_t* target = nullptr;
    if (key == "s")
      target = &out.Count;
    else if (key == "d")
      target = &out.Duration;
    if (target == nullptr) return r.SkipValue();
    // A null leaves the field as it was, which is 0 for the fresh batch that SpanBatchCodec::Read
    // passes in.
    if (r.TryNull()) return true;
    std::string_view token;
    if (!r.ReadNumberToken(token)) return false;
    std::uint64_t v = 0;
    for (const char c : token) {
      if (c < '0' || c > '9')
        return r.Fail(json::ErrorCode::kRefused, "span batch count must be an unsigned decimal integer");
      const auto d = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, so v cannot wrap. With v at 1844674407370955161, a digit 5 gives
      // exactly UINT64_MAX and passes, while a 6 lowers the bound to 1844674407370955160 and is
      // refused.
      if (v > (UINT64_MAX - d) / 10) return r.Fail(json::ErrorCode::kOutOfRange, "span batch count out of range");
      v = v * 10 + d;
    }
    *target = v;
    return true;
  });
}

void WriteSpanBatch(json::Writer& w, const SpanBatch& batch) {
  w.Raw("{\"s\":");
  w.Integer(batch.Count);
  w.Raw(",\"d\":");
  w.Integer(batch.Duration);
  w.Char('}');
}

bool SpanBatchCodec::Read(json::Reader& r, std::optional<SpanBatch>& v) {
  if (r.TryNull()) {
    v.reset();
    return true;
  }
  // Parsing into a local keeps the caller's value unchanged when the read fails halfway.
  SpanBatch batch;
  if (!ReadSpanBatch(r, batch)) return false;
  v = batch;
  return true;
}

void SpanBatchCodec::Write(json::Writer& w, const std::optional<SpanBatch>& v) {
  if (v)
    WriteSpanBatch(w, *v);
  else
    w.Null();
}

bool MetricsCodec::Read(json::Reader& r, std::optional<MeasurementRecorder>& v) {
  if (r.TryNull()) {
    v.reset();
    return true;
  }
  return r.Fail(json::ErrorCode::kRefused, "\"Metrics\" must be null");
}

}  // namespace apm::records
