// The dispatcher against the loopback shell as its window host.
#include <gtest/gtest.h>

#include <future>

#include "shell/linux/loopback_shell.hpp"
#include "tray/dispatcher.hpp"
#include "tray/tray_test_support.hpp"

namespace ovrim::tray {
namespace {

namespace json = common::json;

// The tests send page commands through Dispatcher::invoke with a real LoopbackShell as window
// host, while the other collaborators are lambdas that run inline and record what they were asked.
// A test may set host_answer first, then uses call(), which builds the caller, captures the reply
// and returns it as a Result. It then checks the reply together with the side effects: host
// requests, opened URLs, exits, renders and queued records. Because tasks run inline, these can be
// read as soon as call() returns.
struct DispatcherTest : ::testing::Test {
  void SetUp() override {
    shell::HostHandlers handlers;
    auto started = shell::loopback::LoopbackShell::start({}, std::move(handlers));
    ASSERT_TRUE(started);
    host = std::move(*started);
    // These are the labels the tests use for accepted callers; "other" and "Main" are deliberately
    // not created.
    for (const char* label : {"main", "settings", "welcome"}) {
      shell::WindowConfig config;
      config.label = label;
      ASSERT_TRUE(host->create_window(config));
    }
    QuitDeps qd;
    qd.host_call = [](json::Value, auto done) { done(*json::parse("{}")); };
    // Records the exit code and reports success, so a quit can be observed without ending the test
    // process.
    qd.request_exit = [this](int code) {
      exits.push_back(code);
      return true;
    };
    qd.end_process = [](int) {};
    // Running the task inline finishes the quit before call() returns; on a thread, the checks on
    // `exits` would race with it.
    qd.spawn = [](std::function<void()> t) { t(); };
    qd.write_error = [](std::string_view) {};
    qd.sleep = [](std::chrono::milliseconds) {};
    quit = std::make_unique<QuitController>(flags, std::move(qd));
    // The window operations and the feature map stay unset on purpose: SurfacesAndOnboarding
    // relies on the fallback to the host's own show and hide, and LabelRules on the "unavailable"
    // answer.
    DispatcherDeps d;
    d.host = host.get();
    d.records = &records;
    d.quit = quit.get();
    // The request is stored as serialized text, so tests compare exactly what reached the host.
    // host_answer is read at each call, so a test can change it between commands.
    d.host_call = [this](json::Value request, auto done) {
      std::string text;
      json::StringWriter w(text);
      json::write_value(w, request);
      host_requests.push_back(text);
      done(host_answer);
    };
    d.render_state = [this](const json::Value&) { ++rendered; };
    d.spawn = [](std::function<void()> t) { t(); };
    d.support_chat_link = "https://chat.example/bot";
    d.website = "https://site.example";
    dispatcher = std::make_unique<Dispatcher>(std::move(d));
  }

  // Without a url the caller shows a page of the shell's own origin, so only the label decides.
  // Two extra codes separate the ways of getting no reply: "not_handled" when invoke returns
  // false, and "no_answer" when it accepts the command but does not reply before returning.
  common::Result<std::string> call(std::string command, std::string args, std::string label,
                                   std::optional<std::string> url = std::nullopt) {
    shell::Invocation inv{std::move(command), std::move(args),
                          shell::Caller{label, url.value_or(host->own_origin() + "/index.html")}};
    std::optional<common::Result<std::string>> answer;
    // The callback writes to a local variable by reference, so the reply has to arrive before this
    // function returns.
    const bool handled =
        dispatcher->invoke(inv, [&](common::Result<std::string> r) { answer = std::move(r); });
    if (!handled) return common::make_error("not_handled");
    if (!answer) return common::make_error("no_answer");
    return *answer;
  }

