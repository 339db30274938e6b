// The blocking HTTP client and the helpers of the OpenAI-compatible
// endpoints, against a scripted server on 127.0.0.1.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "loopback_http_server.hpp"
#include "vorn_inference/errors.hpp"
#include "vorn_inference/http_client.hpp"
#include "vorn_inference/openai_endpoint.hpp"

using namespace std::chrono_literals;
using vorn_inference::HttpClient;
using vorn_inference::HttpClientOptions;
using vorn_test::LoopbackHttpServer;
using vorn_test::ScriptedReply;

namespace {

// A port on 127.0.0.1 that nothing listens on (bound, then released).
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

HttpClientOptions fast_options() {
  HttpClientOptions options;
  options.connect_timeout = 2s;
  options.total_timeout = 5s;
  return options;
}

TEST(HttpClientTest, PostsJsonAndReturnsAnyStatusWithHeaders) {
  LoopbackHttpServer server({ScriptedReply{.status = 201, .body = R"({"made": 1})", .headers = {{"X-Trace", "abc"}}},
                             ScriptedReply{.status = 503, .body = "busy"}});
  HttpClient client(fast_options());

  const auto created = client.post_json(server.url("/v1/things?x=1"), R"({"a": "\u00e9"})", {{"X-Custom", "yes"}});
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body, R"({"made": 1})");
  ASSERT_NE(created.header("X-TRACE"), nullptr);
  EXPECT_EQ(*created.header("x-trace"), "abc");
  EXPECT_EQ(created.header("retry-after"), nullptr);

  // Error statuses are answers, not failures: the caller decides.
  const auto busy = client.post_json(server.url("/v1/things"), "{}");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "busy");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/things?x=1");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("x-custom"), "yes");
  EXPECT_EQ(requests[0].body, R"({"a": "\u00e9"})");
  // curl would otherwise wait for "100 Continue" before large bodies.
  EXPECT_FALSE(requests[0].has_header("expect"));
}

