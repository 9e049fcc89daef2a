/*
 * Drives the features' remote-page handling against a push server on loopback, from the viewer URL
 * and cloud settings through opening, queueing, failing and ending sessions. A typical test edits
 * the fixture's config, builds features with `make`, opens a machine and compares three records:
 * the server's session list, the browser script's arguments and the status lines seen by the host.
 * Opening does its server requests before it returns, but status changes are UI tasks, so a test
 * pumps the host before it reads them. Tests that need an untouched session list start a server of
 * their own for each case.
 */
#include "remote_fixture.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

using anchor_features::AnchorFeatures;
using common::Json;

namespace {

// Names 直播机A, the machine of the fixture's bubble, so it fits only tests that open that machine.
const char* kConnected = "已把 直播机A 的远程页面交给浏览器";

// A loopback listener that takes each connection, reads what the client sends, and closes it
// without an answer: a server that took a request and then fell silent.
class CuttingListener {
 public:
  // The address keeps port 0, so the system picks a free port and `getsockname` reads it back for
  // `url`. Listening begins before the thread starts, so a client may connect as soon as the
  // constructor returns.
  CuttingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("no loopback listener");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      // Serves one connection at a time and ends when `accept` fails, which the destructor's
      // shutdown brings about.
      for (int conn; (conn = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        // What arrives is thrown away. Waiting for it matters: the close then comes after the
        // client has sent something, which is the case the failover test needs, and not a refused
        // connection.
        char buf[4096];
        ::recv(conn, buf, sizeof buf, 0);
        // Counted before the close, so a client that has seen its connection end is already in
        // `taken`.
        ++taken_;
        ::close(conn);
      }
    });
  }
  ~CuttingListener() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    // The descriptor is closed only after the join; otherwise its number could be reused while the
    // thread still calls `accept` on it.
    thread_.join();
    ::close(fd_);
  }
  // The thread works through `this` and the destructor closes the descriptor, so neither may be
  // shared with a copy.
  CuttingListener(const CuttingListener&) = delete;
  CuttingListener& operator=(const CuttingListener&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int taken() const { return taken_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Written by the listener thread and read by the test's thread, hence atomic.
  std::atomic<int> taken_{0};
  std::thread thread_;
};

}  // namespace

TEST(ViewerUrl, EncodesEachValueFromItsUtf8Bytes) {
  Json cfg = {{anchor_features::kViewerHostKey, "view.example.org"}, {"remote_quality", "balance"}};
  EXPECT_EQ(anchor_features::viewer_url(cfg, "s/1 2", "a~b-c.d_e", "直播机 A&B"),
            "https://view.example.org/rd.html?sid=s/1%202&view=a~b-c.d_e&name=%E7%9B%B4%E6%92%AD%E6%9C%BA%20A%26B"
            "&quality=balance&auto=1");
  // A host that brings its scheme keeps it and loses the trailing slash, so the path does not
  // start with two. An empty token still leaves `view=` in place, and a missing quality becomes
  // `clear`.
  Json local = {{anchor_features::kViewerHostKey, "http://127.0.0.1:8787/"}};
  EXPECT_EQ(anchor_features::viewer_url(local, "x", "", "m"), "http://127.0.0.1:8787/rd.html?sid=x&view=&name=m&quality=clear&auto=1");
  // `rfind` with position 0 can match only at the start, so a result of 0 means "begins with".
  EXPECT_EQ(anchor_features::viewer_url(Json::object(), "x", "t", "m").rfind(std::string("https://") + anchor_features::kDefaultViewerHost, 0), 0u);
  // Only the value of `view` is masked; the session id and the name stay readable in the log.
  EXPECT_EQ(anchor_features::mask_view_token("https://h/rd.html?sid=1&view=secret&name=m&auto=1"),
            "https://h/rd.html?sid=1&view=******&name=m&auto=1");
}

TEST(CloudConfig, Defaults) {
  struct Case {
    Json cloud;
    anchor_features::CloudConfig expected;
  };
  // A `cloud` that is null or no mapping gives every default. Within a mapping, a missing topic
  // and a blank one differ: the blank one is trimmed to "" and does not fall back to room-001. The
  // number 42 is read as the text "42", and all slashes at the end of the server go.
  const Case cases[] = {
      {nullptr, {anchor_features::kDefaultPushServer, "room-001", ""}},
      {{{"server", "http://h:1///"}, {"topic", " r1 "}, {"token", "\tt "}}, {"http://h:1", "r1", "t"}},
      {{{"topic", "   "}, {"token", 42}}, {anchor_features::kDefaultPushServer, "", "42"}},
      {"not a mapping", {anchor_features::kDefaultPushServer, "room-001", ""}},
  };
  for (const auto& c : cases) {
    auto got = anchor_features::cloud_config(Json{{"cloud", c.cloud}});
    EXPECT_EQ(got.server, c.expected.server) << c.cloud.dump();
    EXPECT_EQ(got.topic, c.expected.topic) << c.cloud.dump();
    EXPECT_EQ(got.token, c.expected.token) << c.cloud.dump();
  }
  // Without a `cloud` entry the server comes from the config's own default key, and loses its
  // trailing slash as well.
  EXPECT_EQ(anchor_features::cloud_config(Json{{anchor_features::kDefaultPushServerKey, "http://local/"}}).server, "http://local");
}

