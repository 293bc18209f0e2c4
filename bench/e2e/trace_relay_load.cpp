// Open-loop load of multipart trace uploads: one POST every 1/rate seconds
// over HTTP/2 (streams multiplexed on few connections), whatever the answers
// do, for a bounded count; prints the answer latencies' percentiles as JSON.
//
//   trace_relay_load URL RATE COUNT BODY_FILE CONTENT_TYPE [USER_AGENT]
//
// Loopback only: the URL must name 127.0.0.1 or [::1].
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

namespace {

using Clock = std::chrono::steady_clock;

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s URL RATE COUNT BODY_FILE CONTENT_TYPE [USER_AGENT]\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  // The colon after the host is part of the match, so a URL without an explicit port is refused
  // too.
  if (url.find("://127.0.0.1:") == std::string::npos && url.find("://[::1]:") == std::string::npos) {
    std::fprintf(stderr, "loopback URLs only\n");
    return 2;
  }
  const double rate = std::stod(argv[2]);
  const int count = std::min(std::stoi(argv[3]), 100000);
  std::ifstream in(argv[4], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string body = ss.str();
  const std::string contentType = std::string("Content-Type: ") + argv[5];
  const std::string userAgent = argc > 6 ? argv[6] : "Quorvane Profiler Daemon (cp) 1.8.0";

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 4L);
  curl_slist* headers = curl_slist_append(nullptr, contentType.c_str());
  // Start time by handle, and also the set of transfers in flight: the main loop ends once this is
  // empty and everything is launched.
  std::map<CURL*, Clock::time_point> started;
  std::vector<double> latencies;
  std::map<long, int> statuses;
  int failed = 0, launched = 0;
  const auto t0 = Clock::now();
  const auto period = std::chrono::duration<double>(1.0 / rate);
  // The last launch is due just before count / rate, so the extra 60 s outlast its 30 s timeout:
  // 600 requests at 20 per second get 30 + 60 = 90 s.
  const auto deadline = t0 + std::chrono::duration<double>(count / rate + 60);
  while ((launched < count || !started.empty()) && Clock::now() < deadline) {
    // Due times count from t0, not from the previous launch, so a late pass catches up with a
    // burst. At 50 per second, request 100 is due at 2 s.
    while (launched < count && Clock::now() >= t0 + std::chrono::duration_cast<Clock::duration>(period * launched)) {
      CURL* e = curl_easy_init();
      curl_easy_setopt(e, CURLOPT_URL, url.c_str());
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
      // Waits for a connection being set up to show whether it can multiplex, rather than opening
      // another at once.
      curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(e, CURLOPT_USERAGENT, userAgent.c_str());
      // libcurl keeps this pointer without copying, as it does the header list, so both must
      // outlive every transfer.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Discard);
      curl_easy_setopt(e, CURLOPT_TIMEOUT, 30L);
      curl_multi_add_handle(multi, e);
      started[e] = Clock::now();
      ++launched;
    }
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* e = m->easy_handle;
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started[e]).count();
      // An HTTP error status is still an answer: a 500 lands in statuses and latencies, and only
      // transfer errors such as a timeout raise failed and the exit code.
      if (m->data.result == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        ++statuses[status];
        latencies.push_back(ms);
      } else {
        ++failed;
      }
      // Erased before the cleanup, since a later curl_easy_init may return the same address. m is
      // not valid after the removal below, so its result is read first.
      started.erase(e);
      curl_multi_remove_handle(multi, e);
      curl_easy_cleanup(e);
    }
    // Sleeps 1 ms at most, even with no socket activity, to keep the next launch close to its due
    // time.
    curl_multi_poll(multi, nullptr, 0, 1, nullptr);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf(
      "{\"sent\":%d,\"answered\":%zu,\"failed\":%d,\"seconds\":%.2f,\"p50_ms\":%.2f,\"p90_ms\":%.2f,"
      "\"p99_ms\":%.2f,\"max_ms\":%.2f,\"statuses\":{",
      launched, latencies.size(), failed, seconds, Percentile(latencies, 0.5), Percentile(latencies, 0.9),
      Percentile(latencies, 0.99), Percentile(latencies, 1.0));
  bool first = true;
  for (const auto& [s, n] : statuses) {
    std::printf("%s\"%ld\":%d", first ? "" : ",", s, n);
    first = false;
  }
  std::printf("}}\n");
  curl_slist_free_all(headers);
  curl_multi_cleanup(multi);
  return failed == 0 ? 0 : 1;
}