  // Members are destroyed in reverse order. The dispatcher holds plain pointers to the host,
  // records and quit controller, so it is declared after them and goes first; likewise the clock
  // precedes the queue, and the queue the records.
  common::ManualClock clock;
  testing::FakeQueue queue{clock};
  RuntimeRecords records{&queue};
  AppFlags flags;
  std::vector<int> exits;
  std::vector<std::string> host_requests;
  int rendered = 0;
  common::Result<json::Value> host_answer = *json::parse(R"({"phase":"connected","error":null})");
  std::unique_ptr<shell::loopback::LoopbackShell> host;
  std::unique_ptr<QuitController> quit;
  std::unique_ptr<Dispatcher> dispatcher;
};

// Each command with arguments that read well.
const std::pair<const char*, const char*> kEveryCommand[] = {
    {"host_request", R"({"action":{"operation":"status"}})"},
    {"track_analytics", R"({"action":{"operation":"analyticsView"}})"},
    {"save_diagnostics", R"({"language":"en"})"},
    {"diagnostic_ui_event", R"({"event":"uiReady"})"},
    {"open_surface", R"({"label":"settings"})"},
    {"open_support", R"({"draft":"hi"})"},
    {"open_web_page", R"({"page":"changelog-en"})"},
    {"fit_window", R"({"height":100})"},
    {"agent_integration", R"({"target":"codex","operation":"install"})"},
    {"pick_app", R"({"language":"en"})"},
    {"prepare_app_restart", R"({"addedPaths":[]})"},
    {"finish_app_restart", R"({"restart":false})"},
    {"dismiss_popover", "{}"},
    {"dismiss_onboarding", "{}"},
    {"quit_app", "{}"},
};

TEST_F(DispatcherTest, EveryCommandRefusesAForeignCaller) {
  const std::string port_off = "http://127.0.0.1:1";
  // Each entry breaks one part of the check: host, port, URL form or label. In the third, the text
  // before the @ is user information and the real host is evil.example, so a simple prefix
  // comparison with the own origin would wrongly match. The last differs from "main" only in case.
  const std::vector<std::pair<std::string, std::string>> callers{
      {"main", "https://evil.example/index.html"},
      {"main", port_off + "/index.html"},
      {"main", "http://127.0.0.1:" + std::to_string(host->port()) + "@evil.example/"},
      {"main", "not a url"},
      {"other", host->own_origin() + "/index.html"},
      {"Main", host->own_origin() + "/index.html"},
  };
  // Fifteen commands times six callers gives 90 calls, each with well-formed arguments, so that
  // "forbidden" cannot be masked by an argument error.
  for (const auto& [command, args] : kEveryCommand) {
    for (const auto& [label, url] : callers) {
      auto r = call(command, args, label, url);
      ASSERT_FALSE(r) << command << " " << url;
      EXPECT_EQ(r.code(), "forbidden") << command << " " << label << " " << url;
    }
  }
  // The refusals must come before any effect: nothing reached the host, the browser, the quit path
  // or the record queue.
  EXPECT_TRUE(host_requests.empty());
  EXPECT_TRUE(host->opened_urls().empty());
  EXPECT_TRUE(exits.empty());
  EXPECT_TRUE(queue.records().empty());
}

TEST_F(DispatcherTest, ArgumentKindsAreCheckedBeforeTheCallerCheck) {
  struct Case {
    const char* command;
    const char* args;
  };
  // The line values sit just outside an unsigned 32-bit range: -1 is below zero and 4294967296 is
  // 2^32, one past the maximum. The mixed array shows that a good first element is not enough, and
  // "[]" that the arguments must be an object.
  const Case bad[] = {
      {"host_request", "{}"},
      {"open_support", R"({"draft":5})"},
      {"diagnostic_ui_event", R"({"event":"jsError","line":-1})"},
      {"diagnostic_ui_event", R"({"event":"jsError","line":4294967296})"},
      {"fit_window", R"({"height":"100"})"},
      {"prepare_app_restart", R"({"addedPaths":["a",1]})"},
      {"finish_app_restart", R"({"restart":1})"},
      {"open_surface", "[]"},
  };
  for (const auto& c : bad) {
    // The caller is foreign in both label and origin, so getting invalid_arguments rather than
    // "forbidden" proves which check runs first.
    auto r = call(c.command, c.args, "other", "https://evil.example/");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.code(), kInvalidArguments) << c.command << c.args;
  }
  // Command names match by exact case. An unknown name is left to the window host, so it is not
  // reported as bad arguments even though "{}" would be.
  EXPECT_EQ(call("Host_request", "{}", "main").code(), "not_handled");
}

TEST_F(DispatcherTest, LabelRules) {
  // The label is judged before the missing feature: "main" is forbidden, while "settings" passes
  // and then finds nothing installed.
  EXPECT_EQ(call("pick_app", R"({"language":"en"})", "main").code(), "forbidden");
  EXPECT_EQ(call("pick_app", R"({"language":"en"})", "settings").code(), "unavailable");
  EXPECT_EQ(call("dismiss_onboarding", "{}", "main").code(), "forbidden");
  // A string of the right kind but an unknown value is "forbidden", not invalid_arguments.
  EXPECT_EQ(call("open_surface", R"({"label":"Settings"})", "main").code(), "forbidden");
}

TEST_F(DispatcherTest, HostRequestRendersAndEndsOnlyWithoutAnError) {
  auto r = call("host_request", R"({"action":{"operation":"status"}})", "main");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"({"phase":"connected","error":null})");
  // Only the inner action is forwarded, without its {"action": ...} wrapper.
  EXPECT_EQ(host_requests, (std::vector<std::string>{R"({"operation":"status"})"}));
  EXPECT_EQ(rendered, 1);