TEST_F(RemoteTest, AutomaticOpeningReachesTheBrowserWithTheTokenKeptOutOfTheLog) {
  auto features = make(config(server.url()));
  // The capture holds the log of the whole run, so the position is taken here to search only what
  // this alert adds.
  std::size_t log_start = capture_->text().size();
  features->on_alert("直播机A", 30, "请完成人脸验证", "normal", false, "face_verify");
  ASSERT_TRUE(host->pump_until([&] { return host->saw_status(kConnected); })) << testing::PrintToString(host->statuses());

  auto records = features->active_remote();
  ASSERT_EQ(records.size(), 1u);
  const auto& record = records[0].second;
  // The check for the token's absence from the log needs a real token: searching for an empty
  // string succeeds at position 0.
  ASSERT_FALSE(record.view.empty());
  EXPECT_EQ(server.sessions("直播机A"), 1u);
  // The script appends one line for each argument, so comparing the whole file also shows that the
  // browser was started once, with the URL as its single argument. This URL carries the real
  // token, unlike the logged one.
  EXPECT_EQ(browser_args(), server.url() + "/rd.html?sid=" + record.sid + "&view=" + record.view +
                                "&name=%E7%9B%B4%E6%92%AD%E6%9C%BAA&quality=clear&auto=1\n");
  std::string log = capture_->text().substr(log_start);
  EXPECT_NE(log.find("打开远程页面: " + server.url() + "/rd.html?sid=" + record.sid + "&view=******&"), std::string::npos) << log;
  EXPECT_EQ(log.find(record.view), std::string::npos) << log;
  // The host records a status only when it differs from the one before, so this is the full
  // sequence of changes, in order.
  EXPECT_EQ(host->statuses(), (std::vector<std::string>{"远程状态：等待处理", "正在连接 直播机A...", kConnected}));
}

TEST_F(RemoteTest, DuplicateRule) {
  struct Case {
    const char* policy;
    double seconds_between;
    bool first_fails;
    bool replaced;
  };
  const Case cases[] = {
      {"once_60s", 59, false, false},  // suppressed while the record stands
      {"once_60s", 61, false, true},   // a new session after 60 seconds; the old one is ended
      {"every_time", 0, false, true},  // every alert a new session
      {"once_60s", 0, true, false},    // after a failed start the next one goes ahead
      {"", 0, false, false},           // empty: once_60s
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.policy) + " " + std::to_string(c.seconds_between));
    // A server for each case keeps sessions of earlier rows out of the counts below.
    PushServer fresh;
    Json cfg = config(fresh.url());
    cfg["remote_duplicate_policy"] = c.policy;
    if (c.first_fails) cfg["cloud"]["token"] = "wrong";
    auto features = make(cfg);
    features->auto_open_remote("直播机A");
    const auto opened = features->active_remote();
    // Stays empty when the first start failed, as there is no record to take it from.
    std::string first_sid = opened.empty() ? "" : opened[0].second.sid;
    std::string first_view = opened.empty() ? "" : opened[0].second.view;
    // Mends the token in the live config and not in a new features object, so the second call must
    // read the settings afresh and must not be held back by the failed try.
    if (c.first_fails) host->cfg().update([](Json& j) { j["cloud"]["token"] = kToken; });
    // The features read this clock, so no time really passes: with 59 the second alert comes at
    // 1,000,059 against 1,000,000, still inside the 60 seconds, and with 61 it is outside.
    clock_s->store(clock_s->load() + c.seconds_between);
    features->auto_open_remote("直播机A");
    host->pump_for(std::chrono::milliseconds(20));

    // One session is right in every row: a suppressed alert keeps the old one, and a replacement
    // ends the old one as it adds its own. The session id further down tells the two apart.
    EXPECT_EQ(fresh.sessions("直播机A"), 1u) << "a replaced session is ended on the server";
    auto records = features->active_remote();
    ASSERT_EQ(records.size(), 1u);
    bool suppressed = host->saw_status("直播机A 已在远程连接中，请查看已打开的远程页面");
    // The message is due only when a record stood and was kept, as in the 59-second row and the
    // empty-policy row. After a failed start there is no record to point to.
    EXPECT_EQ(suppressed, !c.replaced && !c.first_fails);
    if (c.replaced) {
      EXPECT_NE(records[0].second.sid, first_sid) << "the later record replaces the earlier";
      EXPECT_EQ(fresh.viewer_info(first_sid, first_view), 404) << "the old viewer link no longer works";
    }
  }
}

