#include "engine/controller/controller.hpp"

#include <gtest/gtest.h>

#include "engine/net/test_peers.hpp"

#ifdef __linux__
#include <curl/curl.h>
#endif

namespace ovrim::engine {
namespace {

constexpr std::string_view kSecret = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";

// Sends the bytes as they are and reads the whole reply until the server closes.
std::string exchange(Runtime& runtime, std::uint16_t port, const std::string& request) {
  return runtime.run([&]() -> asio::awaitable<std::string> {
    auto c = co_await test::connect_to(runtime.io(), {test::kLoopback, port});
    if (!c) co_return "no connection";
    co_await c->write_all(asio::buffer(request));
    auto [reply, ec] = co_await test::read_to_end(*c);
    co_return reply;
  }());
}

std::string get(const char* path, std::string_view authorization) {
  std::string r = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!authorization.empty()) r += "Authorization: " + std::string(authorization) + "\r\n";
  return r + "\r\n";
}

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto hooks = std::make_shared<ControllerHooks>();
    hooks->extend.push_back([this](RouteGroup& group, Controller& c) {
      group.add("POST", "/echo", [this](const HttpRequest& r) -> asio::awaitable<HttpResponse> {
        ++handled;
        co_return HttpResponse::json("{\"body\":\"" + r.body + "\"}");
      });
      group.add("GET", "/connections", [](const HttpRequest&) -> asio::awaitable<HttpResponse> {
        co_return HttpResponse::text(500, "replaced");
      });
      traffic_seen = c.traffic();
    });
    ctx.put(hooks);
    ControllerOptions o;
    o.present = true;
    o.listen_address = test::kLoopback;
    o.secret = common::SecretString(kSecret);
    o.access_control_allow_origin = {"http://controller.localhost"};
    traffic = std::make_shared<TrafficManager>();
    auto c = Controller::create(ctx, o, traffic);
    ASSERT_TRUE(c);
    controller = *c;
    ASSERT_TRUE(controller->start());
    port = controller->port();
  }
  void TearDown() override { controller->close(); }

  Runtime runtime;
  Context ctx{runtime};
  std::shared_ptr<TrafficManager> traffic;
  std::shared_ptr<Controller> controller;
  TrafficManager* traffic_seen = nullptr;
  std::uint16_t port = 0;
  int handled = 0;
};

TEST_F(ControllerTest, RefusesRequestsWithoutTheSecretBeforeAnyHandler) {
  const std::string post_body = "POST /echo HTTP/1.1\r\nContent-Length: 2\r\n";
  for (const std::string& auth :
       {std::string(), std::string("Bearer"), std::string("Bearer ") + std::string(kSecret) + "x",
        std::string("bearer ") + std::string(kSecret), std::string("Basic ") + std::string(kSecret),
        std::string("Bearer  ") + std::string(kSecret)}) {
    const std::string request =
        post_body + (auth.empty() ? "" : "Authorization: " + auth + "\r\n") + "\r\nhi";
    const std::string reply = exchange(runtime, port, request);
    EXPECT_EQ(reply.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << auth << "\n" << reply;
  }
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(traffic_seen, traffic.get());
}

TEST_F(ControllerTest, ServesTheEnginesAndTheAddedRoutes) {
  const std::string bearer = "Bearer " + std::string(kSecret);
  const std::string echo = exchange(
      runtime, port,
      "POST /echo HTTP/1.1\r\nAuthorization: " + bearer + "\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(echo,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 17\r\n"
            "Connection: close\r\n\r\n{\"body\":\"hello\"}\n");
  EXPECT_EQ(handled, 1);
  const std::string connections = exchange(runtime, port, get("/connections", bearer));
  EXPECT_NE(
      connections.find("\r\n\r\n{\"connections\":[],\"downloadTotal\":0,\"uploadTotal\":0}\n"),
      std::string::npos)
      << "the engine's route comes first and keeps its path: " << connections;
  EXPECT_EQ(exchange(runtime, port, get("/nothing", bearer)).rfind("HTTP/1.1 404", 0), 0u);
  EXPECT_EQ(exchange(runtime, port, get("/echo", bearer)).rfind("HTTP/1.1 405", 0), 0u);
  EXPECT_EQ(exchange(runtime, port, "GARBAGE\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);
  EXPECT_EQ(exchange(runtime, port,
                     "POST /echo HTTP/1.1\r\nAuthorization: " + bearer +
                         "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
                .rfind("HTTP/1.1 501", 0),
            0u);
}

TEST_F(ControllerTest, OnlyTheListedOriginGetsCrossOriginHeaders) {
  const std::string bearer = "Bearer " + std::string(kSecret);
  const std::string listed = exchange(
      runtime, port,
      "GET /connections HTTP/1.1\r\nOrigin: http://controller.localhost\r\nAuthorization: " +
          bearer + "\r\n\r\n");
  EXPECT_NE(listed.find("Access-Control-Allow-Origin: http://controller.localhost\r\n"),
            std::string::npos);
  const std::string other = exchange(
      runtime, port,
      "GET /connections HTTP/1.1\r\nOrigin: https://site.example\r\nAuthorization: " + bearer +
          "\r\n\r\n");
  EXPECT_EQ(other.find("Access-Control"), std::string::npos);
  const std::string preflight =
      exchange(runtime, port,
               "OPTIONS /connections HTTP/1.1\r\nOrigin: https://site.example\r\n"
               "Access-Control-Request-Private-Network: true\r\n\r\n");
  EXPECT_EQ(preflight.rfind("HTTP/1.1 204", 0), 0u);
  EXPECT_EQ(preflight.find("Access-Control"), std::string::npos);
}

#ifdef __linux__
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A real HTTP client against the controller.
TEST_F(ControllerTest, AnsweresAStandardHttpClient) {
  auto fetch = [&](const std::string& auth, long& status) {
    std::string body;
    CURL* curl = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/connections";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_slist* headers = nullptr;
    if (!auth.empty()) headers = curl_slist_append(headers, ("Authorization: " + auth).c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return body;
  };
  long status = 0;
  EXPECT_EQ(fetch("", status), "unauthorized\n");
  EXPECT_EQ(status, 401);
  EXPECT_EQ(fetch("Bearer " + std::string(kSecret), status),
            "{\"connections\":[],\"downloadTotal\":0,\"uploadTotal\":0}\n");
  EXPECT_EQ(status, 200);
}
#endif

TEST(HttpMessage, ReadsHeadsAndRefusesMalformedOnes) {
  auto r = parse_request_head(
      "POST /sites/check?x=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 12\r\nX-Dup:  v \r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->path, "/sites/check");
  EXPECT_EQ(r->query, "x=1");
  EXPECT_EQ(r->header("x-dup"), "v");
  EXPECT_EQ(r->header("CONTENT-LENGTH"), "12");
  EXPECT_EQ(r->content_length(), 12u);
  for (const char* bad : {"GET /", "GET / HTTP/2", "GET x HTTP/1.1", "G@T / HTTP/1.1",
                          "GET / HTTP/1.1\r\nNo colon", "GET / HTTP/1.1\r\n: empty name"}) {
    EXPECT_FALSE(parse_request_head(bad)) << bad;
  }
  auto twice = parse_request_head("GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2");
  ASSERT_TRUE(twice);
  EXPECT_FALSE(twice->content_length());
  auto sign = parse_request_head("GET / HTTP/1.1\r\nContent-Length: +1");
  EXPECT_FALSE(sign->content_length());
}

TEST(Controller, ComparesSecretsWholly) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
  EXPECT_TRUE(constant_time_equal("", ""));
}

}  // namespace
}  // namespace ovrim::engine
