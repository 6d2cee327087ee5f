// The law database client: its query handling, and its exchanges with an HTTPS fake of the
// database on 127.0.0.1 (a certificate made for the test, admitted by the test's exemption).
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "desktop/research/legal_research_official.h"
#include "internal/base/listen_socket.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The question shared by most tests. It mixes a polite lead-in, a title in 《》 and an article
// number, so one string exercises each step of the query clean-up.
constexpr const char* kQuery = "请帮我查询《民法典》第五百七十七条";

// The candidates narrow step by step: the article number goes first, then the brackets turn into a
// space, then the bracketed title stands alone. Three candidates give six title searches, and the
// last two of the eight slots go to full-text searches for the first two candidates.
TEST(OfficialLawQueryTest, CandidatesAndStrategies) {
  EXPECT_EQ(legalResearchQueryCandidates(kQuery),
            (std::vector<std::string>{"请帮我查询《民法典》", "请帮我查询 民法典", "民法典"}));
  const auto strategies = buildNPCSearchStrategies(kQuery);
  ASSERT_EQ(strategies.size(), 8u);
  EXPECT_EQ(strategies[0].Label, "标题精确:请帮我查询《民法典》");
  EXPECT_EQ(strategies[5].Label, "标题模糊:民法典");
  EXPECT_EQ(strategies[6].Label, "正文模糊:请帮我查询《民法典》");
  EXPECT_EQ(strategies[7].Label, "正文模糊:请帮我查询 民法典");
  for (const auto& s : strategies) EXPECT_EQ(s.Status, std::vector<std::string>{"3"});
  // A question about an amendment (修订) carries no status filter, unlike the ones above, which ask
  // for status "3" alone. A single character is too short to yield a search.
  EXPECT_TRUE(buildNPCSearchStrategies("民法典修订")[0].Status.empty());
  EXPECT_TRUE(buildNPCSearchStrategies("法").empty());
  // Compared byte for byte: Scope becomes searchRange, Mode becomes searchType and Status becomes
  // sxx, while Label stays out of the request.
  EXPECT_EQ(npcSearchBody(strategies[0]),
            R"({"flfgCodeId":[],"gbrq":[],"gbrqYear":[],"orderByParam":{"order":"-1","sort":""},"pageNum":1,)"
            R"("pageSize":20,"searchContent":"请帮我查询《民法典》","searchRange":1,"searchType":1,"sxrq":[],)"
            R"("sxx":["3"],"xgzlSearch":false})");
}

TEST(OfficialLawQueryTest, CodesLabelsTextAndOutline) {
  // The status code may arrive as a number or a string, and 3.0 must read like "3". An unknown
  // code such as 9 gives the caller's fallback.
  EXPECT_EQ(npcValidityLabelWithFallback(json::Value(3.0), "x"), "现行有效");
  EXPECT_EQ(npcValidityLabelWithFallback(json::Value("3"), "x"), "现行有效");
  EXPECT_EQ(npcValidityLabelWithFallback(json::Value(9), "x"), "x");
  EXPECT_EQ(npcValidityLabelWithFallback(json::Value("9"), "x"), "x");
  // A JSON true must not be taken for the code 1.
  EXPECT_EQ(npcValidityCode(json::Value(true)) == "1", false);
  EXPECT_EQ(stripNPCText("<b>中华人民共和国</b>&nbsp;民法典 \n"), "中华人民共和国 民法典");
  // Breadth first puts B ahead of A1, the child of A, so a limit of 2 cuts the deeper heading and
  // keeps both top ones.
  npcContentNode root{"", {{"A", {{"A1", {}}}}, {"B", {}}}};
  EXPECT_EQ(collectNPCOutline(root, 24), (std::vector<std::string>{"A", "B", "A1"}));
  EXPECT_EQ(collectNPCOutline(root, 2), (std::vector<std::string>{"A", "B"}));
  // The id is form-encoded (space to "+", "&" to %26) and the title trimmed before encoding. A
  // title that is blank after trimming drops its parameter altogether.
  EXPECT_EQ(buildNPCDetailURL("https://h", "a b&c", " 民法典 "), "https://h/detail?id=a+b%26c&title=%E6%B0%91%E6%B3%95%E5%85%B8");
  EXPECT_EQ(buildNPCDetailURL("https://h", "x", " "), "https://h/detail?id=x");
  // Shared address space is refused, the space just above it is public.
  EXPECT_FALSE(legalResearchPublicIP(*builtin::ParseIP("100.64.0.1")));
  EXPECT_FALSE(legalResearchPublicIP(*builtin::ParseIP("10.1.2.3")));
  EXPECT_TRUE(legalResearchPublicIP(*builtin::ParseIP("100.128.0.1")));
}

