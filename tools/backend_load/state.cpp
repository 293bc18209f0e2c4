/*
 * Holds what the simulator counts and how it is told to answer. ParseBehaviour turns a JSON object
 * into a Behaviour; Script queues such behaviours and TakeRequest hands them out, falling back on
 * the default. Submissions are summed by key and environment in two tables, received and refused,
 * and the Json methods write snapshots of it all. The State methods that are called from outside
 * lock mu_, while Count, WriteTable and Table::At take no lock and rely on their caller holding
 * it.
 */
#include "state.h"

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "py_json.h"

namespace backendload {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Limits the error texts that are kept, not the count of errors.
constexpr size_t kMaxErrors = 20;

// Accepts numbers written as strings too, so "503" works like 503. Booleans, null and containers
// give nullopt.
std::optional<double> Number(element e) {
  switch (e.type()) {
    case element_type::INT64:
      return static_cast<double>(int64_t(e));
    case element_type::UINT64:
      return static_cast<double>(uint64_t(e));
    case element_type::DOUBLE:
      return double(e);
    case element_type::STRING: {
      const std::string s{std::string_view(e)};
      char* end = nullptr;
      const double d = std::strtod(s.c_str(), &end);
      // The end test refuses "5x" and also text after an embedded NUL; isfinite refuses "inf",
      // "nan" and overflowing values such as "1e999".
      if (s.empty() || end != s.c_str() + s.size() || !std::isfinite(d)) return std::nullopt;
      return d;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

// Stops at the first bad field with its message. Fields that are absent keep the defaults of
// Behaviour, and unknown keys are ignored.
std::expected<Behaviour, std::string> ParseBehaviour(element e) {
  if (e.type() != element_type::OBJECT) return std::unexpected("a behaviour is a JSON object");
  Behaviour b;
  for (auto [key, v] : simdjson::dom::object(e)) {
    // Null leaves path unset, which TakeRequest treats as a match for whatever path is requested.
    if (key == "path") {
      if (v.is_string())
        b.path = std::string(std::string_view(v));
      else if (!v.is_null())
        return std::unexpected("path: a string or null");
    } else if (key == "status") {
      auto n = Number(v);
      // The bound is tested before the fraction is cut off, so 999.5 passes and becomes 999.
      if (!n || *n < 100 || *n >= 1000) return std::unexpected("status: a number from 100 to 999");
      b.status = static_cast<int>(*n);
    } else if (key == "body") {
      if (!v.is_string()) return std::unexpected("body: a string");
      b.body = std::string(std::string_view(v));
    } else if (key == "content_type") {
      if (v.is_string()) {
        b.contentTypeKind = Behaviour::ContentType::kGiven;
        b.contentType = std::string(std::string_view(v));
      } else if (v.is_null()) {
        // Null differs from an absent key: it sets kOmitted, while an absent key leaves the
        // default kind.
        b.contentTypeKind = Behaviour::ContentType::kOmitted;
      } else {
        return std::unexpected("content_type: a string or null");
      }
    } else if (key == "body_size") {
      auto n = Number(v);
      if (!n || *n < 0 || *n > double(1 << 30)) return std::unexpected("body_size: a number from 0 to 2^30");
      b.bodySize = static_cast<size_t>(*n);
    } else if (key == "delay") {
      // Null and false both mean no delay given; true goes on to Number and is refused.
      if (v.is_null() || (v.is_bool() && !bool(v))) continue;
      auto n = Number(v);
      if (!n || *n < 0) return std::unexpected("delay: a number of seconds, not negative");
      b.delaySeconds = *n;
    } else if (key == "action") {
      if (v.is_null()) continue;
      if (!v.is_string()) return std::unexpected("action: a string");
      const std::string_view a(v);
      // Other texts answer normally, as in the Python simulator.
      if (a == "reset") b.action = Behaviour::Action::kReset;
      if (a == "close") b.action = Behaviour::Action::kClose;
      if (a == "hang") b.action = Behaviour::Action::kHang;
      if (a == "garbage") b.action = Behaviour::Action::kGarbage;
    } else if (key == "repeat") {
      auto n = Number(v);
      if (!n || *n < 0 || *n > 1e6) return std::unexpected("repeat: a number from 0 to 1000000");
      b.repeat = static_cast<int64_t>(*n);
    }
  }
  return b;
}

// The index stores positions in keys, which stay right when the vector grows, and keys keeps the
// order of first appearance for the output. The returned reference holds until another entry is
// added, so use it at once.
State::Counts& State::Table::At(const std::string& key, const std::string& env) {
  auto [it, fresh] = index.try_emplace(key, keys.size());
  if (fresh) keys.emplace_back(key, std::vector<std::pair<std::string, Counts>>{});
  auto& envs = keys[it->second].second;
  for (auto& [name, counts] : envs)
    if (name == env) return counts;
  return envs.emplace_back(env, Counts{}).second;
}

// With sign -1 it takes back what an earlier call with the same totals added. A submission that
// covers two keys counts as one under each of them.
void State::Count(Table& table, const SubmissionTotals& t, int sign) {
  for (const auto& [key, totals] : t.apps) {
    Counts& c = table.At(key, t.env);
    c.submissions += sign;
    c.requests += sign * totals.requests;
    c.rtx += sign * totals.rtx;
  }
}

void State::CountConnection() {
  std::lock_guard lock(mu_);
  ++connections_;
  ++open_;
}

// To be called once for each CountConnection, or open_ drifts.
void State::ConnectionClosed() {
  std::lock_guard lock(mu_);
  --open_;
}

void State::CountHandshake() {
  std::lock_guard lock(mu_);
  ++handshakes_;
}

// Counts, records and picks the answer under one lock, so concurrent requests cannot take the same
// scripted behaviour.
std::optional<Behaviour> State::TakeRequest(std::string record, std::string_view path) {
  std::lock_guard lock(mu_);
  ++requests_;
  // The count above goes up even when records are off. With maxRecords 0 the new record is dropped
  // again at once.
  if (o_.record) {
    records_.push_back(std::move(record));
    while (records_.size() > o_.maxRecords) records_.pop_front();
  }
  for (auto it = script_.begin(); it != script_.end(); ++it) {
    // The first match in script order is used up. With one entry for "/x" and then one for all
    // paths, a request for "/y" takes the second and leaves the first waiting.
    if (!it->path || *it->path == path) {
      Behaviour b = std::move(*it);
      script_.erase(it);
      return b;
    }
  }
  // A copy, so the default serves further requests; it is nullopt when none is set.
  return default_;
}

void State::AddSubmission(const SubmissionTotals& t, bool accepted) {
  std::lock_guard lock(mu_);
  Count(accepted ? received_ : refused_, t, 1);
  // Counts errors beyond the limit too: with 18 texts kept, 5 new ones raise the count by 5 but
  // add just 2 texts.
  undecodable_ += static_cast<int64_t>(t.errors.size());
  for (const auto& e : t.errors) {
    if (errors_.size() >= kMaxErrors) break;
    errors_.push_back(e);
  }
}

// Moves a submission from received to refused. It must have been added as accepted with the same
// totals, or received goes negative. Its errors were counted then and are not counted again.
void State::WithdrawSubmission(const SubmissionTotals& t) {
  std::lock_guard lock(mu_);
  Count(received_, t, -1);
  Count(refused_, t, 1);
}

// Appends behind behaviours still waiting. A repeat of 3 queues three copies, and 0 queues none.
void State::Script(std::vector<Behaviour> behaviours) {
  std::lock_guard lock(mu_);
  for (auto& b : behaviours)
    for (int64_t i = 0; i < b.repeat; ++i) script_.push_back(b);
}

void State::SetDefault(std::optional<Behaviour> b) {
  std::lock_guard lock(mu_);
  default_ = std::move(b);
}

// open_ is left alone: the connections still open will each lower it when they close, and starting
// from 0 it would go negative.
void State::Reset() {
  std::lock_guard lock(mu_);
  records_.clear();
  requests_ = 0;
  script_.clear();
  default_.reset();
  handshakes_ = 0;
  connections_ = 0;
  received_ = Table{};
  refused_ = Table{};
  undecodable_ = 0;
  errors_.clear();
}

std::string State::StatsJson() {
  std::lock_guard lock(mu_);
  std::string out;
  PyJsonWriter w(out);
  w.BeginObject();
  w.Key("handshakes");
  w.Int(handshakes_);
  w.Key("connections");
  w.Int(connections_);
  w.Key("requests");
  w.Int(requests_);
  w.Key("open");
  w.Int(open_);
  w.EndObject();
  return out;
}

// Uses a writer of its own, which knows nothing of text already in out, so out should be an empty
// string.
void State::WriteTable(std::string& out, const Table& t) {
  PyJsonWriter w(out);
  w.BeginObject();
  for (const auto& [key, envs] : t.keys) {
    w.Key(key);
    w.BeginObject();
    for (const auto& [env, c] : envs) {
      w.Key(env);
      w.BeginObject();
      w.Key("submissions");
      w.Int(c.submissions);
      w.Key("requests");
      w.Int(c.requests);
      w.Key("rtx");
      w.Int(c.rtx);
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
}

std::string State::SumsJson() {
  // Held over both tables, so a submission being withdrawn is not seen in both or in neither.
  std::lock_guard lock(mu_);
  std::string received, refused;
  WriteTable(received, received_);
  WriteTable(refused, refused_);
  std::string out;
  PyJsonWriter w(out);
  w.BeginObject();
  w.Key("received");
  w.Raw(received);
  w.Key("refused");
  w.Raw(refused);
  w.Key("undecodable");
  w.Int(undecodable_);
  w.Key("errors");
  w.BeginArray();
  for (const auto& e : errors_) w.String(e);
  w.EndArray();
  w.EndObject();
  return out;
}

std::string State::RequestsJson() {
  std::lock_guard lock(mu_);
  std::string out = "[";
  for (const auto& r : records_) {
    // A length above 1 means that something follows the opening bracket, so a separator is due.
    // The records are JSON text already and are joined as they are.
    if (out.size() > 1) out += ", ";
    out += r;
  }
  return out + "]";
}

}  // namespace backendload