TEST_F(RemoteTest, WindowLimitQueuesOthersUntilForced) {
  Json cfg = config(server.url());
  cfg["remote_max_windows"] = 1;
  auto features = make(cfg);
  features->close_bubble();  // the fixture's bubble goes; B's shows
  features->show_bubble("B", 30, "");
  features->auto_open_remote("A");
  features->auto_open_remote("B");
  // B is waiting already, so this second request must leave the queue alone and only produce the
  // status checked below.
  features->auto_open_remote("B");
  features->auto_open_remote("C");
  host->pump_for(std::chrono::milliseconds(20));
  EXPECT_EQ(features->remote_queue(), (std::vector<std::string>{"B", "C"}));
  EXPECT_TRUE(host->saw_status("B 已在远程连接队列中"));
  EXPECT_EQ(server.sessions("B"), 0u);

  // Force passes over the limit: A and B are both open although `remote_max_windows` is 1.
  features->auto_open_remote("B", /*force=*/true);
  EXPECT_EQ(server.sessions("B"), 1u);
  EXPECT_EQ(features->active_remote().size(), 2u);
  EXPECT_EQ(features->remote_queue(), (std::vector<std::string>{"C"})) << "an opened machine waits no more";

  // Two sessions were open under a limit of 1, so ending one frees nothing yet.
  features->stop_remote("A");
  EXPECT_EQ(features->remote_queue(), (std::vector<std::string>{"C"})) << "B still holds the only window";
  features->stop_remote("B");
  // C is opened as a consequence of the stop and may come later, so both the server's session and
  // the features' record are waited for.
  EXPECT_TRUE(host->pump_until([&] { return server.sessions("C") == 1u && features->active_remote().size() == 1u; }))
      << "a freed window opens the next queued machine";
  EXPECT_TRUE(features->remote_queue().empty());

  // Changes the limit on the running host. C is still open, so D and E bring the count to 3, which
  // a remembered limit of 1 would prevent.
  host->cfg().set("remote_max_windows", 0);
  features->auto_open_remote("D");
  features->auto_open_remote("E");
  EXPECT_EQ(features->active_remote().size(), 3u) << "0 means no limit";
}

TEST_F(RemoteTest, FailureTexts) {
  struct Case {
    // Each row damages one setting of a config that otherwise works, so the status can have only
    // that cause. The expected text is a prefix, because some messages go on after it.
    const char* name;
    std::function<void(Json&)> edit;
    std::string status_prefix;
  };
  // An erased topic and a blank one end differently. Erased, it becomes the default room, which
  // this server does not have, so the server refuses; blank, it stays empty and counts as not
  // configured, just as the token " " does.
  const Case cases[] = {
      {"wrong token", [](Json& c) { c["cloud"]["token"] = "wrong"; }, "远程连接失败：服务器拒绝了请求：房间或房间令牌错误"},
      {"unknown room from the default topic", [](Json& c) { c["cloud"].erase("topic"); }, "远程连接失败：服务器拒绝了请求：房间或房间令牌"},
      {"no token", [](Json& c) { c["cloud"]["token"] = " "; }, "未配置房间或房间令牌"},
      {"blank topic", [](Json& c) { c["cloud"]["topic"] = "  "; }, "未配置房间或房间令牌"},
      {"server down", [](Json& c) { c["cloud"]["server"] = "http://127.0.0.1:1"; }, "远程连接失败：无法连接服务器，请检查服务器地址和网络"},
      {"name not found", [](Json& c) { c["cloud"]["server"] = "http://no-such-host.invalid"; }, "远程连接失败：找不到服务器地址"},
      {"not an address", [](Json& c) { c["cloud"]["server"] = "htp:/x"; }, "远程连接失败：服务器地址格式不正确"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json cfg = config(server.url());
    c.edit(cfg);
    auto features = make(cfg);
    features->auto_open_remote("直播机A");
    host->pump_for(std::chrono::milliseconds(20));
    auto statuses = host->statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().rfind(c.status_prefix, 0), 0u) << statuses.back();
    // Looks for English right after the full-width colon, where the reason stands: a library's or
    // server's own wording must not reach the user untranslated.
    for (const char* english : {"Failed", "Couldn't", "HTTP 4", "port"}) {
      EXPECT_EQ(statuses.back().find(std::string("：") + english), std::string::npos) << statuses.back();
    }
    EXPECT_TRUE(features->active_remote().empty());
    EXPECT_TRUE(view->warnings().empty()) << "an automatic opening shows no dialog";
  }
  // The argument file is shared by all rows, so one check at the end covers them: no failed start
  // handed a page to the browser.
  EXPECT_TRUE(browser_args().empty());
}

TEST_F(RemoteTest, ForcedOpeningFailureReachesTheViewAsAWarning) {
  Json cfg = config(server.url());
  cfg["cloud"]["token"] = "wrong";
  auto features = make(cfg);
  // Same failure as the "wrong token" row above, but forced, and that is what makes the dialog
  // appear in addition to the status line.
  features->auto_open_remote("直播机A", /*force=*/true);
  ASSERT_TRUE(host->pump_until([&] { return !view->warnings().empty(); }));
  EXPECT_EQ(view->warnings(), std::vector<std::string>{"服务器拒绝了请求：房间或房间令牌错误"});
  // The dialog gives the bare reason, and the status line is the same reason behind its prefix.
  EXPECT_EQ("远程连接失败：" + view->warnings()[0], host->statuses().back());
}