json::Value Row(const std::string& id, const std::string& title, const std::string& type = "法律") {
  return {{"bbbs", id}, {"title", title}, {"flxz", type}, {"zdjgName", "全国人民代表大会"}, {"gbrq", "2020-05-28"},
          {"sxrq", "2021-01-01"}, {"sxx", 3}, {"score", 100}};
}

// Runs the fake database over TLS on its own thread and records what reaches it. Handlers run on
// the server's worker threads, so tests take mu_ before reading the recorded bodies and ids.
class OfficialLawFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here still leads to TearDown, with server_ null and no thread started.
    if (std::system("command -v openssl >/dev/null") != 0) GTEST_SKIP() << "openssl missing";
    const std::string d = dir_.path().string();
    // The client dials a bare IP address, so the certificate must name it in subjectAltName. Being
    // self-signed, cert.pem also serves as the client's CA file.
    ASSERT_EQ(std::system(("cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                           "-keyout key.pem -out cert.pem -days 2 -subj /CN=127.0.0.1 "
                           "-addext subjectAltName=IP:127.0.0.1 2>/dev/null").c_str()),
              0);
    server_ = std::make_unique<httplib::SSLServer>((dir_.path() / "cert.pem").c_str(), (dir_.path() / "key.pem").c_str());
    server_->Post("/law-search/search/list", [this](const httplib::Request& req, httplib::Response& res) {
      const int now = ++inFlight_;
      int seen = maxInFlight_.load();
      // Raises the recorded peak without a lock: a failed exchange reloads seen, and the loop ends
      // once the stored peak is at least now.
      while (now > seen && !maxInFlight_.compare_exchange_weak(seen, now)) {
      }
      // Holds each search open long enough for parallel ones to overlap; otherwise the peak could
      // stay at 1.
      std::this_thread::sleep_for(50ms);
      {
        std::lock_guard lock(mu_);
        searches_.push_back(req.body);
      }
      // Counted down before the reply leaves, so a search started on receipt of this reply can't
      // push the count past the client's real limit.
      --inFlight_;
      const json::Value body = json::Value::parse(req.body);
      json::Value rows = json::Value::array();
      // Both scopes return "mfd", once with highlight tags, so the rows have to be merged by id.
      // The row with an empty id must not become a result.
      if (body["searchRange"] == 1) rows = {Row("mfd", "中华人民共和国<em>民法典</em>"), Row("", "无标识")};
      if (body["searchRange"] == 2) rows = {Row("mfd", "中华人民共和国民法典"), Row("swap", "中华人民共和国民法典施行条例")};
      // Text after the JSON value must not make the reply unreadable.
      res.set_content(json::Value{{"code", 200}, {"msg", "ok"}, {"rows", rows}}.dump() + "\ntrailing", "application/json");
    });
    server_->Get("/law-search/search/flfgDetails", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string id = req.get_param_value("bbbs");
      {
        std::lock_guard lock(mu_);
        details_.push_back(id);
      }
      json::Value content = {{"title", ""},
                             {"children", {{{"title", "第一编 总则"}, {"children", {{{"title", "第一章 基本规定"}}}}},
                                           {{"title", "第三编 合同"}}}}};
      // A detail that answers for another record than the one asked for.
      const std::string answered = id == "swap" ? "other" : id;
      // Here code and sxx are strings, while the search reply sends numbers; the client has to
      // accept both. The dates are left out, so they can only come from the search row.
      res.set_content(json::Value{{"code", "0"},
                                  {"data", {{"bbbs", answered}, {"title", "中华人民共和国民法典"}, {"flxz", "法律"},
                                            {"sxx", "3"}, {"content", content}}}}
                          .dump(),
                      "application/json");
    });
    server_->set_socket_options(ExclusiveListenSocket);
    // Binding first makes the port known before the thread starts. Waiting until the server runs
    // matters for teardown too, as httplib's stop() has no effect on a server that isn't running
    // yet.
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    ASSERT_TRUE(vusk::testing::WaitUntil([&] { return server_->is_running(); }));
  }
  void TearDown() override {
    // stop() must come before join(), because listen_after_bind returns only once the server is
    // stopped.
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  std::shared_ptr<const OfficialLawClient> Client(bool exempt, const std::string& path = "") {
    return newOfficialLegalHTTPClient(Options(exempt, path));
  }
  // Port 0 means the fake's own port. The path prefix selects a misbehaving route: "/stall" sends
  // searches to /stall/law-search/search/list, the trailing "/" being dropped from the base.
  OfficialLawClientOptions Options(bool exempt, const std::string& path = "", int port = 0) {
    if (port == 0) port = port_;
    OfficialLawClientOptions o;
    o.origin = "https://127.0.0.1:" + std::to_string(port) + path + "/";
    o.caFile = (dir_.path() / "cert.pem").string();
    // The exemption covers exactly one address and port. The port is captured by value because the
    // guard outlives this call.
    if (exempt) o.guard.allow = [port](const builtin::IPAddr& ip, int p) { return ip.String() == "127.0.0.1" && p == port; };
    return o;
  }

  vusk::testing::TempDir dir_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> searches_, details_;
  std::atomic<int> inFlight_{0}, maxInFlight_{0};
};

