#include "proxy/daemon_api.h"

#include <gtest/gtest.h>

namespace {

TEST(DaemonApi, DaemonVersion) {
  struct Case {
    const char* ua;
    const char* version;
  } cases[] = {
      {"Quorvane Profiler Daemon (cp) 1.8.0", "1.8.0"},
      {"Varno Profiler Daemon (cp)/0.9.1", "0.9.1"},
      {"curl/7.88.1", ""},
      {"", ""},
      {"Quorvane Profiler Daemon (cp)", ""},
      {"Varno Profiler Daemon (cp)", ""},
      {"xxQuorvane Profiler Daemon (cp) 1.8.0", ") 1.8.0"},  // cut at the fixed offset
      {"Quorvane Profiler Daemon (cp) Varno Profiler Daemon (cp) 2",
       "p) Varno Profiler Daemon (cp) 2"},  // legacy prefix wins: offset 27,
  };
  for (const auto& c : cases) {
    net::Request r;
    if (*c.ua) r.header.Add("User-Agent", c.ua);
    EXPECT_EQ(proxy::getDaemonVersion(r), c.version) << c.ua;
  }
}

TEST(DaemonApi, ErrorResponse) {
  EXPECT_EQ(proxy::ErrorResponseBody(400, "Metadata not provided."),
            "{\"msg\":\"Metadata not provided.\",\"status\":400}\n");
  EXPECT_EQ(proxy::ErrorResponseBody(500, "a<b>&\"c\"\\\n\x01\xff\xe2\x80\xa8"),
            "{\"msg\":\"a\\u003cb\\u003e\\u0026\\\"c\\\"\\\\\\n\\u0001\\ufffd\\u2028\",\"status\":500}\n");
  net::Response w;
  proxy::sendErrorResponse(w, 400, "x");
  w.Finish();
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
  net::Response json = proxy::JsonResponse();
  proxy::sendErrorResponse(json, 500, "y");
  json.Finish();
  EXPECT_EQ(json.status, 500);
  EXPECT_EQ(json.body, "{\"msg\":\"y\",\"status\":500}\n");
  EXPECT_EQ(json.header.Get("Content-Type"), "application/json; charset=UTF-8");
}

}  // namespace