  // A restarting phase with an error must not quit the app, although the state is still rendered,
  // bringing the count to 2.
  host_answer = *json::parse(R"({"phase":"restarting","error":"updateFailed"})");
  ASSERT_TRUE(call("host_request", R"({"action":{"operation":"installUpdate"}})", "main"));
  EXPECT_TRUE(exits.empty());
  EXPECT_EQ(flags.quit_state.load(), 0);

  // The same phase with a null error does quit: exit code 0 is requested and quit_state goes from
  // 0 to 2.
  host_answer = *json::parse(R"({"phase":"restarting","error":null})");
  ASSERT_TRUE(call("host_request", R"({"action":{"operation":"installUpdate"}})", "main"));
  EXPECT_EQ(exits, (std::vector<int>{0}));
  EXPECT_EQ(flags.quit_state.load(), 2);
  EXPECT_TRUE(flags.app_exiting.load());

  host_answer = common::make_error("busy");
  auto failed = call("host_request", R"({"action":{"operation":"connect"}})", "main");
  EXPECT_EQ(failed.code(), "busy");
  // Three successful answers were rendered; the failed "busy" one was not, since it carries no
  // state to draw.
  EXPECT_EQ(rendered, 3);
}

TEST_F(DispatcherTest, TrackAnalyticsOnlyForItsTwoOperations) {
  EXPECT_EQ(call("track_analytics", R"({"action":{"operation":"connect"}})", "main").code(),
            "forbidden");
  // The action object is present, so its kind is right; the missing operation is refused like a
  // disallowed one.
  EXPECT_EQ(call("track_analytics", R"({"action":{}})", "main").code(), "forbidden");
  auto ok = call("track_analytics", R"({"action":{"operation":"analyticsInteraction"}})", "main");
  ASSERT_TRUE(ok);
  // The page gets "null" rather than the host's answer, unlike host_request.
  EXPECT_EQ(*ok, "null");
  // Only the accepted call reached the host; the two refused ones did not.
  EXPECT_EQ(host_requests.size(), 1u);
}

TEST_F(DispatcherTest, UiEvents) {
  EXPECT_EQ(*call("diagnostic_ui_event", R"({"event":"heartbeat"})", "settings"), "null");
  // A heartbeat is accepted but leaves no record.
  EXPECT_TRUE(queue.records().empty());
  // A null asset is accepted like an absent one.
  EXPECT_EQ(*call("diagnostic_ui_event", R"({"event":"jsError","asset":null,"line":3})", "main"),
            "null");
  // An unknown event name is of the right kind, so the answer is invalid_request instead of
  // invalid_arguments, and no record is added.
  EXPECT_EQ(call("diagnostic_ui_event", R"({"event":"crash"})", "main").code(), "invalid_request");
  const auto got = queue.records();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].stage, "jsError");
  EXPECT_EQ(got[0].line, 3);
}

TEST_F(DispatcherTest, LinksOpenThroughTheHost) {
  EXPECT_EQ(*call("open_support", R"({"draft":"a b"})", "main"), "null");
  // A draft of only spaces opens the bare chat link, with no text parameter.
  EXPECT_EQ(*call("open_support", R"({"draft":"  "})", "main"), "null");
  EXPECT_EQ(*call("open_web_page", R"({"page":"request-devices"})", "settings"), "null");
  EXPECT_EQ(call("open_web_page", R"({"page":"CHANGELOG-EN"})", "main").code(), "invalid_page");
  // Four calls give three URLs, as the rejected page name opens nothing. The space in "a b" is
  // form-encoded as a plus sign, and the page's fragment comes after the query string.
  EXPECT_EQ(host->opened_urls(),
            (std::vector<std::string>{
                "https://chat.example/bot?text=a+b", "https://chat.example/bot",
                "https://site.example/billing?utm_source=desktop_app#request-devices"}));
}

TEST_F(DispatcherTest, SurfacesAndOnboarding) {
  // The main window is shown first; otherwise finding it hidden afterwards would prove nothing.
  ASSERT_TRUE(host->show("main"));
  EXPECT_EQ(*call("open_surface", R"({"label":"settings"})", "main"), "null");
  EXPECT_FALSE(host->window("main")->visible);
  EXPECT_TRUE(host->window("settings")->visible);
  EXPECT_EQ(*call("dismiss_onboarding", "{}", "welcome"), "null");
  // The welcome window is gone altogether, not just hidden like the main one.
  EXPECT_FALSE(host->window("welcome"));
  // Only the onboarding dismissal sends a host request; opening a surface sends none.
  EXPECT_EQ(host_requests, (std::vector<std::string>{R"({"operation":"cancelOnboarding"})"}));
}

}  // namespace
}  // namespace ovrim::tray