TEST_F(OfficialLawFakeTest, EightSearchesThreeAtOnceThenVerifiedDetailsOnly) {
  auto results = searchOfficialLaws(Context::Background(), *Client(true), kQuery);
  ASSERT_TRUE(results.ok()) << results.error().Text();
  std::lock_guard lock(mu_);
  ASSERT_EQ(searches_.size(), 8u);
  EXPECT_LE(maxInFlight_.load(), 3);
  // At least two at once shows that the searches do run in parallel.
  EXPECT_GE(maxInFlight_.load(), 2);
  int title = 0, full = 0;
  for (const auto& b : searches_) {
    const json::Value v = json::Value::parse(b);
    (v["searchRange"] == 1 ? title : full)++;
    EXPECT_EQ(v["sxx"], json::Value::array({"3"}));
    // Parsing and dumping again sorts the keys and removes spacing, so equality proves the body
    // was sent that way.
    EXPECT_EQ(v.dump(), b) << "keys ascending, compact";
  }
  EXPECT_EQ(title, 6);
  EXPECT_EQ(full, 2);
  EXPECT_LE(details_.size(), 5u);
  // "swap" was asked for but its detail named another record: dropped.
  EXPECT_NE(std::find(details_.begin(), details_.end(), "swap"), details_.end());
  ASSERT_EQ(results->size(), 1u);
  const OfficialLawResult& r = (*results)[0];
  EXPECT_EQ(r.id, "mfd");
  EXPECT_EQ(r.title, "中华人民共和国民法典");
  EXPECT_EQ(r.validity, "现行有效");
  EXPECT_EQ(r.outline, (std::vector<std::string>{"第一编 总则", "第三编 合同", "第一章 基本规定"}));
  // All six title and both full-text searches returned "mfd", so the merged result carries eight
  // labels.
  EXPECT_EQ(r.strategies.size(), 8u);
  // The detail has no date; this one is kept from the search row.
  EXPECT_EQ(r.publishDate, "2020-05-28");
  // A prefix check: one "/" after the port, with the encoded title left unchecked.
  EXPECT_EQ(r.detailUrl.rfind("https://127.0.0.1:" + std::to_string(port_) + "/detail?id=mfd&title=", 0), 0u);
}

TEST_F(OfficialLawFakeTest, WithoutTheExemptionLoopbackIsNeverDialled) {
  auto results = searchOfficialLaws(Context::Background(), *Client(false), kQuery);
  ASSERT_FALSE(results.ok());
  EXPECT_EQ(results.error().Text(), "官方法规源暂时不可用：官方法规域名未解析到可用的公网地址");
  std::lock_guard lock(mu_);
  // No request arrived, so the refusal came before any exchange with the fake.
  EXPECT_TRUE(searches_.empty());
}