TEST_F(RemoteTest, AutoCloseAfterFiveMinutesOnAScaledClock) {
  Json cfg = config(server.url());
  cfg["remote_auto_close"] = "after_5m";
  auto features = make(cfg);
  // Replaces the fixture's hand-set clock along with the timers, so time moves by itself here. It
  // has to happen before the opening, which is where the session's five minutes begin.
  features->timing = anchor_features::Timing::scaled(0.002);  // 300 s -> 0.6 s
  features->auto_open_remote("直播机A");
  ASSERT_EQ(server.sessions("直播机A"), 1u);
  ASSERT_TRUE(host->pump_until([&] { return host->saw_status("直播机A 远程会话已结束"); }, std::chrono::seconds(10)));
  EXPECT_EQ(server.sessions("直播机A"), 0u);
  EXPECT_TRUE(features->active_remote().empty());
}

TEST_F(RemoteTest, DelayedRemoteIsDroppedWhenItsAlertIsHandled) {
  Json cfg = config(server.url());
  cfg["alert_type_settings"] = {{"hang_up", {{"remote_delay", 5}}}};
  auto features = make(cfg);
  features->close_bubble();
  // Only the timer is scaled; `now_s` stays the fixture's fixed clock.
  features->timing.start_timer = anchor_features::Timing::scaled(0.1).start_timer;  // 5 s -> 0.5 s
  long long handled = features->on_alert("直播机A", 10, "防挂机", "normal", false, "hang_up");
  long long open = features->on_alert("直播机B", 10, "防挂机", "normal", false, "hang_up");
  // Acknowledging acts on the alert in the bubble, so the test must first see 直播机A there;
  // otherwise the wrong alert could be handled.
  ASSERT_TRUE(host->pump_until([&] { return features->bubble_machine == "直播机A" && view->bubble_open(); }));
  features->_acknowledge();
  EXPECT_FALSE(features->alert_open(handled));
  EXPECT_TRUE(features->alert_open(open));
  // Serves as the proof that the delay has run out: 直播机A's timer started first with the same 5
  // seconds, so once B's session exists, A's time has come too. The extra 300 ms leave room for a
  // late opening.
  ASSERT_TRUE(host->pump_until([&] { return server.sessions("直播机B") == 1u; }));
  host->pump_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server.sessions("直播机A"), 0u) << "its alert was handled before the delay ran out";
}

TEST_F(RemoteTest, AcknowledgeWithAfterDone) {
  struct Case {
    std::string bubble_machine;
    std::size_t a_left, b_left;
  };
  // A machine without a record ends nothing: the other sessions belong to alerts still open.
  const Case cases[] = {{"A", 0, 1}, {"C", 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bubble_machine);
    PushServer fresh;
    Json cfg = config(fresh.url());
    cfg["remote_auto_close"] = "after_done";
    auto features = make(cfg);
    features->auto_open_remote("A");
    features->auto_open_remote("B");
    ASSERT_EQ(features->active_remote().size(), 2u);
    features->close_bubble();
    // The fixture's bubble was for 直播机A, so it is swapped for one that names the row's machine
    // before the click.
    features->show_bubble(c.bubble_machine, 5, "");
    features->_acknowledge();
    EXPECT_EQ(fresh.sessions("A"), c.a_left);
    EXPECT_EQ(fresh.sessions("B"), c.b_left);
    // Besides the session, one click has to set the stop event, stop the alarm exactly once and
    // close the bubble.
    EXPECT_TRUE(host->_alert_stop().is_set());
    EXPECT_EQ(host->alarm_stops.load(), 1);
    EXPECT_FALSE(view->bubble_open());
  }
  // "never": acknowledging ends nothing.
  auto features = make(config(server.url()));
  // The fixture's config has no `remote_auto_close`, so this part also fixes the default.
  features->auto_open_remote("A");
  features->_acknowledge();
  EXPECT_EQ(server.sessions("A"), 1u);
}

TEST_F(RemoteTest, StopWithoutRecordSendsNothing) {
  auto features = make(config(server.url()));
  host->pump_for(std::chrono::milliseconds(10));
  // Taken after a short pump, so that the status from the fixture's own bubble is already in the
  // list and cannot pass for a change made by the stop.
  auto before = host->statuses();
  features->stop_remote("nobody");
  host->pump_for(std::chrono::milliseconds(10));
  EXPECT_EQ(host->statuses(), before);
}

