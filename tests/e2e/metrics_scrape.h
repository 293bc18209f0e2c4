// Reading the proxy's metrics listener from a test: a plain HTTP/1.1 GET on
// loopback, the text format's samples parsed, and the ledger's figures.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace e2e {

// A GET over plain HTTP/1.1 on loopback, read until the server closes or `limit`.
struct Answer {
  int status = 0;
  std::string body;
};
inline Answer HttpGet(uint16_t port, const std::string& path,
                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  using Clock = std::chrono::steady_clock;
  Answer a;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return a;
  }
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string in;
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (in.starts_with("HTTP/1.1 ") && in.size() > 12) a.status = std::stoi(in.substr(9, 3));
  size_t head = in.find("\r\n\r\n");
  if (head != std::string::npos) a.body = in.substr(head + 4);
  return a;
}

// One series' value in rendered text, written as the text has it (name and
// labels), or -1 when it is missing.
inline double Value(const std::string& text, const std::string& series) {
  size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

using Labels = std::map<std::string, std::string>;
struct Sample {
  std::string name;
  Labels labels;
  double value = 0;
};

// The samples of the text format; comments, blank lines and lines that do
// not parse are left out (promtool is the judge of the format, not this).
inline std::vector<Sample> ParseSamples(const std::string& text) {
  std::vector<Sample> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    const std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.empty() || line[0] == '#') continue;
    Sample s;
    size_t i = line.find_first_of("{ ");
    if (i == std::string::npos) continue;
    s.name = line.substr(0, i);
    bool ok = true;
    if (line[i] == '{') {
      ++i;
      while (ok && i < line.size() && line[i] != '}') {
        const size_t eq = line.find('=', i);
        if (eq == std::string::npos || eq + 1 >= line.size() || line[eq + 1] != '"') {
          ok = false;
          break;
        }
        std::string name = line.substr(i, eq - i), value;
        size_t j = eq + 2;
        for (; j < line.size() && line[j] != '"'; ++j) {
          if (line[j] == '\\' && j + 1 < line.size()) {
            ++j;
            value += line[j] == 'n' ? '\n' : line[j];
          } else {
            value += line[j];
          }
        }
        if (j >= line.size()) {
          ok = false;
          break;
        }
        s.labels[name] = value;
        i = j + 1;
        if (i < line.size() && line[i] == ',') ++i;
      }
      if (!ok || i >= line.size()) continue;
      ++i;  // the '}'
    }
    if (i >= line.size() || line[i] != ' ') continue;
    try {
      s.value = std::stod(line.substr(i + 1));
    } catch (...) {
      continue;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// The value of the sample with exactly this name and these labels.
inline std::optional<double> Find(const std::vector<Sample>& samples, const std::string& name,
                                  const Labels& labels = {}) {
  for (const auto& s : samples)
    if (s.name == name && s.labels == labels) return s.value;
  return std::nullopt;
}

// The proxy's ledger of the daemons' requests, as /metrics shows it.
struct LedgerFigures {
  double accepted = 0, submitted = 0, held = 0;
  std::map<std::string, double> lost;  // by reason, every reason the proxy shows
  double Lost() const {
    double sum = 0;
    for (const auto& [reason, n] : lost) sum += n;
    return sum;
  }
};

// The ledger's reasons of loss, as the proxy labels them.
inline const std::vector<std::string> kLossReasons = {"failed", "buffer_full", "expired", "submission_side_full",
                                                      "shutdown"};

// The ledger from one scrape, or nullopt when the scrape failed or a figure
// is missing from it.
inline std::optional<LedgerFigures> ScrapeLedger(uint16_t metricsPort) {
  const Answer a = HttpGet(metricsPort, "/metrics");
  if (a.status != 200) return std::nullopt;
  const auto samples = ParseSamples(a.body);
  const std::string p = "quorvane_proxy_ledger_";
  auto accepted = Find(samples, p + "accepted_requests_total");
  auto submitted = Find(samples, p + "submitted_requests_total");
  auto held = Find(samples, p + "held_requests");
  if (!accepted || !submitted || !held) return std::nullopt;
  LedgerFigures l{*accepted, *submitted, *held, {}};
  for (const auto& reason : kLossReasons) {
    auto n = Find(samples, p + "lost_requests_total", {{"reason", reason}});
    if (!n) return std::nullopt;
    l.lost[reason] = *n;
  }
  return l;
}

// The ledger once `submitted` requests are submitted and none is held (the
// ledger settles a submission once its answer is handled, a moment after the
// backend counted it), or the last scrape when `limit` passed first.
inline std::optional<LedgerFigures> ScrapeSettledLedger(uint16_t metricsPort, double submitted,
                                                        std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto ledger = ScrapeLedger(metricsPort);
    if ((ledger && ledger->submitted == submitted && ledger->held == 0) || std::chrono::steady_clock::now() >= deadline)
      return ledger;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

inline void PrintTo(const LedgerFigures& l, std::ostream* os) {
  *os << "{accepted " << l.accepted << ", submitted " << l.submitted << ", held " << l.held << ", lost";
  for (const auto& [reason, n] : l.lost) *os << " " << reason << "=" << n;
  *os << "}";
}

}  // namespace e2e