TEST_F(OfficialLawFakeTest, ARedirectToPlainHTTPIsRefused) {
  auto client = Client(true);
  // The factory returns a const client, so a copy is needed to change its base.
  auto redirected = std::make_shared<OfficialLawClient>(*client);
  // The detail path of this client lands on the redirecting route.
  server_->Get("/r/law-search/search/flfgDetails", [this](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    // Host and port match the client's own, so the refusal rests on the missing encryption alone.
    res.set_header("Location", "http://127.0.0.1:" + std::to_string(port_) + "/law-search/search/flfgDetails?bbbs=x");
  });
  // Only the path changes; host, CA file and exemption stay valid.
  redirected->base += "/r";
  auto detail = fetchNPCDetail(Context::Background(), *redirected, "x");
  ASSERT_FALSE(detail.ok());
  EXPECT_EQ(detail.error().Text(), "官方法规源把请求转到了其他网站或未加密的地址，已拒绝");
  std::lock_guard lock(mu_);
  EXPECT_TRUE(details_.empty());
}

TEST_F(OfficialLawFakeTest, EveryFailureOfTheDatabaseReadsInChinese) {
  server_->Post("/stall/law-search/search/list", [](const httplib::Request&, httplib::Response& res) {
    // Far longer than the 300 ms limit set on the stalled client below.
    std::this_thread::sleep_for(1500ms);
    res.set_content("{}", "application/json");
  });
  server_->Post("/html/law-search/search/list", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body>Service Unavailable</body></html>", "text/html");
  });
  server_->Post("/status/law-search/search/list", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("Service Unavailable", "text/plain");
  });
  server_->Post("/business/law-search/search/list", [](const httplib::Request&, httplib::Response& res) {
    // The HTTP status is a success, so the refusal shows only in the body's code. The message
    // keeps that code and drops the English text.
    res.set_content(R"({"code":500,"msg":"NullPointerException at com.example"})", "application/json");
  });
  auto stalled = Options(true, "/stall");
  stalled.requestLimit = 300ms;
  auto untrusted = Options(true);
  untrusted.caFile.clear();  // the system's store does not know the test's certificate
  // Options builds the exemption for this port as well, so the case fails on connecting and not on
  // the address rule.
  const int closed = vusk::testing::FreePort();
  struct Case {
    const char* name;
    OfficialLawClientOptions options;
    std::string want;
  } cases[] = {
      {"a stalled reply", stalled, "官方法规源响应超时"},
      {"nobody listening", Options(true, "", closed), "无法连接官方法规源"},
      {"a certificate nobody vouches for", untrusted, "官方法规源的加密连接未通过验证"},
      {"an HTML page", Options(true, "/html"), "官方法规源的回复无法读取"},
      {"an error status", Options(true, "/status"), "官方法规源返回错误状态 503"},
      {"a refusal with an English message", Options(true, "/business"), "官方法规源拒绝了这次检索（错误码 500）"},
  };
  for (const Case& c : cases) {
    auto client = newOfficialLegalHTTPClient(c.options);
    // One strategy called directly gives the bare message; searchOfficialLaws puts its own prefix
    // before it.
    auto rows = searchNPCByStrategy(Context::Background(), *client, buildNPCSearchStrategies(kQuery)[0]);
    ASSERT_FALSE(rows.ok()) << c.name;
    EXPECT_EQ(rows.error().Text(), c.want) << c.name;
  }
  // Through the whole search the lawyer reads the same words.
  auto results = searchOfficialLaws(Context::Background(), *newOfficialLegalHTTPClient(Options(true, "/html")), kQuery);
  ASSERT_FALSE(results.ok());
  EXPECT_EQ(results.error().Text(), "官方法规源暂时不可用：官方法规源的回复无法读取");
}

TEST_F(OfficialLawFakeTest, ACancelledSearchReportsCancellation) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the search begins, so the outcome doesn't depend on timing. The cancellation
  // text comes without the "unavailable" prefix.
  cancel();
  auto results = searchOfficialLaws(ctx, *Client(true), kQuery);
  ASSERT_FALSE(results.ok());
  EXPECT_EQ(results.error().Text(), "法律调研已取消");
}

}  // namespace
}  // namespace vusk::desktop