TEST_F(RemoteTest, BrowserWaysAreTriedInOrder) {
  // The browser service refuses; the first Chrome/Edge program on the search path is started.
  test_support::TempDir bin;
  std::string failing = (bin / "no-browser.sh").string();
  std::string chrome = (bin / "google-chrome").string();
  test_support::write_file(failing, "#!/bin/sh\nexit 3\n");
  test_support::write_file(chrome, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + args_file_ + "'\n");
  for (const auto& f : {failing, chrome}) std::filesystem::permissions(f, std::filesystem::perms::owner_all);
  std::string old_path = std::getenv("PATH");
  setenv("BROWSER", failing.c_str(), 1);
  // The search path holds nothing but the test's directory, so a browser installed on the machine
  // cannot be picked. The scripts still run because they name `/bin/sh` in full.
  setenv("PATH", bin.path().c_str(), 1);
  auto features = make(config(server.url()));
  features->_launch_remote("http://example.invalid/rd.html?sid=1&view=v");
  // The environment belongs to the whole process, so both variables are put back before any check;
  // later tests need the recorder as their browser.
  setenv("PATH", old_path.c_str(), 1);
  setenv("BROWSER", recorder_.c_str(), 1);
  // The started program writes its file in its own time, so the test polls for up to 200 times 10
  // ms, two seconds in all.
  for (int i = 0; i < 200 && browser_args().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(browser_args(), "--new-window\nhttp://example.invalid/rd.html?sid=1&view=v\n");
}

TEST_F(RemoteTest, AcceptedReplyWithoutSessionIdFails) {
  // A server that says yes but names no session.
  httplib::Server fake;
  fake.Post("/rd/start", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok": true, "error": ""})", "application/json");
  });
  // Binding comes before the thread, so the port is known for the config.
  int port = fake.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { fake.listen_after_bind(); });
  auto features = make(config("http://127.0.0.1:" + std::to_string(port)));
  features->auto_open_remote("直播机A");
  // The opening has had its reply by now. The stop must precede the join, because the serving
  // thread returns only when the server ends.
  fake.stop();
  serving.join();
  host->pump_for(std::chrono::milliseconds(20));
  EXPECT_EQ(host->statuses().back(), "远程连接失败：创建远程会话失败");
  EXPECT_TRUE(features->active_remote().empty());
}

// Computers may share a name; a session is started for the install id that came with the
// machine's latest alert, and for the name alone once an alert came without one.
TEST_F(RemoteTest, SessionIsMeantForTheInstallIdOfTheMachinesLatestAlert) {
  auto features = make(config(server.url()));
  features->set_machine_id("直播机A", "install-b");
  features->set_machine_id("直播机B", "install-x");
  // Both ids are set before the opening, so the server's entry also shows that 直播机A's own id was
  // taken and not the one set last.
  features->auto_open_remote("直播机A", true);
  auto listed = server.session_list("直播机A");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0].value("machine_id", ""), "install-b");
  // An empty id clears the stored one. The next session must then have no `machine_id` key at all,
  // not an empty value.
  features->set_machine_id("直播机A", "");
  // Ends the first session, so the single entry in the next list is the new one.
  features->stop_remote("直播机A");
  features->auto_open_remote("直播机A", true);
  listed = server.session_list("直播机A");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_FALSE(listed[0].contains("machine_id")) << listed.dump();
  EXPECT_EQ(features->machine_id("直播机B"), "install-x");
}

TEST_F(RemoteTest, HugeRemoteDelaysWaitADayAtMost) {
  // The limit is 86400 seconds. A huge number and a huge number written as text both land on it,
  // while 86399, one second below, and 7 pass unchanged.
  const std::pair<Json, double> cases[] = {{1e300, 86400.0}, {"99999999999999999999", 86400.0}, {86399, 86399.0}, {7, 7.0}};
  for (const auto& [delay, expected_s] : cases) {
    SCOPED_TRACE(delay.dump());
    Json cfg = config(server.url());
    cfg["alert_type_settings"] = {{"hang_up", {{"remote_delay", delay}}}};
    auto features = make(cfg);
    std::vector<double> delays;
    // Notes the delay and never runs the callback, so the test does not wait and the remote page
    // can never open through the timer. Comparing the whole list then also requires that exactly
    // one timer was started.
    features->timing.start_timer = [&delays](double delay_s, std::function<void()>) { delays.push_back(delay_s); };
    features->on_alert("直播机A", 10, "防挂机", "normal", false, "hang_up");
    EXPECT_EQ(delays, std::vector<double>{expected_s});
    EXPECT_EQ(server.sessions("直播机A"), 0u) << "the remote view opened at once";
  }
}

