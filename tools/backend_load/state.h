// What the simulator keeps between requests, behind one lock: counters,
// recorded requests, the sums of monitoring submissions, and the scripted
// behaviours. Its JSON is the control API's.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <simdjson.h>

#include "submission.h"

namespace backendload {

// How one request is answered; every member is optional in the JSON form.
struct Behaviour {
  enum class Action { kAnswer, kReset, kClose, kHang, kGarbage };
  enum class ContentType { kDefault, kOmitted, kGiven };
  std::optional<std::string> path;  // none: any path
  int status = 200;
  std::optional<std::string> body;
  ContentType contentTypeKind = ContentType::kDefault;
  std::string contentType;
  std::optional<size_t> bodySize;
  double delaySeconds = 0;
  Action action = Action::kAnswer;
  int64_t repeat = 1;
};

// A behaviour from its JSON object, or why it is none.
std::expected<Behaviour, std::string> ParseBehaviour(simdjson::dom::element e);

struct StateOptions {
  bool record = true;            // keep a record of each request
  size_t maxRecords = SIZE_MAX;  // the latest ones
};

class State {
 public:
  explicit State(StateOptions o) : o_(o) {}

  void CountConnection();
  void ConnectionClosed();
  void CountHandshake();
  // Counts a request and keeps its record (JSON; empty: none); returns the
  // behaviour for it: the first scripted one for its path, else the default.
  std::optional<Behaviour> TakeRequest(std::string record, std::string_view path);

  void AddSubmission(const SubmissionTotals& t, bool accepted);
  // A submission counted as received whose answer never got out.
  void WithdrawSubmission(const SubmissionTotals& t);

  void Script(std::vector<Behaviour> behaviours);
  void SetDefault(std::optional<Behaviour> b);
  void Reset();

  std::string StatsJson();
  std::string SumsJson();
  std::string RequestsJson();

 private:
  struct Counts {
    int64_t submissions = 0, requests = 0, rtx = 0;
  };
  // Per API key, per environment, in order of first appearance.
  struct Table {
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, Counts>>>> keys;
    std::unordered_map<std::string, size_t> index;
    Counts& At(const std::string& key, const std::string& env);
  };
  void Count(Table& table, const SubmissionTotals& t, int sign);
  static void WriteTable(std::string& out, const Table& t);

  const StateOptions o_;
  std::mutex mu_;
  int64_t connections_ = 0, handshakes_ = 0, requests_ = 0, open_ = 0;
  std::deque<std::string> records_;
  std::deque<Behaviour> script_;
  std::optional<Behaviour> default_;
  Table received_, refused_;
  int64_t undecodable_ = 0;
  std::vector<std::string> errors_;
};

}  // namespace backendload