TEST(HttpClientTest, SlowAnswerEndsAsTimeoutWithinTheLimit) {
  LoopbackHttpServer server({ScriptedReply{.body = "{}", .delay = 5s}});
  HttpClientOptions options = fast_options();
  options.total_timeout = 200ms;
  HttpClient client(options);

  const auto start = std::chrono::steady_clock::now();
  try {
    client.post_json(server.url("/slow"), "{}");
    FAIL() << "expected a timeout";
  } catch (const vorn_inference::ModelTimeoutError& e) {
    EXPECT_NE(e.message().find("timed out"), std::string::npos) << e.message();
    EXPECT_NE(e.message().find("total timeout 200 ms"), std::string::npos) << e.message();
    EXPECT_EQ(e.code(), "VORN-INFERENCE-TIMEOUT");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

struct LimitCase {
  const char* name;
  std::size_t body_size;
  bool send_content_length;
  bool accepted;
};

class HttpBodyLimitTest : public ::testing::TestWithParam<LimitCase> {};

// The limit holds whether or not the server announces the length up front.
TEST_P(HttpBodyLimitTest, EnforcesTheLimitWhileReceiving) {
  const LimitCase& c = GetParam();
  LoopbackHttpServer server(
      {ScriptedReply{.body = std::string(c.body_size, 'x'), .send_content_length = c.send_content_length}});
  HttpClientOptions options = fast_options();
  options.max_response_bytes = 64 * 1024;
  HttpClient client(options);
  if (c.accepted) {
    EXPECT_EQ(client.post_json(server.url("/big"), "{}").body.size(), c.body_size);
    return;
  }
  try {
    client.post_json(server.url("/big"), "{}");
    FAIL() << "expected the body limit to stop the transfer";
  } catch (const vorn_inference::ModelResponseError& e) {
    EXPECT_NE(e.message().find("larger than the limit of 65536 bytes"), std::string::npos) << e.message();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpBodyLimitTest,
    ::testing::Values(LimitCase{"exactly_at_limit", 64 * 1024, true, true},
                      LimitCase{"at_limit_unannounced", 64 * 1024, false, true},
                      LimitCase{"announced_too_large", 64 * 1024 + 1, true, false},
                      LimitCase{"streamed_too_large", 4 * 1024 * 1024, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpClientTest, DefaultLimitIsEightMebibytes) {
  EXPECT_EQ(HttpClientOptions().max_response_bytes, 8u * 1024 * 1024);
  EXPECT_FALSE(HttpClientOptions().insecure_disable_tls_verification_for_tests_only);
}

TEST(HttpClientTest, NetworkFailuresAreConnectionErrors) {
  HttpClient client(fast_options());
  EXPECT_THROW(client.post_json("http://127.0.0.1:" + std::to_string(closed_port()) + "/x", "{}"),
               vorn_inference::ModelConnectionError);

  LoopbackHttpServer server({ScriptedReply{.drop_connection = true}});
  EXPECT_THROW(client.post_json(server.url("/x"), "{}"), vorn_inference::ModelConnectionError);
}

TEST(HttpClientTest, RefusesUnusableRequestsWithoutEchoingHeaderValues) {
  HttpClient client(fast_options());
  // Other schemes never reach the network.
  EXPECT_THROW(client.post_json("file:///etc/passwd", "{}"), vorn_inference::ModelConfigError);
  EXPECT_THROW(client.post_json("ftp://127.0.0.1/x", "{}"), vorn_inference::ModelConfigError);
  try {
    client.post_json("http://127.0.0.1:1/x", "{}", {{"Authorization", "Bearer sk-line\r\nX-Evil: 1"}});
    FAIL() << "expected a header with a line break to be refused";
  } catch (const vorn_inference::ModelConfigError& e) {
    EXPECT_NE(e.message().find("Authorization"), std::string::npos);
    EXPECT_EQ(e.message().find("sk-line"), std::string::npos) << e.message();
  }
}

TEST(HttpClientTest, RejectsNonPositiveLimits) {
  EXPECT_THROW(HttpClient(HttpClientOptions{.connect_timeout = 0ms}), vorn_inference::ModelConfigError);
  EXPECT_THROW(HttpClient(HttpClientOptions{.total_timeout = -1ms}), vorn_inference::ModelConfigError);
  EXPECT_THROW(HttpClient(HttpClientOptions{.max_response_bytes = 0}), vorn_inference::ModelConfigError);
}

TEST(HttpClientTest, ErrorsAreCatchableAsFamilyAndHostKinds) {
  const vorn_inference::ModelAuthError auth(401, "no");
  EXPECT_EQ(auth.status_code(), 401);
  EXPECT_EQ(auth.code(), "VORN-INFERENCE-AUTH");
  EXPECT_EQ(auth.class_name(), "ModelAuthError");
  EXPECT_NE(dynamic_cast<const vorn_inference::ModelHTTPError*>(&auth), nullptr);
  EXPECT_NE(dynamic_cast<const vorn_core::RuntimeError*>(&auth), nullptr);
  EXPECT_NE(dynamic_cast<const vorn_inference::InferenceError*>(&auth), nullptr);
  EXPECT_STREQ(auth.what(), "no");
  const vorn_inference::ModelHTTPError http(502);
  EXPECT_EQ(http.message(), vorn_inference::ModelHTTPError::kDefaultMessage);
  const vorn_inference::StructuredOutputError structured;
  EXPECT_NE(dynamic_cast<const vorn_inference::ModelResponseError*>(&structured), nullptr);
  EXPECT_NE(dynamic_cast<const vorn_core::ValueError*>(&structured), nullptr);
  const vorn_inference::ModelTimeoutError timeout;
  EXPECT_NE(dynamic_cast<const vorn_core::TimeoutError*>(&timeout), nullptr);
}

// ---- URL, Retry-After and backoff helpers -----------------------------------

TEST(HttpHelpersTest, RedactUrlDropsCredentialsQueryAndFragment) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.openai.com/v1/chat/completions", "https://api.openai.com/v1/chat/completions"},
      {"https://user:sk-secret@host:8443/v1?api-key=sk-secret#frag", "https://host:8443/v1"},
      {"http://host?key=a/b@c", "http://host"},
      {"http://127.0.0.1:8000", "http://127.0.0.1:8000"},
      {"host/path?x", "host/path"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(vorn_inference::redact_url(url), expected) << url;
}

TEST(HttpHelpersTest, ParseRetryAfterReadsSecondsAndDates) {
  // 2024-01-01 00:00:00 UTC.
  const auto now = std::chrono::system_clock::from_time_t(1704067200);
  using vorn_inference::parse_retry_after;
  EXPECT_EQ(parse_retry_after("0", now), 0ms);
  EXPECT_EQ(parse_retry_after(" 2 ", now), 2000ms);
  EXPECT_EQ(parse_retry_after("1.5", now), 1500ms);
  EXPECT_EQ(parse_retry_after("Mon, 01 Jan 2024 00:00:30 GMT", now), 30000ms);
  EXPECT_EQ(parse_retry_after("Sun, 31 Dec 2023 23:00:00 GMT", now), 0ms);
  for (const char* bad : {"", "soon", "-1", "5s", "1e999x"}) EXPECT_FALSE(parse_retry_after(bad, now)) << bad;
  // Absurd values are clamped rather than overflowing.
  EXPECT_EQ(parse_retry_after("1e300", now), std::chrono::milliseconds(365LL * 24 * 3600 * 1000));
}

TEST(HttpHelpersTest, EndpointUrlAddsTheVersionOnlyToABareHost) {
  using vorn_inference::endpoint_url;
  EXPECT_EQ(endpoint_url("http://127.0.0.1:8000", "/chat/completions"), "http://127.0.0.1:8000/v1/chat/completions");
  EXPECT_EQ(endpoint_url("http://127.0.0.1:8000/", "/embeddings"), "http://127.0.0.1:8000/v1/embeddings");
  EXPECT_EQ(endpoint_url("https://api.openai.com/v1/", "/chat/completions"),
            "https://api.openai.com/v1/chat/completions");
  EXPECT_EQ(endpoint_url("https://host/v1beta/openai", "chat/completions"),
            "https://host/v1beta/openai/chat/completions");
}

TEST(HttpHelpersTest, BackoffDoublesUpToTheCapWithBoundedJitter) {
  const vorn_inference::RetryPolicy policy{.initial_backoff = 100ms, .max_backoff = 1000ms};
  using vorn_inference::backoff_delay;
  EXPECT_EQ(backoff_delay(policy, 1, 1.0), 100ms);
  EXPECT_EQ(backoff_delay(policy, 2, 1.0), 200ms);
  EXPECT_EQ(backoff_delay(policy, 4, 1.0), 800ms);
  EXPECT_EQ(backoff_delay(policy, 5, 1.0), 1000ms);
  EXPECT_EQ(backoff_delay(policy, 1000, 1.0), 1000ms);
  EXPECT_EQ(backoff_delay(policy, 2, 0.0), 100ms);  // jitter never goes below half
  for (long status : {408L, 429L, 500L, 503L, 599L}) EXPECT_TRUE(vorn_inference::is_retryable_status(status));
  for (long status : {200L, 400L, 401L, 404L, 422L, 600L}) EXPECT_FALSE(vorn_inference::is_retryable_status(status));
}

}  // namespace