TEST_F(RemoteTest, QueuedMachineOpensWhenTheSessionBeforeItEnds) {
  // Limit 1, auto-close "never": B waits behind A until A's session ends in any of these ways.
  struct Case {
    const char* name;
    // Gets the server and A's record, because some endings are requests made with the room token
    // or the viewer token and others are only a jump of the server's clock.
    std::function<void(PushServer&, const anchor_features::RemoteRecord&)> end;
    std::size_t a_sessions_after;
  };
  const Case cases[] = {
      {"stopped on the server",
       [](PushServer& s, const anchor_features::RemoteRecord& r) {
         EXPECT_EQ(s.post("/rd/stop", {{"sid", r.sid}, {"topic", kTopic}, {"token", kToken}}), 200);
       },
       0},
      {"viewer page left",
       [](PushServer& s, const anchor_features::RemoteRecord& r) {
         // The page has to report itself once before it can leave or fall silent; the clock is
         // moved afterwards, so the test does not wait for real.
         EXPECT_EQ(s.post("/rd/viewer", {{"sid", r.sid}, {"view", r.view}}), 200);
         EXPECT_EQ(s.post("/rd/viewer", {{"sid", r.sid}, {"view", r.view}, {"leave", true}}), 200);
         s.advance(3);
       },
       0},
      {"viewer page went silent",
       [](PushServer& s, const anchor_features::RemoteRecord& r) {
         EXPECT_EQ(s.post("/rd/viewer", {{"sid", r.sid}, {"view", r.view}}), 200);
         s.advance(61);
       },
       0},
      {"expired", [](PushServer& s, const anchor_features::RemoteRecord&) { s.advance(3601); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PushServer fresh;
    Json cfg = config(fresh.url());
    cfg["remote_max_windows"] = 1;
    auto features = make(cfg);
    // Checks the sessions every 50 ms, so an ending that happens on the server alone is noticed
    // within the test's time.
    features->session_watch_s = 0.05;
    features->auto_open_remote("A");
    ASSERT_EQ(features->active_remote().size(), 1u);
    auto record = features->active_remote()[0].second;
    // Reports A's page as open, so the wait that follows is about a session with a viewer.
    EXPECT_EQ(fresh.post("/rd/viewer", {{"sid", record.sid}, {"view", record.view}}), 200);
    features->auto_open_remote("B");
    ASSERT_EQ(features->remote_queue(), std::vector<std::string>{"B"});
    // Four watch periods with A still open: repeated checks must not take a living session for an
    // ended one and let B in.
    host->pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(fresh.sessions("B"), 0u) << "A's page is open: B waits";

    c.end(fresh, record);
    // The server has B's session a moment before the features record it.
    ASSERT_TRUE(host->pump_until([&] {
      const auto now = features->active_remote();
      return fresh.sessions("B") == 1u && now.size() == 1u && now[0].first == "B";
    }));
    EXPECT_EQ(fresh.sessions("A"), c.a_sessions_after);
    auto records = features->active_remote();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].first, "B");
    EXPECT_TRUE(features->remote_queue().empty());
  }
}

TEST_F(RemoteTest, QueueHoldsEachMachineOnceIsBoundedAndLosesHandledMachines) {
  Json cfg = config(server.url());
  cfg["remote_max_windows"] = 1;
  auto features = make(cfg);
  features->auto_open_remote("A");
  for (int i = 0; i < 2000; ++i) features->auto_open_remote("M" + std::to_string(i));
  // Already the last in the queue, so it must neither appear twice nor push another machine out.
  features->auto_open_remote("M1999");
  auto queue = features->remote_queue();
  ASSERT_EQ(queue.size(), AnchorFeatures::kMaxRemoteQueue);
  // The queue keeps the newest entries: with room for 100, the machines M1900 to M1999 would
  // remain and M1900 would be in front.
  EXPECT_EQ(queue.front(), "M" + std::to_string(2000 - AnchorFeatures::kMaxRemoteQueue)) << "the oldest give way";
  EXPECT_EQ(queue.back(), "M1999");
  EXPECT_EQ(std::count(queue.begin(), queue.end(), "M1999"), 1);

  features->mark_handled("M1999");  // its alert was acknowledged ("never": no session ends)
  queue = features->remote_queue();
  EXPECT_EQ(std::count(queue.begin(), queue.end(), "M1999"), 0);
  // Exactly one entry goes. Handling a waiting machine's alert must not touch its neighbours, nor
  // A's open session.
  EXPECT_EQ(queue.size(), AnchorFeatures::kMaxRemoteQueue - 1);
  EXPECT_EQ(server.sessions("A"), 1u);
  host->pump_for(std::chrono::milliseconds(20));
}

// A burst of five alerts of five machines with one remote window: the first opens, the others
// wait. An alert handled in the bubble takes its machine out of the queue, so a window freed
// later opens only machines whose alerts are still open.
TEST_F(RemoteTest, HandledAlertsLeaveTheRemoteQueue) {
  struct Case {
    const char* name;
    std::vector<const char*> machines;  // the alerts, oldest first
    std::vector<const char*> clicks;    // "ack" or "all"
    std::vector<std::string> queue;     // afterwards
    std::string opened_next;            // opened once the first session ends ("" none)
  };
  const Case cases[] = {
      {"none handled", {"A", "B", "C", "D", "E"}, {}, {"B", "C", "D", "E"}, "B"},
      {"one of five", {"A", "B", "C", "D", "E"}, {"ack"}, {"B", "C", "D", "E"}, "B"},
      {"three of five", {"A", "B", "C", "D", "E"}, {"ack", "ack", "ack"}, {"D", "E"}, "D"},
      {"all", {"A", "B", "C", "D", "E"}, {"all"}, {}, ""},
      {"a machine with a second open alert stays", {"A", "B", "B"}, {"ack", "ack"}, {"B"}, "B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PushServer fresh;
    Json cfg = config(fresh.url());
    cfg["remote_max_windows"] = 1;
    auto features = make(cfg);
    features->close_bubble();
    features->session_watch_s = 0.05;
    // Counts different machines, not alerts. For A, B, B it ends at 2, which matches one open
    // window plus one queue entry, since the second B alert adds none.
    std::set<std::string> seen;
    for (const char* m : c.machines) {
      features->on_alert(m, 60, "报警", "normal", false, "face_verify");
      seen.insert(m);
      // One at a time, so the window goes to the first.
      ASSERT_TRUE(host->pump_until([&] {
        return features->active_remote().size() == 1u && features->remote_queue().size() + 1 == seen.size();
      }));
    }
    // `unhandled` leaves out the alert on show: five alerts give 4. Waiting for this means the
    // clicks meet the full set of alerts.
    host->pump_until([&] { return view->bubble_open() && view->bubble()->unhandled + 1 == static_cast<int>(c.machines.size()); });
    // Each click handles the alert on show, oldest first. Three clicks take A, B and C and leave D
    // and E waiting. In the last row two clicks take A and the first B, and B stays queued because
    // its second alert is still open.
    for (const char* click : c.clicks) std::string(click) == "all" ? features->_acknowledge_all() : features->_acknowledge();
    EXPECT_EQ(features->remote_queue(), c.queue);

    // The first session ends: the window goes to the first machine still waiting.
    auto first = features->active_remote().at(0).second;
    // The clicks end no session, as auto-close is not set, so A still holds the window and is
    // stopped on the server itself.
    EXPECT_EQ(fresh.post("/rd/stop", {{"sid", first.sid}, {"topic", kTopic}, {"token", kToken}}), 200);
    ASSERT_TRUE(host->pump_until([&] {
      const auto now = features->active_remote();  // one copy: the window may change between two
      return now.empty() || now[0].second.sid != first.sid;
    }));
    // Six watch periods more, so that a machine opened by mistake, or a second one, would show up
    // before the records are read.
    host->pump_for(std::chrono::milliseconds(300));
    auto records = features->active_remote();
    if (c.opened_next.empty()) {
      EXPECT_TRUE(records.empty());
      for (const char* m : {"B", "C", "D", "E"}) EXPECT_EQ(fresh.sessions(m), 0u) << m;
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].first, c.opened_next);
    }
  }
}

// What the status line says of a session, from what the server lists for it.
TEST(RemoteProgress, StatusTexts) {
  struct Case {
    const char* name;
    bool page_opened;
    Json listed;
    std::string text;
    bool retry;
  };
  // A browser that could not be started outranks whatever the server lists, and is the only case
  // that offers the retry. A missing `host_present` is not the same as false: without the field
  // nothing is said about the other computer. The reason in `decline` chooses among three texts
  // once the answer is "decline".
  const Case cases[] = {
      {"browser missing", false, Json::object(), "无法打开 M 的远程页面：没有找到可用的浏览器", true},
      {"browser missing, server lists it", false, {{"offer", false}, {"answer", ""}, {"host_present", true}},
       "无法打开 M 的远程页面：没有找到可用的浏览器", true},
      {"handed to the browser", true, Json::object(), "已把 M 的远程页面交给浏览器", false},
      {"older server: no host fields", true, {{"viewer", "open"}}, "已把 M 的远程页面交给浏览器", false},
      {"page up, host asking", true, {{"offer", true}, {"answer", ""}, {"host_present", true}}, "远程页面已打开，等待 M 的电脑同意…", false},
      {"no computer serves the machine", true, {{"offer", true}, {"answer", ""}, {"host_present", false}},
       "远程页面已交给浏览器，但 M 的电脑没有应答（未开启远程协助或已离线）", false},
      {"refused", true, {{"offer", true}, {"answer", "decline"}, {"decline", "refused"}, {"host_present", true}},
       "M 的电脑拒绝了远程协助", false},
      {"no answer", true, {{"offer", true}, {"answer", "decline"}, {"decline", "timeout"}, {"host_present", true}},
       "M 的电脑无人应答：对方没有确认远程协助请求", false},
      {"busy", true, {{"offer", true}, {"answer", "decline"}, {"decline", "busy"}, {"host_present", true}},
       "M 的电脑正在处理另一个远程请求，请稍后再试", false},
      {"accepted", true, {{"offer", true}, {"answer", "answer"}, {"host_present", true}}, "M 的电脑已同意远程协助，远程画面正在连接", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = anchor_features::remote_progress("M", c.page_opened, c.listed);
    EXPECT_EQ(p.text, c.text);
    EXPECT_EQ(p.retry, c.retry);
  }
}

// The status line follows the server: no browser (with 重试, which opens the page once one is
// there), then the other computer's refusal or silence as its host posts it.
TEST_F(RemoteTest, StatusTellsWhatHappenedToThePageAndTheRequest) {
  // No browser at all: the browser service fails and no Chrome or Edge is on the search path.
  test_support::TempDir bin;
  std::string failing = (bin / "no-browser.sh").string();
  test_support::write_file(failing, "#!/bin/sh\nexit 3\n");
  std::filesystem::permissions(failing, std::filesystem::perms::owner_all);
  std::string old_path = std::getenv("PATH");
  setenv("BROWSER", failing.c_str(), 1);
  setenv("PATH", bin.path().c_str(), 1);
  auto features = make(config(server.url()));
  // A short watch period lets the status follow the server's list quickly through all the steps
  // below.
  features->session_watch_s = 0.05;
  features->auto_open_remote("直播机A");
  // The search for a browser is over when the opening returns, so the environment can be put back
  // here; the retry below then finds the recorder.
  setenv("PATH", old_path.c_str(), 1);
  setenv("BROWSER", recorder_.c_str(), 1);
  // About four session checks pass, and the message about the missing browser must outlast them
  // although the session exists on the server.
  host->pump_for(std::chrono::milliseconds(200));
  EXPECT_EQ(view->status(), "无法打开 直播机A 的远程页面：没有找到可用的浏览器");
  EXPECT_TRUE(view->bubble()->retry);
  EXPECT_FALSE(host->saw_status("已连接 直播机A，远程页面已打开"));

  // 重试 with a browser there: handed over; no computer asks for 直播机A's offers.
  features->retry_open("直播机A");
  // Both signs are needed: the script has written its argument, and the bubble has withdrawn its
  // retry button.
  ASSERT_TRUE(host->pump_until([&] { return !browser_args().empty() && !view->bubble()->retry; }));
  auto record = features->active_remote().at(0).second;
  ASSERT_TRUE(host->pump_until([&] {
    return view->status() == "远程页面已交给浏览器，但 直播机A 的电脑没有应答（未开启远程协助或已离线）";
  })) << *view->status();

  // A host asks for the machine's offers; the page makes its offer; the host declines.
  httplib::Client cli("127.0.0.1", server.port());
  // With `wait` 0 the request returns at once. It comes before the offer so that the server has
  // seen a computer ask for this machine, which moves the status from "no answer" to "waiting for
  // consent".
  auto polled = cli.Get("/rd/offers", httplib::Params{{"topic", kTopic}, {"token", kToken}, {"machine", "直播机A"}, {"wait", "0"}},
                        httplib::Headers{});
  ASSERT_TRUE(polled && polled->status == 200);
  // Stands in for the browser page, so it identifies itself with the session's viewer token and
  // not with the room's.
  auto offered = cli.Post("/rd/offer", Json{{"sid", record.sid}, {"view", record.view}, {"sdp", "v=0"}}.dump(), "application/json");
  ASSERT_TRUE(offered && offered->status == 200) << (offered ? offered->body : "");
  ASSERT_TRUE(host->pump_until([&] { return view->status() == "远程页面已打开，等待 直播机A 的电脑同意…"; })) << *view->status();
  // The answer must name the offer it belongs to, so the id is taken from the server's reply.
  auto offer_id = common::parse_json(offered->body)["offer_id"];
  // For a decline, the `sdp` field carries the reason: "timeout" here leads to the text about
  // nobody confirming, not to the one about a refusal.
  EXPECT_EQ(server.post("/rd/answer", {{"topic", kTopic}, {"token", kToken}, {"sid", record.sid}, {"offer_id", offer_id},
                                       {"type", "decline"}, {"sdp", "timeout"}}),
            200);
  ASSERT_TRUE(host->pump_until([&] { return view->status() == "直播机A 的电脑无人应答：对方没有确认远程协助请求"; })) << *view->status();
}

TEST_F(RemoteTest, SessionRequestsGoOnWithTheOtherServerOnlyWhenTheFirstNeverGotThem) {
  CuttingListener cutting;
  struct Case {
    const char* name;
    std::string first;       // `cloud.server`; `cloud.alt_server` is the live server
    bool opened;             // the session is made on the other server and its page opened
    std::string status;      // the bubble's last status
  };
  // The difference is whether the request can have arrived. A refused connection proves it did
  // not, so the other server may be asked; a cut after sending leaves that open, and a second
  // request could make a second session.
  const Case cases[] = {
      {"nobody listening: the other server", "http://127.0.0.1:1", true, kConnected},
      // The first server may have made the session before it fell silent: not made twice.
      {"cut after the request", cutting.url(), false, "远程连接失败：与服务器的连接中断"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(args_file_);
    Json cfg = config(server.url());
    cfg["cloud"]["server"] = c.first;
    cfg["cloud"]["alt_server"] = server.url();
    auto features = make(cfg);
    // Both rows use the fixture's server, so the count is taken relative to what it holds at this
    // point.
    const std::size_t before = server.sessions("直播机A");
    features->auto_open_remote("直播机A");
    host->pump_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(host->statuses().empty());
    EXPECT_EQ(host->statuses().back(), c.status);
    EXPECT_EQ(server.sessions("直播机A"), before + (c.opened ? 1 : 0));
    EXPECT_EQ(browser_args().empty(), !c.opened);
    if (c.opened) {
      // The session check asks the server that answered, and finds the session there.
      features->check_sessions();
      // A check sent to the configured first server, where nobody listens, could not confirm the
      // session; the record has to remain.
      EXPECT_EQ(features->active_remote().size(), 1u);
      features->stop_remote("直播机A");
      EXPECT_EQ(server.sessions("直播机A"), before) << "ended on the server that holds it";
    }
  }
  // Only the second row connects to this listener. A repeat to the same server would make the
  // count 2, and one to the other server would have shown as a session there.
  EXPECT_EQ(cutting.taken(), 1) << "the cut request was not sent again";
}
