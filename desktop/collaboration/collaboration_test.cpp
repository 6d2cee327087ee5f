// Collaboration bindings, the registration preparation and the control-operation queue through a
// real App's bound methods: cases created by the case creation path, the bindings file read back
// by the strict reader, a second process and flock(1) on the writers' lock, and the sync store
// read back as the domain store holds it.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "desktop/cases/case_profile.h"
#include "desktop/cases/case_tasks.h"
#include "desktop/collaboration/collaboration_methods.h"
#include "desktop/collaboration/collaboration_test_fixture.h"
#include "desktop/cases/project_claim.h"
#include "desktop/shell/app_test_support.h"
#include "internal/base/json.h"
#include "internal/fileutil/read.h"
#include "tests/support/child_job.h"
#include "tests/support/wait.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;

// A second process that replaces the bindings file, as another window of the program would.
TEST(CollaborationBindingsChild, ReplaceFile) {
  // The test binary serves as its own child: ChildJobArgs gives a value only in a process started
  // for this job, so an ordinary run of the suite skips the body and replaces nothing. The
  // arguments come in the order the lock test passes them, first the path of the bindings file,
  // then its new bytes.
  auto args = testing::ChildJobArgs("replace-bindings");
  if (!args) GTEST_SKIP() << "runs only as a child job";
  const std::string& path = (*args)[0];
  // The new bytes go to a sibling in the same directory, so the rename replaces the target in one
  // step and a reader meets either the old file or the new one, not half of each.
  const std::string tmp = path + ".child";
  // The stream is a temporary, destroyed at the end of this statement, and that flushes and closes
  // it before the rename. Held in a named variable, the bytes could still sit in its buffer when
  // _exit ends the process, because _exit runs no destructors.
  std::ofstream(tmp) << (*args)[1];
  ::_exit(std::rename(tmp.c_str(), path.c_str()) == 0 ? 0 : 1);
}

// One case is followed through bind, pause and rebind, and then through the refusals that keep the
// relation one to one: a remote case belongs to one local case, a local case to one remote case,
// and a folder to the account recorded as its owner.
TEST_F(CollaborationTest, BindingWritesAPrivateFileThatRebindingKeeps) {
  // The identifier is handed over in capitals with blanks on both sides. The answer must equal
  // kRemoteCase, so the method brings it into one form before it stores or compares it; otherwise
  // the same remote case could be bound twice under two spellings.
  auto first = Bind(root_, "  CASE-0123456789ABCDEF0123456789ABCDEF ");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ((*first)["remoteCaseId"], kRemoteCase);
  struct stat file {}, dir {};
  ASSERT_EQ(::stat(BindingsPath().c_str(), &file), 0);
  ASSERT_EQ(::stat(desktop_dir_.c_str(), &dir), 0);
  // The mask 0777 drops the file type bits that st_mode also carries, which leaves the
  // permissions: read and write for the owner on the file, and the owner alone on the directory
  // that holds it.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  auto read = readCollaborationBindings();
  ASSERT_TRUE(read.ok()) << read.error().Text();
  ASSERT_EQ(read->bindings.size(), 1u);
  EXPECT_EQ(read->bindings[0].localCaseId, LocalCaseID(root_));
  // The raw bytes are searched because the parsed structure cannot tell an absent member from an
  // empty list. With no legacy entries the member must not be written at all.
  EXPECT_EQ(BindingsBytes().find("legacyBindings"), std::string::npos);

  // The pause makes the next Bind do two jobs at once, resuming and renaming. The entry must keep
  // its boundAt, take the new alias and lose its paused member, and there must still be one entry,
  // not a second beside it.
  ASSERT_TRUE(Call1("PauseCollaborationCaseBinding", {{"remoteCaseId", kRemoteCase}, {"workspaceRoot", root_}}).ok());
  auto again = Bind(root_, kRemoteCase, "新别名");
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ((*again)["boundAt"], (*first)["boundAt"]);
  EXPECT_EQ((*again)["remoteAlias"], "新别名");
  EXPECT_FALSE(again->contains("paused"));
  EXPECT_EQ(readCollaborationBindings()->bindings.size(), 1u);
  EXPECT_EQ(EventCount("collaboration-bindings:changed"), 2u);

  // Both directions are tried: a second local case for a remote case already taken, then a second
  // remote case for a local case already taken. Each has its own message, so the caller can tell
  // which side is occupied.
  const std::string other_case = NewCase("王五案");
  EXPECT_EQ(ErrorOf(Bind(other_case)), "该远程案件已关联其他本机案卷；请先核对原绑定");
  EXPECT_EQ(ErrorOf(Bind(root_, kOtherRemote)), "该本机案卷已关联其他远程案件");

  // Another account that holds the same folder.
  const collaborationBindingsFile before = *readCollaborationBindings();
  ASSERT_TRUE(AppSignIn("other").ok());
  // The owner key is written straight into the projects file, under the entry found by its folder.
  // The refusal that follows therefore rests on the recorded owner, which must be checked even
  // though the bindings file itself has not changed.
  ASSERT_TRUE(mutateProjectsFileStrict([&](desktopProjectFile& f) -> Status {
                for (auto& p : f.projects) {
                  if (sameCaseProfileRoot(p.root, root_)) p.ownerAccountKey = KeyOf(7);
                }
                return Ok();
              }).ok());
  EXPECT_EQ(ErrorOf(Bind(root_, kOtherRemote)), "该本机案卷已归属另一登录账号；为避免串案，请选择其他目录");
  // The digest is that of the file as it was read before the sign-in changed, so equality shows
  // that the refused call wrote nothing, not even a reformatted copy of the other account's
  // entries.
  EXPECT_EQ(readCollaborationBindings()->sha256, before.sha256);
}

// Two rivals of a write are staged: a process that replaces the file between the call's read and
// its write, and one that holds the writers' lock for longer than the call is ready to wait. In
// both cases the file must keep the other process's bytes.
TEST_F(CollaborationTest, TheWriterRefusesWhatAnotherProcessWroteAndWaitsBoundedForTheLock) {
  ASSERT_TRUE(Bind(root_).ok());
  const std::string original = BindingsBytes();
  // Another process replaces the file between this call's read and its write.
  std::string replaced = original;
  // A blank before the last byte leaves the JSON equal in meaning but different in its bytes. The
  // writer can notice it only by comparing the file as stored, not the parsed bindings, so any
  // outside write counts as newer data.
  replaced.insert(replaced.size() - 1, " ");
  // The hook runs inside the call, after its read. The child is started and waited for there, so
  // the replacement is certain to be in place before the call tries to write, with no sleep and no
  // race in the test.
  setCollaborationBindingsAfterReadHookForTest([&] {
    pid_t pid = testing::StartChildJob({"CollaborationBindingsChild.ReplaceFile", "replace-bindings",
                                        {BindingsPath(), replaced}});
    int status = 0;
    ASSERT_TRUE(testing::WaitChild(pid, &status));
    // WEXITSTATUS has a meaning only after a normal exit, hence WIFEXITED first. Zero is what the
    // child returns when its rename succeeded.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  });
  EXPECT_EQ(ErrorOf(Bind(root_, kRemoteCase, "改名")),
            "保存协作案件本机绑定: 协作案件本机绑定已被另一进程更新；未覆盖较新数据，请重试");
  EXPECT_EQ(BindingsBytes(), replaced);

  // flock(1) holds the writers' lock for 5 s: the write gives up after about 3 s.
  const std::string ready = home_->root() + "/locked";
  // flock starts the shell only once it holds the lock, so the file the shell touches proves that
  // the lock is taken. The lock lies on a file of its own beside the bindings: a lock on the
  // bindings file would stay with the old inode after a rename such as the child's.
  testing::SpawnSpec spec{.argv = {"flock", "-x", BindingsPath() + ".lock", "sh", "-c", "touch '" + ready + "'; sleep 5"},
                          .search_path = true};
  // The environment is copied whole, so that flock, looked up through the search path, and the
  // commands of its shell run with the same settings as the test.
  for (char** e = environ; *e != nullptr; ++e) spec.env.push_back(*e);
  pid_t holder = testing::SpawnChild(spec);
  ASSERT_GT(holder, 0);
  // Without this wait the Bind below could reach the lock before flock does and succeed, and the
  // test would measure nothing.
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(ready); }));
  const auto start = std::chrono::steady_clock::now();
  const auto locked = Bind(root_, kRemoteCase, "改名");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ErrorOf(locked), "保存协作案件本机绑定: 获取协作案件本机绑定跨进程锁失败；请稍后重试");
  // The lower bound shows that the call kept trying and did not fail at the first attempt; the
  // upper one lies under the holder's 5 seconds, so the call gave up by itself and was not let in
  // by the release. A wait of 3.0 seconds passes both. The steady clock keeps changes of the wall
  // clock out of the measure.
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  EXPECT_LT(waited, std::chrono::milliseconds(4900));
  int status = 0;
  // The holder's end releases the lock and its exit is collected here, so the last Bind runs
  // against a free lock and shows that the earlier refusal left nothing that blocks a retry.
  EXPECT_TRUE(testing::WaitChild(holder, &status));
  EXPECT_EQ(BindingsBytes(), replaced);
  EXPECT_TRUE(Bind(root_, kRemoteCase, "改名").ok());
}

TEST_F(CollaborationTest, TheReaderRefusesLinksAndMigratesVersionOne) {
  const std::string target = home_->root() + "/elsewhere.json";
  std::ofstream(target) << R"({"version":2,"bindings":[]})";
  // The link leads to a well-formed version 2 file, so the refusal can only come from the link
  // itself. Reading the target afterwards shows that Bind did not write through the link either.
  ASSERT_EQ(::symlink(target.c_str(), BindingsPath().c_str()), 0);
  EXPECT_EQ(ErrorOf(AppCall("ListCollaborationCaseBindings")), "协作案件本机绑定不能是符号链接；已停止同步");
  EXPECT_EQ(ErrorOf(Bind(root_)), "协作案件本机绑定不能是符号链接；已停止同步");
  EXPECT_EQ(*fileutil::ReadRegularFile(target, {}), R"({"version":2,"bindings":[]})");
  // unlink removes the link, not its target. Left in place, it would make the stream below write
  // the version 1 file into the target, and the reader would go on refusing the path.
  ASSERT_EQ(::unlink(BindingsPath().c_str()), 0);

  // A version 1 entry is read but not handed to the signed-in account: it lands in legacyBindings,
  // and the list gives a count of unclaimed entries in place of the entry. It becomes an ordinary
  // binding only when the same case is bound again.
  const json::Value legacy = {{"accountScope", ""}, {"remoteCaseId", kRemoteCase}, {"remoteAlias", "旧案"},
                              {"workspaceRoot", root_}, {"localCaseId", LocalCaseID(root_)}, {"projectLabel", "旧"},
                              {"boundAt", "2025-01-01T00:00:00Z"}, {"updatedAt", "2025-01-01T00:00:00Z"}};
  std::ofstream(BindingsPath()) << json::Value{{"version", 1}, {"bindings", {legacy}}}.dump();
  auto read = readCollaborationBindings();
  ASSERT_TRUE(read.ok()) << read.error().Text();
  EXPECT_TRUE(read->bindings.empty());
  ASSERT_EQ(read->legacyBindings.size(), 1u);
  auto listed = AppCall("ListCollaborationCaseBindings");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ((*listed)["legacyUnclaimedCount"], 1);
  // Binding the case claims the legacy entry and keeps its bound time.
  auto bound = Bind(root_);
  ASSERT_TRUE(bound.ok()) << bound.error().Text();
  EXPECT_EQ((*bound)["boundAt"], "2025-01-01T00:00:00Z");
  EXPECT_TRUE(readCollaborationBindings()->legacyBindings.empty());

  struct badCase {
    const char* name;
    std::string text;
    std::string error;
  };
  // Inside the raw string the escape reaches the parser untouched, and there it spells the letter
  // i. The two keys are equal only after unescaping, so a check for repeated members has to
  // compare decoded names, not source text.
  const std::string dup_key = R"({"version":2,"bindings":[],"b\u0069ndings":[]})";
  // Each row breaks one rule and expects that rule's own message, so a check that vanished would
  // show as the wrong text. The oversized file has 2 × 1024 × 1024 + 1 bytes, all blanks: to get
  // the size message, the size must be judged before the text is parsed.
  const badCase cases[] = {
      {"duplicate key", dup_key, "协作案件本机绑定 JSON 包含重复字段；为避免关联错误案卷，已停止同步"},
      {"trailing value", R"({"version":2,"bindings":[]} {})", "协作案件本机绑定 JSON 含有尾随数据；为避免关联错误案卷，已停止同步"},
      {"no version", R"({"bindings":[]})", "协作案件本机绑定版本缺失或非法；为避免关联错误案卷，已停止同步"},
      {"unknown member", R"({"version":2,"bindings":[{"note":1}]})",
       "协作案件本机绑定 JSON 损坏或包含未允许字段；为避免关联错误案卷，已停止同步"},
      {"too large", std::string(2097153, ' '), "协作案件本机绑定文件大小超过安全限制；已停止同步"},
  };
  for (const badCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is rewritten whole for each row, and the temporary stream is closed at the end of
    // the statement, before the list method opens the path.
    std::ofstream(BindingsPath(), std::ios::trunc) << c.text;
    EXPECT_EQ(ErrorOf(AppCall("ListCollaborationCaseBindings")), c.error);
  }
}

TEST_F(CollaborationTest, AccessSnapshotsOnlyMoveForwardAndEndedAccessNeedsAnInvitation) {
  ASSERT_TRUE(Bind(root_).ok());
  // The three numbers are the access revision the caller believes to be stored, the revision of
  // the case and the new access revision. Here 0 stands for a binding with no snapshot yet, and
  // the binding moves to case revision 3 and access revision 4.
  auto v2 = Call1("UpdateCollaborationCaseAccess", Snapshot(root_, 0, 3, 4));
  ASSERT_TRUE(v2.ok()) << v2.error().Text();
  EXPECT_EQ((*v2)["protocolVersion"], 2);
  EXPECT_EQ((*v2)["pauseReason"], "none");
  const std::string written = BindingsBytes();
  const size_t changes = EventCount("collaboration-bindings:changed");
  // The same snapshot sent again, now expecting 4, succeeds without a write and without an event.
  // A page that polls the service can therefore repeat itself without waking every listener of the
  // bindings.
  EXPECT_TRUE(Call1("UpdateCollaborationCaseAccess", Snapshot(root_, 4, 3, 4)).ok());
  EXPECT_EQ(BindingsBytes(), written);
  EXPECT_EQ(EventCount("collaboration-bindings:changed"), changes);

  // With case revision 3 and access revision 4 stored, each call breaks one rule: the first
  // expects 3 where 4 is stored, the second brings case revision 2, which is older than 3, and the
  // third repeats access revision 4 with a different role. One revision can stand for only one
  // state of the membership.
  EXPECT_EQ(ErrorOf(Call1("UpdateCollaborationCaseAccess", Snapshot(root_, 3, 5, 6))), "协作访问版本已变化；未覆盖较新记录");
  EXPECT_EQ(ErrorOf(Call1("UpdateCollaborationCaseAccess", Snapshot(root_, 4, 2, 4))), "协作案件版本倒退；未保存");
  EXPECT_EQ(ErrorOf(Call1("UpdateCollaborationCaseAccess", Snapshot(root_, 4, 3, 4, "member"))),
            "相同访问版本的权威成员身份不一致；未保存");
  // A snapshot describes access that is still held, so a removed membership is refused here
  // whatever its revisions say. The end of access has its own method, called below.
  json::Value removed = Snapshot(root_, 4, 3, 4);
  removed["membershipStatus"] = "removed";
  EXPECT_EQ(ErrorOf(Call1("UpdateCollaborationCaseAccess", removed)), "权威协作访问快照无效");
  EXPECT_EQ(BindingsBytes(), written);

  const json::Value end = {{"remoteCaseId", kRemoteCase}, {"workspaceRoot", root_},      {"localCaseId", LocalCaseID(root_)},
                           {"expectedAccessRevision", 4}, {"accessRevision", 5}, {"membershipStatus", "removed"}};
  // Each round starts from the valid receipt and spoils one member. The first two add a member
  // that the receipt does not have, and even a well-formed value is refused; the third replaces
  // the status by one that ends nothing.
  for (const auto& [key, value] : std::vector<std::pair<std::string, json::Value>>{
           {"caseRevision", 2}, {"accessEndedAt", "2026-01-01T00:00:00Z"}, {"membershipStatus", "active"}}) {
    json::Value bad = end;
    bad[key] = value;
    EXPECT_EQ(ErrorOf(Call1("EndCollaborationCaseAccess", bad)), "访问结束回执无效") << key;
  }
  // The receipt claims access revision 4, which is already stored for a member in good standing.
  // It contradicts that record and does not follow it, so it is refused; the valid receipt carries
  // 5.
  json::Value left = end;
  left["membershipStatus"] = "left";
  left["accessRevision"] = 4;
  EXPECT_EQ(ErrorOf(Call1("EndCollaborationCaseAccess", left)), "相同访问版本的结束回执不一致；未保存");
  auto ended = Call1("EndCollaborationCaseAccess", end);
  ASSERT_TRUE(ended.ok()) << ended.error().Text();
  EXPECT_EQ((*ended)["pauseReason"], "access_ended");
  // The receipt repeated word for word is accepted although it expects 4 and 5 is stored by now. A
  // caller that lost the first answer can simply send it again.
  EXPECT_TRUE(Call1("EndCollaborationCaseAccess", end).ok());
  // After the end the usual ways back are closed one by one: a newer snapshot, a pause, which
  // would overwrite the reason for the freeze, and a plain rebind. Only the revalidation after an
  // invitation opens the case, moving the access from 5 to 6 and clearing both the pause and the
  // end time.
  EXPECT_EQ(ErrorOf(Call1("UpdateCollaborationCaseAccess", Snapshot(root_, 5, 4, 6))),
            "该账号对本案的访问已结束；只能在新邀请接受后显式重新校验");
  EXPECT_EQ(ErrorOf(Call1("PauseCollaborationCaseBinding", {{"remoteCaseId", kRemoteCase}, {"workspaceRoot", root_}})),
            "该案件已因访问结束或待重新校验而冻结，不能改写为用户暂停");
  EXPECT_EQ(ErrorOf(Bind(root_)), "该案件访问已结束或待重新校验，普通重连不能恢复");
  auto back = Call1("RevalidateCollaborationCaseAccessAfterInvitation", Snapshot(root_, 5, 4, 6, "member"));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ((*back)["pauseReason"], "none");
  EXPECT_FALSE(back->contains("paused"));
  EXPECT_FALSE(back->contains("accessEndedAt"));
  EXPECT_EQ((*back)["accessRevision"], 6);
}

TEST_F(CollaborationTest, RegistrationStagesTheBindingAndQueuesOneRegistration) {
  const std::string local = LocalCaseID(root_);
  // The case offers its own local identifier as the remote one, because the service does not know
  // it yet. The call stores the binding and queues the case_register operation together, and its
  // answer carries both.
  const json::Value request = {{"remoteCaseId", local}, {"remoteAlias", "张三案"}, {"workspaceRoot", root_}};
  auto first = Call1("PrepareCollaborationCaseRegistration", request);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ((*first)["state"], "queued_requested_alias");
  EXPECT_EQ((*first)["effectiveAlias"], "张三案");
  EXPECT_EQ((*first)["operation"]["kind"], "case_register");
  EXPECT_EQ((*first)["operation"]["protocolVersion"], 2);
  EXPECT_FALSE((*first)["binding"].contains("paused"));
  // An identical request finds the registration already waiting and answers with it. The operation
  // identifier stays the same and the store holds one operation, so a double click or a restart
  // registers the case once.
  auto again = Call1("PrepareCollaborationCaseRegistration", request);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ((*again)["operation"]["operationId"], (*first)["operation"]["operationId"]);
  EXPECT_EQ(StoredOperations().size(), 1u);

  json::Value renamed = request;
  renamed["remoteAlias"] = "另一个别名";
  EXPECT_EQ(ErrorOf(Call1("PrepareCollaborationCaseRegistration", renamed)),
            "协作别名“张三案”仍在待同步队列；请等待该登记完成后再修改别名");
  // Once the case is paused, the request with the new alias is no longer refused but resumes the
  // waiting registration. The alias frozen in that operation wins, and effectiveAlias tells the
  // caller that the old name holds and not the one just asked for.
  ASSERT_TRUE(Call1("PauseCollaborationCaseBinding", {{"remoteCaseId", local}, {"workspaceRoot", root_}}).ok());
  auto resumed = Call1("PrepareCollaborationCaseRegistration", renamed);
  ASSERT_TRUE(resumed.ok()) << resumed.error().Text();
  EXPECT_EQ((*resumed)["state"], "resumed_existing_registration");
  EXPECT_EQ((*resumed)["effectiveAlias"], "张三案");
  EXPECT_EQ((*resumed)["binding"]["remoteAlias"], "张三案");
}

// A task saved on a case bound to a remote case that shares its tasks is queued for the remote
// case at once; a case not bound, paused or not sharing keeps its tasks here; a share the outbox
// refuses leaves the save standing and says why.
TEST_F(CollaborationTest, ATaskSavedOnABoundSharingCaseIsQueuedForTheRemoteCase) {
  // Each save reads the store first and passes the revision it found, since the store moves on
  // with every save. An empty identifier creates a task, a given one changes that task. Page takes
  // the whole argument list as an array, whereas Call1 passes one object.
  const auto save = [&](const std::string& id, const std::string& title, int64_t reviewer = 0) {
    auto tasks = Page("GetCaseTasks", json::Value::array({root_}));
    EXPECT_TRUE(tasks.ok());
    return Page("SaveCaseTask", json::Value::array({json::Value{
                                    {"workspaceRoot", root_}, {"expectedRevision", (*tasks)["revision"]},
                                    {"assigneeId", 42}, {"reviewerId", reviewer},
                                    {"task", json::Value{{"id", id}, {"title", title}, {"priority", "normal"}}}}}));
  };
  const auto queued = [&] {
    auto listed = Call1("ListCollaborationCaseControlOperations", {{"caseId", kRemoteCase}});
    EXPECT_TRUE(listed.ok()) << ErrorOf(listed);
    // A failed listing is recorded above and counted as zero, so the error value is not
    // dereferenced and the test goes on to report where it stands.
    return listed.ok() ? listed->size() : 0u;
  };
  ASSERT_TRUE(save("", "未绑定时的事项").ok());
  ASSERT_TRUE(Bind(root_).ok());
  ASSERT_TRUE(save("", "未启用共享时的事项").ok());
  EXPECT_EQ(queued(), 0u) << "a case that shares nothing keeps its tasks here";
  ASSERT_TRUE(Call1("SaveCaseCollaborationSettings",
                    json::Value{{"workspaceRoot", root_}, {"settings", json::Value{{"enabled", true}, {"alias", "张三案"}}}})
                  .ok());
  auto shared = save("", "起草答辩状", 7);
  ASSERT_TRUE(shared.ok()) << ErrorOf(shared);
  EXPECT_FALSE(shared->contains("collaborationWarning"));
  // The count is one, not three: turning the sharing on does not send the two tasks saved before
  // it. Only the save made afterwards is queued.
  ASSERT_EQ(queued(), 1u);
  auto op = (*Call1("ListCollaborationCaseControlOperations", {{"caseId", kRemoteCase}}))[0];
  EXPECT_EQ(op["kind"], "task_save");
  EXPECT_EQ(op["title"], "起草答辩状");
  // The people the lawyer named go with the share: the service holds who does and who reviews it.
  EXPECT_EQ(op["assigneeId"], 42);
  EXPECT_EQ(op["reviewerId"], 7);
  EXPECT_EQ(op["taskStatus"], "pending");
  EXPECT_EQ(op["protocolVersion"], 1) << "a binding without a verified access snapshot";

  // The same task changed while its share waits: saved, not queued a second time, and told.
  std::string id;
  // The save answers with the list of the case's tasks, which by now also holds the two earlier
  // ones, so the new identifier is found by its title.
  for (const auto& t : (*shared)["tasks"]) {
    if (t["title"] == "起草答辩状") id = t["id"];
  }
  auto changed = save(id, "起草并提交答辩状");
  ASSERT_TRUE(changed.ok()) << ErrorOf(changed);
  EXPECT_EQ((*changed)["collaborationWarning"],
            "本机事项已保存，但未加入协作同步：该事项已有不同内容等待服务器确认；请等待当前保存完成或处理失败记录后再修改");
  EXPECT_EQ(queued(), 1u);

  ASSERT_TRUE(Call1("PauseCollaborationCaseBinding", {{"remoteCaseId", kRemoteCase}, {"workspaceRoot", root_}}).ok());
  // A pause does not refuse the save. The share is written to the outbox beside the one still
  // waiting, which makes two, and the warning in the answer tells that it will leave later.
  auto paused = save("", "暂停期间的事项");
  ASSERT_TRUE(paused.ok()) << ErrorOf(paused);
  EXPECT_EQ((*paused)["collaborationWarning"], "本案已暂停同步：事项已保存在本机，恢复同步后将共享给协作成员");
  EXPECT_EQ(queued(), 2u) << "the share waits in the outbox for the resume";
}

// The frozen intent is compared when the same request comes again, so a repeat answers with the
// stored operation. What the role or the binding does not permit is refused before anything is
// stored.
TEST_F(CollaborationTest, QueueingFreezesIntentsOnceAndRefusesWhatTheBindingDoesNotAllow) {
  ASSERT_TRUE(Bind(root_).ok());
  // The snapshot gives the account the role of a member at access revision 4. Both matter below:
  // the revision is frozen into the queued operation, and the role is enough to save a task but
  // not to invite.
  ASSERT_TRUE(Call1("UpdateCollaborationCaseAccess", Snapshot(root_, 0, 3, 4, "member")).ok());
  // A local task of a case that shares no descriptions.
  auto shared = Call1("SaveCaseCollaborationSettings",
                      json::Value{{"workspaceRoot", root_}, {"settings", json::Value{{"enabled", true}, {"alias", "张三案"}}}});
  ASSERT_TRUE(shared.ok()) << shared.error().Text();
  auto tasks = Page("GetCaseTasks", json::Value::array({root_}));
  ASSERT_TRUE(tasks.ok());
  auto saved = Page("SaveCaseTask", json::Value::array({json::Value{
                                           {"workspaceRoot", root_}, {"expectedRevision", (*tasks)["revision"]},
                                           {"task", json::Value{{"id", ""}, {"title", "起草答辩状"}, {"description", "内部备注"},
                                                                 {"priority", "high"}}}}}));
  ASSERT_TRUE(saved.ok()) << saved.error().Text();
  const json::Value task = (*saved)["tasks"][0];
  // The request repeats the task as it was saved, including its update time, so that it is the
  // same intent as the share queued by the save. A differing title would be a new content for a
  // task whose share still waits.
  const json::Value save = {{"kind", "task_save"}, {"caseId", kRemoteCase}, {"taskId", task["id"]},
                            {"title", "起草答辩状"}, {"description", "内部备注"}, {"priority", "high"},
                            {"taskStatus", "pending"}, {"localTaskUpdatedAt", task["updatedAt"]}};
  // The save on a bound case that shares its tasks queued the task's share already; the same
  // intent queued again is that operation, and nothing is written or announced.
  EXPECT_FALSE(saved->contains("collaborationWarning")) << (*saved)["collaborationWarning"];
  auto listed = Call1("ListCollaborationCaseControlOperations", {{"caseId", kRemoteCase}});
  ASSERT_TRUE(listed.ok()) << ErrorOf(listed);
  ASSERT_EQ(listed->size(), 1u);
  const size_t before = EventCount("collaboration-sync:changed");
  auto first = Call1("QueueCollaborationControlOperation", save);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  auto second = Call1("QueueCollaborationControlOperation", save);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_EQ((*first)["operationId"], (*listed)[0]["operationId"]);
  EXPECT_EQ((*second)["operationId"], (*first)["operationId"]);
  EXPECT_EQ((*second)["createdAt"], (*first)["createdAt"]);
  // The settings saved above do not share descriptions, so the text is left out of the operation
  // even though the request names it. The comparison with the stored share has to be made after
  // that removal, or the repeat would not match.
  EXPECT_FALSE(first->contains("description"));
  EXPECT_EQ((*first)["expectedAccessRevision"], 4);
  EXPECT_EQ(EventCount("collaboration-sync:changed"), before);

  // The two refusals have different causes: a member may not invite, and the other remote case has
  // no binding here. The count after them is still one, so neither left an operation behind.
  EXPECT_EQ(ErrorOf(Call1("QueueCollaborationControlOperation",
                          {{"kind", "invitation_create"}, {"caseId", kRemoteCase}, {"userId", 9}, {"role", "member"}})),
            "只有已验证的本案负责人可以排队该治理操作");
  EXPECT_EQ(ErrorOf(Call1("QueueCollaborationControlOperation", {{"kind", "member_leave"}, {"caseId", kOtherRemote},
                                                                  {"expectedRevision", 2}})),
            "该协作案件未关联或本机连接已暂停，不能创建待同步操作");
  EXPECT_EQ(StoredOperations().size(), 1u);
}

// The sync cycle writes the store on its own clock (here every 50 ms): an operation queued
// meanwhile is written on a fresh snapshot, never refused with the store's revision race.
TEST_F(CollaborationTest, AnOperationQueuedWhileTheStoreIsWrittenIsKept) {
  // A second thread writes the store without pause while operations are queued through the bound
  // method. The method must meet a store that has moved since its read and try again on a fresh
  // snapshot instead of handing the clash to the lawyer.
  const std::string scope = *app_->account().session.authenticatedAccountScope();
  // The form is the prefix and 32 hexadecimal digits: 31 zeros and a one. The operation is built
  // by hand and put under a fixed identifier, so the writer replaces one record again and again
  // and does not fill the outbox.
  const std::string id = "sync-op-" + std::string(31, '0') + "1";
  CollaborationControlOperation other{.operationId = id, .idempotencyKey = id, .accountScope = scope,
                                      .kind = "notification_read", .notificationId = "notice-other",
                                      .state = "pending", .createdAt = "2026-01-01T00:00:00Z"};
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    // The thread opens the store for itself, so its writes come from another handle than the
    // methods use, as those of a separate sync cycle do. The flag that stops it is atomic because
    // the two threads share it without a lock.
    auto store = openCollaborationSync();
    for (int attempt = 0; store.ok() && !stop; ++attempt) {
      other.attempts = attempt % 2;  // a change each time, as the cycle's attempts are
      (void)store->Apply({domainstore::Mutation::Put("operations", id, collaborationControlOperationToJSON(other))});
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // Refusals are collected and judged after the join. An ASSERT inside the loop would leave the
  // test with the thread still running, and destroying a joinable std::thread ends the whole
  // process.
  std::vector<std::string> refused;
  for (int i = 0; i < 20; ++i) {
    auto queued = Call1("QueueCollaborationControlOperation",
                        {{"kind", "notification_read"}, {"notificationId", "notice-" + std::to_string(i)}});
    if (!queued.ok()) refused.push_back(queued.error().Text());
  }
  stop = true;
  writer.join();
  // The message is built only when the check fails, so front is not called on an empty list. The
  // store must then hold 21 operations: the 20 queued here and the writer's one.
  EXPECT_TRUE(refused.empty()) << refused.size() << " refused, first: " << refused.front();
  EXPECT_EQ(StoredOperations().size(), 21u);
}

TEST_F(CollaborationTest, AFullOutboxStillAnswersStoredIntents) {
  const std::string scope = *app_->account().session.authenticatedAccountScope();
  // 999 stored reads of other notifications, written as the store holds them.
  {
    // The store is filled directly, in one Apply, because queueing 999 operations one by one would
    // be slow. The braces close this handle before the bound methods open the store for
    // themselves.
    auto store = openCollaborationSync();
    ASSERT_TRUE(store.ok()) << store.error().Text();
    std::vector<domainstore::Mutation> puts;
    for (int i = 0; i < 999; ++i) {
      char id[64];
      // The number in the identifier is one more than that in the notification, so notice-5 lies
      // under the identifier ending in 06, which is what the check below expects. The text takes 8
      // + 32 characters and its end mark, well within the 64 bytes.
      std::snprintf(id, sizeof id, "sync-op-%032x", i + 1);
      CollaborationControlOperation op{.operationId = id, .idempotencyKey = id, .accountScope = scope,
                                       .kind = "notification_read",
                                       .notificationId = "notice-" + std::to_string(i), .state = "pending",
                                       .createdAt = "2026-01-01T00:00:00Z"};
      puts.push_back(domainstore::Mutation::Put("operations", id, collaborationControlOperationToJSON(op)));
    }
    ASSERT_TRUE(store->Apply(puts).ok());
  }
  // This is the thousandth operation and still fits; the next new intent is refused. Intents
  // already stored are answered all the same, so the search for an equal operation has to come
  // before the test of the limit.
  auto last = Call1("QueueCollaborationControlOperation", {{"kind", "notification_read"}, {"notificationId", "notice-last"}});
  ASSERT_TRUE(last.ok()) << last.error().Text();
  EXPECT_EQ(ErrorOf(Call1("QueueCollaborationControlOperation", {{"kind", "notification_read"}, {"notificationId", "notice-new"}})),
            "账号待同步协作操作已达到 1000 条上限，请联网同步后再继续");
  auto stored = Call1("QueueCollaborationControlOperation", {{"kind", "notification_read"}, {"notificationId", "notice-5"}});
  ASSERT_TRUE(stored.ok()) << stored.error().Text();
  EXPECT_EQ((*stored)["operationId"], "sync-op-00000000000000000000000000000006");
  auto again = Call1("QueueCollaborationControlOperation", {{"kind", "notification_read"}, {"notificationId", "notice-last"}});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)["operationId"], (*last)["operationId"]);
}

TEST_F(CollaborationTest, ASignInChangeInsideACallWritesNothing) {
  ASSERT_TRUE(Bind(root_).ok());
  const std::string before = BindingsBytes();
  // The hook changes the account while Bind stands between its read and its write. The call began
  // for one account and must not finish for another, so it ends with an error and the file keeps
  // its bytes.
  setCollaborationBindingsAfterReadHookForTest([this] { ASSERT_TRUE(AppSignIn("good-again").ok()); });
  EXPECT_EQ(ErrorOf(Bind(root_, kRemoteCase, "改名")), "本机案件当前不可用");
  EXPECT_EQ(BindingsBytes(), before);

  // Queueing reads the bindings too, so it reaches the same hook, and the account changes again
  // inside the call. No operation may be stored, neither for the account that asked nor for the
  // one now signed in.
  setCollaborationBindingsAfterReadHookForTest([this] { ASSERT_TRUE(AppSignIn("good").ok()); });
  EXPECT_EQ(ErrorOf(Call1("QueueCollaborationControlOperation", {{"kind", "member_add"}, {"caseId", kRemoteCase},
                                                                  {"userId", 9}, {"role", "member"}})),
            "本机案件当前不可用");
  EXPECT_TRUE(StoredOperations().empty());
}

TEST_F(CollaborationTest, OneHiddenCaseStopsOnlyItself) {
  const std::string hidden = NewCase("隐藏的案件");
  ASSERT_TRUE(Bind(root_).ok());
  ASSERT_TRUE(Bind(hidden, kOtherRemote, "隐藏").ok());
  // The case is hidden in the registry only; its folder and its binding stay. Being unavailable is
  // thus a matter of the registry, looked up when the bindings are read.
  ASSERT_TRUE(mutateProjectsFileStrict([&](desktopProjectFile& f) -> Status {
                for (auto& p : f.projects) {
                  if (sameCaseProfileRoot(p.root, hidden)) p.hidden = true;
                }
                return Ok();
              }).ok());
  auto listed = AppCall("ListCollaborationCaseBindings");
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  ASSERT_EQ((*listed)["bindings"].size(), 2u);
  for (const json::Value& b : (*listed)["bindings"]) {
    // An available binding has no such member, hence the default of false. The comparison checks
    // both directions at once: the hidden case is marked, and the other one is not.
    EXPECT_EQ(b.value("unavailable", false), b["remoteCaseId"] == kOtherRemote) << b.dump();
  }
  auto resolved = Call1("ResolveCollaborationCaseBindingForWorkspace", {{"workspaceRoot", root_}});
  ASSERT_TRUE(resolved.ok()) << resolved.error().Text();
  EXPECT_EQ((*resolved)["binding"]["remoteCaseId"], kRemoteCase);
  EXPECT_TRUE(Call1("QueueCollaborationControlOperation",
                    {{"kind", "member_add"}, {"caseId", kRemoteCase}, {"userId", 9}, {"role", "member"}})
                  .ok());
  EXPECT_EQ(ErrorOf(Call1("QueueCollaborationControlOperation",
                          {{"kind", "member_add"}, {"caseId", kOtherRemote}, {"userId", 9}, {"role", "member"}})),
            "本机案件当前不可用");
  // A remote task of the available case with a status change waiting: the task outbox lists it.
  const json::Value remote_task = {{"id", "task-00112233445566778899aabbccddeeff"}, {"title", "起草答辩状"},
                                   {"description", ""}, {"status", "pending"}, {"priority", "high"}, {"plannedAt", ""},
                                   {"outcomePath", ""}, {"assigneeName", "王律师"}, {"reviewerName", ""},
                                   {"creatorId", 42}, {"assigneeId", 42}, {"reviewerId", 0}, {"revision", 5},
                                   {"remoteUpdatedAt", "2026-01-02 03:04:05"}};
  // The import creates the local mirror of the service's task at revision 5. Its status change
  // below then has a task to hang on, and lands in the task outbox, which is a different one from
  // the control operations.
  ASSERT_TRUE(Call1("ImportRemoteCaseTask", {{"workspaceRoot", root_}, {"remoteCaseId", kRemoteCase}, {"task", remote_task}}).ok());
  auto tasks = Page("GetCaseTasks", json::Value::array({root_}));
  ASSERT_TRUE(tasks.ok());
  ASSERT_TRUE(Call1("UpdateCaseTaskStatus", {{"workspaceRoot", root_}, {"expectedRevision", (*tasks)["revision"]},
                                             {"taskId", remote_task["id"]}, {"status", "in_progress"}})
                  .ok());
  auto outbox = Page("ListCollaborationSyncOperations", json::Value::array());
  ASSERT_TRUE(outbox.ok()) << outbox.error().Text();
  // The list is built across the account's bindings, and the hidden case must be passed over. If
  // it failed the whole listing, one hidden case would keep the others from sending.
  ASSERT_EQ((*outbox)["operations"].size(), 1u);
  EXPECT_EQ((*outbox)["operations"][0]["workspaceRoot"], root_);

  // A case that left the registry altogether is read as unavailable, not as a broken file.
  ASSERT_TRUE(mutateProjectsFileStrict([&](desktopProjectFile& f) -> Status {
                // First the registry entry goes and then the folder, so nothing is left by which
                // the case could be checked. The entry in the bindings file must survive this as
                // unavailable, because a reader that rejected it would block every other case in
                // the same file.
                std::erase_if(f.projects, [&](const desktopProject& p) { return sameCaseProfileRoot(p.root, hidden); });
                return Ok();
              }).ok());
  fs::remove_all(hidden);
  auto read = readCollaborationBindings();
  ASSERT_TRUE(read.ok()) << read.error().Text();
  EXPECT_TRUE(read->bindings[1].unavailable);
  // Renaming the available case rewrites the file as a whole. The remote identifier found in the
  // bytes afterwards shows that the rewrite carried the unavailable entry along and did not drop
  // it.
  EXPECT_TRUE(Bind(root_, kRemoteCase, "改名").ok());
  EXPECT_NE(BindingsBytes().find(kOtherRemote), std::string::npos);
  EXPECT_EQ(ErrorOf(Call1("QueueCollaborationControlOperation",
                          {{"kind", "member_add"}, {"caseId", kOtherRemote}, {"userId", 8}, {"role", "member"}})),
            "本机案件当前不可用");
  EXPECT_EQ(ErrorOf(Call1("PauseCollaborationCaseBinding", {{"remoteCaseId", kOtherRemote}, {"workspaceRoot", hidden}})),
            "本机案件当前不可用");
  auto listed_again = AppCall("ListCollaborationCaseBindings");
  ASSERT_TRUE(listed_again.ok()) << listed_again.error().Text();
  EXPECT_EQ((*listed_again)["bindings"].size(), 2u);
}

}  // namespace
}  // namespace vusk::desktop

// ---- Notification pages, as the web interface hands them in after fetching the service

namespace vusk::desktop {
namespace {

TEST_F(CollaborationInboxTest, APageMovesTheCursorOnceAndOnlyInOrder) {
  // A lease fixes the cursor from which the next page must start. Persist hands it back with the
  // page, which lets the store reject a page fetched from another position, and a page that was
  // stored uses its lease up.
  json::Value first = Lease();
  EXPECT_EQ(first["afterCursor"], 0u);
  EXPECT_EQ(AccountRecord()["status"], "idle");
  // The page claims that a notice was already shown. That is known only on this machine, so the
  // stored notices must all start with an empty time, whatever the service sends.
  json::Value presented = Notice(2);
  presented["presentedAt"] = "2026-12-28T11:00:00Z";
  json::Value page = json::Value::array({Notice(1), presented, Notice(3)});
  auto stored = Persist(first, 3, page);
  ASSERT_TRUE(stored.ok()) << ErrorOf(stored);
  EXPECT_EQ((*stored)["cursor"], 3u);
  EXPECT_EQ(AccountRecord()["cursor"], 3u);
  EXPECT_EQ(AccountRecord()["status"], "synced");
  EXPECT_TRUE(AccountRecord()["pollLeases"].empty());
  EXPECT_EQ(Table("inbox").size(), 3u);
  const json::Value inbox = Table("inbox");
  for (const auto& [key, n] : inbox.items()) EXPECT_EQ(n["presentedAt"], "") << key;
  EXPECT_EQ(EventCount("collaboration-sync:changed"), 1u);
  EXPECT_EQ(ErrorOf(Persist(first, 3, page)), "协作通知轮询凭据不存在或已失效");

  json::Value lease = Lease();
  EXPECT_EQ(lease["afterCursor"], 3u);
  // Sequences 4 to 204 make 201 notices, one too many; without the last they are 200, the largest
  // page. The other bad lease keeps its identifier but claims to start at 2, while the store knows
  // that it was given out at 3.
  json::Value too_many = json::Value::array();
  for (uint64_t s = 4; s <= 204; ++s) too_many.push_back(Notice(s));
  json::Value not_quite = too_many;
  not_quite.erase(not_quite.size() - 1);
  json::Value wrong_seq = lease;
  wrong_seq["afterCursor"] = 2;
  const struct {
    const char* name;
    json::Value lease;
    uint64_t next;
    json::Value notices;
    const char* error;
  } cases[] = {
      {"gap", lease, 7, Notices({4, 5, 7}), "通知页序号不连续"},
      {"short of the cursor", lease, 6, Notices({4, 5}), "通知游标没有对应的持久通知"},
      {"empty", lease, 4, json::Value::array(), "通知游标没有对应的持久通知"},
      {"not forward", lease, 3, Notices({4}), "通知游标没有向前推进"},
      {"past the cursor", lease, 4, Notices({4, 5}), "通知页序号不连续"},
      {"201 notifications", lease, 204, too_many, "单页协作通知不得超过 200 条"},
      {"other start", wrong_seq, 5, Notices({3, 4, 5}), "通知页不是从轮询凭据绑定的本机游标开始"},
  };
  // All rows use the same lease. A refused page changes neither cursor nor inbox and does not use
  // the lease up, which the full page of 200 proves right after: it is stored with that lease and
  // moves the cursor to 203.
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(Persist(c.lease, c.next, c.notices)), c.error) << c.name;
  EXPECT_EQ(AccountRecord()["cursor"], 3u);
  EXPECT_EQ(Table("inbox").size(), 3u);
  auto full = Persist(lease, 203, not_quite);
  ASSERT_TRUE(full.ok()) << ErrorOf(full);
  EXPECT_EQ(AccountRecord()["cursor"], 203u);
}

// A notice this build cannot use (a kind it does not know, a field missing, one more than its kind
// carries, a field of the wrong form, an id already taken) is set aside in its own place with the
// reason: the cursor moves past it and the notice after it is stored and acted on.
TEST_F(CollaborationInboxTest, ANoticeItCannotUseIsSetAsideAloneWithItsReason) {
  const std::string task = "task-11111111111111111111111111111111";
  // The base notice has sequence 0 and an identifier made from it; the loop below gives each row
  // its real place. The helper fills kind, payload and task, so each row shows just what is wrong
  // with it.
  const auto notice = [&](std::string kind, json::Value payload, std::string task_id = "") {
    json::Value n = Notice(0);
    n["kind"] = std::move(kind);
    n["payload"] = std::move(payload);
    n["taskId"] = std::move(task_id);
    return n;
  };
  json::Value bad_case = Notice(0);
  bad_case["caseId"] = "case-XYZ";
  // A redacted notice carries neither case nor actor, so these are emptied first. The read time is
  // then the one thing left to object to, and the reason names it.
  json::Value redacted_read = notice("access_redacted", json::Value::object());
  redacted_read["caseId"] = "";
  redacted_read["actorId"] = 0;
  redacted_read["actorName"] = "";
  redacted_read["readAt"] = "2026-12-28T11:00:00Z";
  json::Value extra_envelope = Notice(0);
  extra_envelope["unexpected"] = json::Value::array({"title"});
  json::Value no_time = Notice(0);
  no_time["createdAt"] = "";
  const struct {
    const char* name;
    json::Value notice;
    json::Value reason;  // the payload kept in its place
  } cases[] = {
      {"unknown kind", notice("task_deadline_soon", {{"title", "起草答辩状"}}, task),
       {{"reason", "unknown_kind"}, {"kind", "task_deadline_soon"}}},
      {"title missing", notice("task_status_changed", {{"status", "in_progress"}, {"revision", 2}}, task),
       {{"reason", "missing_field"}, {"kind", "task_status_changed"}, {"field", "title"}}},
      {"one field more", notice("task_status_changed", {{"title", "起草"}, {"status", "in_progress"}, {"revision", 2},
                                                        {"from", "pending"}}, task),
       {{"reason", "extra_field"}, {"kind", "task_status_changed"}, {"field", "from"}}},
      {"a status of no form", notice("task_status_changed", {{"title", "起草"}, {"status", "done"}, {"revision", 2}}, task),
       {{"reason", "invalid_field"}, {"kind", "task_status_changed"}, {"field", "status"}}},
      {"a comment without its revision", notice("comment_created", {{"commentId", "comment-" + std::string(32, 'a')},
                                                                    {"status", "open"}}, task),
       {{"reason", "missing_field"}, {"kind", "comment_created"}, {"field", "commentRevision"}}},
      {"a case of no form", bad_case, {{"reason", "invalid_field"}, {"kind", "case_activity"}, {"field", "caseId"}}},
      {"a task on a case notice", notice("case_activity", json::Value::object(), task),
       {{"reason", "extra_field"}, {"kind", "case_activity"}, {"field", "taskId"}}},
      {"redacted with a read time", redacted_read,
       {{"reason", "extra_field"}, {"kind", "access_redacted"}, {"field", "readAt"}}},
      {"a field beside the notice's own", extra_envelope,
       {{"reason", "extra_field"}, {"kind", "case_activity"}, {"field", "title"}}},
      {"no time", no_time, {{"reason", "missing_field"}, {"kind", "case_activity"}, {"field", "createdAt"}}},
      {"an id already taken", Notice(0, "notice-1"),
       {{"reason", "duplicate_id"}, {"kind", "case_activity"}, {"field", "id"}}},
  };
  // Notice 1 is stored first, so that its identifier is already taken when the last row brings it
  // again.
  ASSERT_TRUE(Persist(Lease(), 1, Notices({1})).ok());
  uint64_t seq = 1;
  // Each round sends a bad notice and a good one after it. In the first round seq is 1: the bad
  // notice gets 2, the good one 3, the cursor must reach 3, and the next round starts there.
  for (const auto& c : cases) {
    json::Value bad = c.notice, after = Notice(seq + 2);
    bad["deliverySeq"] = seq + 1;
    // Only the rows with the helper's identifier get a fresh one. The last row keeps notice-1,
    // since the repeated identifier is its fault and would be lost here.
    if (bad["id"] == "notice-0") bad["id"] = "notice-" + std::to_string(seq + 1);
    auto stored = Persist(Lease(), seq + 2, json::Value::array({bad, after}));
    ASSERT_TRUE(stored.ok()) << c.name << ": " << ErrorOf(stored);
    EXPECT_EQ(AccountRecord()["cursor"], seq + 2) << c.name;
    // The stored notices are gathered by their sequence, so the check does not depend on how the
    // table forms its keys. The bad notice must stand in its own place as set_aside, with nothing
    // but the reason for a payload.
    std::map<uint64_t, json::Value> by_seq;
    const json::Value inbox = Table("inbox");
    for (const auto& [key, n] : inbox.items()) by_seq[n["deliverySeq"].get<uint64_t>()] = n;
    EXPECT_EQ(by_seq[seq + 1]["kind"], "set_aside") << c.name;
    EXPECT_EQ(by_seq[seq + 1]["payload"], c.reason) << c.name;
    EXPECT_EQ(by_seq[seq + 2]["kind"], "case_activity") << c.name << ": the notice after it";
    seq += 2;
  }
  // Neither an odd kind's name nor its payload is kept: only the reason.
  json::Value odd = notice("Odd Kind/../x", {{"path", "/home/lawyer/secret.txt"}});
  odd["deliverySeq"] = seq + 1;
  odd["id"] = "notice-odd";
  ASSERT_TRUE(Persist(Lease(), seq + 1, json::Value::array({odd})).ok());
  EXPECT_EQ(Table("inbox").dump().find("secret"), std::string::npos);
}

// A new service at the same address numbers the lawyer's notices from 1 again, under another
// feedId (or, without one, answers a cursor it never reached with a nextCursor before it): the
// old numbering's notices go and its first notices are read, none lost to the old cursor.
TEST_F(CollaborationInboxTest, ANewNumberingOfTheNoticesIsReadFromItsStart) {
  // This helper passes feedId, the name of the numbering the page belongs to, beside the cursors.
  const auto persist = [&](const json::Value& lease, uint64_t next, json::Value notices, std::string feed) {
    return Call1("PersistCollaborationNotificationPage",
                 {{"leaseId", lease["leaseId"]}, {"previousCursor", lease["afterCursor"]}, {"nextCursor", next},
                  {"notifications", std::move(notices)}, {"feedId", std::move(feed)}});
  };
  const auto restart = [&](const json::Value& lease, std::string feed, uint64_t next) {
    return Call1("RestartCollaborationNotificationFeed", {{"leaseId", lease["leaseId"]}, {"feedId", std::move(feed)},
                                                          {"nextCursor", next}});
  };
  ASSERT_TRUE(persist(Lease(), 3, Notices({1, 2, 3}), "feed-old").ok());
  json::Value lease = Lease();
  EXPECT_EQ(lease["feedId"], "feed-old");
  // The page fits the old numbering exactly, as sequence 4 follows cursor 3. Only the other feedId
  // shows that these are different notices, so the name has to be compared before the sequence is
  // trusted.
  EXPECT_EQ(ErrorOf(persist(lease, 4, Notices({4}), "feed-new")), "协作服务的通知已重新编号，本机将从头读取");
  // Same feed and a cursor that does not lie before the stored one: there is no sign of a restart,
  // and the inbox must not be emptied. With the new name the same cursor 3 is enough.
  EXPECT_EQ(ErrorOf(restart(lease, "feed-old", 3)), "协作服务的通知编号没有重新开始");
  ASSERT_TRUE(restart(lease, "feed-new", 3).ok());
  EXPECT_EQ(AccountRecord()["cursor"], 0u);
  EXPECT_TRUE(Table("inbox").empty());
  lease = Lease();
  EXPECT_EQ(lease["afterCursor"], 0u);
  ASSERT_TRUE(persist(lease, 2, Notices({1, 2}), "feed-new").ok());
  EXPECT_EQ(Table("inbox").size(), 2u);

  // A service that gives no feedId: an answer whose cursor lies before the lawyer's.
  lease = Lease();
  EXPECT_EQ(lease["afterCursor"], 2u);
  // With no name given, the evidence is the cursor: 0 lies before the stored 2, which the old
  // numbering could not answer. The cursor goes back to 0, and the last known feedId stays because
  // nothing replaces it.
  ASSERT_TRUE(restart(lease, "", 0).ok());
  EXPECT_EQ(AccountRecord()["cursor"], 0u);
  EXPECT_EQ(AccountRecord()["feedId"], "feed-new");
  EXPECT_TRUE(persist(Lease(), 1, Notices({1}), "").ok());
}

TEST_F(CollaborationInboxTest, UnusedLeasesAreCappedUntilTheyExpire) {
  std::vector<json::Value> leases;
  // Eight open leases are the limit and the ninth request is refused. Giving one back frees its
  // place at once, so a page that was not fetched should be discarded and not left to expire.
  for (int i = 0; i < 8; ++i) leases.push_back(Lease());
  EXPECT_EQ(ErrorOf(Page("BeginCollaborationNotificationPoll", json::Value::array())), "协作通知轮询请求过多，请稍后重试");
  auto discarded = Page("DiscardCollaborationNotificationPoll", json::Value::array({leases[0]["leaseId"]}));
  ASSERT_TRUE(discarded.ok()) << ErrorOf(discarded);
  leases.push_back(Lease());

  // The test's clock moves, not the real one. The leases taken so far are now too old to store a
  // page, yet one can still be discarded, once; the second attempt finds nothing. An identifier of
  // the wrong form gets a message of its own.
  now_ += std::chrono::seconds(91);
  EXPECT_EQ(ErrorOf(Persist(leases[1], 1, Notices({1}))), "协作通知轮询凭据已过期");
  EXPECT_TRUE(Page("DiscardCollaborationNotificationPoll", json::Value::array({leases[1]["leaseId"]})).ok());
  EXPECT_EQ(ErrorOf(Page("DiscardCollaborationNotificationPoll", json::Value::array({leases[1]["leaseId"]}))),
            "协作通知轮询凭据不存在或已失效");
  EXPECT_EQ(ErrorOf(Page("DiscardCollaborationNotificationPoll", json::Value::array({"poll-XYZ"}))), "协作通知轮询凭据无效");
  // Seven expired leases are left at this point: eight taken, one given back, one taken, one given
  // back. Taking a new one clears them, so the account then holds a single lease, and the cursor
  // is still at 0.
  json::Value fresh = Lease();
  EXPECT_EQ(AccountRecord()["pollLeases"].size(), 1u);
  EXPECT_EQ(AccountRecord()["cursor"], 0u);
  EXPECT_TRUE(Persist(fresh, 1, Notices({1})).ok());
}

TEST_F(CollaborationInboxTest, TheInboxKeepsTheNewestAndCountsWhatItDropped) {
  setCollaborationInboxCapForTests(3);
  ASSERT_TRUE(Persist(Lease(), 2, Notices({1, 2})).ok());
  auto stored = Persist(Lease(), 5, Notices({3, 4, 5}));
  ASSERT_TRUE(stored.ok()) << ErrorOf(stored);
  // Two notices are stored and three arrive, which makes five for a cap of three. The two oldest
  // by sequence go, 1 and 2, and the answer gives their number.
  EXPECT_EQ((*stored)["droppedNotificationCount"], 2u);
  std::set<uint64_t> seqs;
  const json::Value inbox = Table("inbox");
  for (const auto& [key, n] : inbox.items()) seqs.insert(n["deliverySeq"].get<uint64_t>());
  EXPECT_EQ(seqs, (std::set<uint64_t>{3, 4, 5}));
  // A page larger than the cap still moves the cursor and keeps only its newest.
  ASSERT_TRUE(Persist(Lease(), 9, Notices({6, 7, 8, 9})).ok());
  EXPECT_EQ(Table("inbox").size(), 3u);
  EXPECT_EQ(AccountRecord()["cursor"], 9u);
  // The count adds up over the pages: two dropped before, and now 3 kept plus 4 new leaves 4 to
  // drop, which makes 6. The cursor moves by what was read, not by what was kept.
  EXPECT_EQ(AccountRecord()["droppedNotifications"], 6u);
}

TEST_F(CollaborationInboxTest, TheSnapshotShowsEndedAccessAndSkipsAnUnavailableCase) {
  const std::string hidden = NewCase("隐藏的案件");
  ASSERT_TRUE(Bind(root_).ok());
  ASSERT_TRUE(Bind(hidden, kOtherRemote, "隐藏").ok());
  auto empty = Page("GetCollaborationSyncSnapshot", json::Value::array());
  ASSERT_TRUE(empty.ok()) << ErrorOf(empty);
  EXPECT_EQ((*empty)["status"], "idle");
  EXPECT_EQ((*empty)["cursor"], 0u);
  EXPECT_TRUE((*empty)["notifications"].empty());
  EXPECT_TRUE(Table("accounts").empty()) << "reading the view writes nothing";

  json::Value page = json::Value::array();
  // The index in the page is one less than the sequence: page[2] is notice 3, page[4] notice 5,
  // page[6] notice 7 and page[9] notice 10. Notice 10 removes the account from the case, notice 7
  // belongs to the other case, and notice 11 comes after the removal.
  for (uint64_t s = 1; s <= 11; ++s) page.push_back(Notice(s));
  page[2]["kind"] = "task_assigned";  // sequence 3, before the removal
  page[2]["taskId"] = "task-0123456789abcdef0123456789abcdef";
  page[2]["payload"] = {{"title", "起草答辩状"}};
  page[4]["kind"] = "access_redacted";
  page[4]["payload"] = json::Value::object();
  page[4]["caseId"] = "";
  page[4]["actorId"] = 0;
  page[4]["actorName"] = "";
  page[9]["kind"] = "case_member_removed";  // sequence 10
  page[6]["caseId"] = kOtherRemote;
  auto stored = Persist(Lease(), 11, page);
  ASSERT_TRUE(stored.ok()) << ErrorOf(stored);
  ASSERT_TRUE(mutateProjectsFileStrict([&](desktopProjectFile& f) -> Status {
                for (auto& p : f.projects) {
                  if (sameCaseProfileRoot(p.root, hidden)) p.hidden = true;
                }
                return Ok();
              }).ok());

  auto snap = Page("GetCollaborationSyncSnapshot", json::Value::array());
  ASSERT_TRUE(snap.ok()) << ErrorOf(snap);
  EXPECT_EQ((*snap)["cursor"], 11u);
  const json::Value& listed = (*snap)["notifications"];
  ASSERT_EQ(listed.size(), 10u) << "the redacted one is not listed";
  EXPECT_EQ(listed[0]["deliverySeq"], 11u) << "newest first";
  EXPECT_EQ(listed[0]["kind"], "case_activity");
  // The removal reaches backwards: every notice of that case up to sequence 10 is shown as ended
  // access, without its task or its original payload, and this includes the assignment in notice
  // 3. Notice 11 is left as it came, and so is the one of the other case.
  for (const json::Value& n : listed) {
    const uint64_t seq = n["deliverySeq"];
    if (seq <= 10 && n["caseId"] == kRemoteCase) {
      EXPECT_EQ(n["kind"], "access_ended") << seq;
      EXPECT_EQ(n["payload"], json::Value({{"reason", "access_ended"}})) << seq;
      EXPECT_FALSE(n.contains("taskId")) << seq;
      // Only the removal itself still says who ended the access.
      EXPECT_EQ(n.value("actorName", ""), seq == 10 ? "王律师" : "") << seq;
    }
  }
  EXPECT_EQ((*snap)["unpresented"].size(), 10u);
  EXPECT_EQ((*snap)["unpresented"][0]["deliverySeq"], 1u) << "oldest first";
  ASSERT_EQ((*snap)["unavailableBindings"].size(), 1u);
  EXPECT_EQ((*snap)["unavailableBindings"][0]["remoteCaseId"], kOtherRemote);

  const std::string first = (*snap)["unpresented"][0]["id"];
  // An identifier the inbox does not hold is passed over and does not fail the call. The page may
  // show a notice that has been dropped from the inbox in the meantime.
  ASSERT_TRUE(Page("MarkCollaborationNotificationsPresented", json::Value::array({json::Value::array({first, "x-1"})})).ok());
  // The clock moves so that the second call would give another time. The first notice is then
  // presented again together with the newest one, and an empty list is accepted as well; two of
  // the ten are now presented, which leaves eight.
  now_ += std::chrono::seconds(5);
  ASSERT_TRUE(Page("MarkCollaborationNotificationsPresented",
                   json::Value::array({json::Value::array({first, listed[0]["id"]})})).ok());
  ASSERT_TRUE(Page("MarkCollaborationNotificationsPresented", json::Value::array({json::Value::array()})).ok());
  auto after = Page("GetCollaborationSyncSnapshot", json::Value::array());
  ASSERT_TRUE(after.ok()) << ErrorOf(after);
  EXPECT_EQ((*after)["unpresented"].size(), 8u);
  const json::Value inbox = Table("inbox");
  std::set<std::string> times;
  for (const auto& [key, n] : inbox.items()) {
    if (!n["presentedAt"].get<std::string>().empty()) times.insert(n["presentedAt"]);
  }
  // Two different times prove the rule: the first notice kept its own and the newest got the later
  // one. Had the repeat overwritten the first, both would share one time and the set would hold
  // one entry.
  EXPECT_EQ(times.size(), 2u) << "a presented notification keeps its first time";
}

TEST_F(CollaborationInboxTest, HealthKeepsWhatTheCycleReportsWithoutLocalPaths) {
  const auto health = [&](const std::string& status, const std::string& error, bool succeeded) {
    return Call1("UpdateCollaborationSyncHealth", {{"status", status}, {"lastError", error}, {"succeeded", succeeded}});
  };
  EXPECT_EQ(ErrorOf(health("access_revalidation_required", "", false)), "同步状态无效");
  // An error text that comes with a success is dropped, and the time of the success is stored. The
  // refused status before it changed nothing, which is why two events are counted in the end.
  ASSERT_TRUE(health("synced", "旧的错误", true).ok());
  EXPECT_EQ(AccountRecord()["lastError"], "");
  const std::string success = AccountRecord()["lastSuccessAt"];
  EXPECT_FALSE(success.empty());
  now_ += std::chrono::seconds(20);
  // A text with a local path is not trimmed but replaced whole by a fixed sentence, so neither the
  // folder nor the file name is stored. The failure leaves the time of the last success as it was.
  ASSERT_TRUE(health("retry_wait", "读取 /home/lawyer/案件/证据.pdf 失败", false).ok());
  EXPECT_EQ(AccountRecord()["lastError"], "同步请求失败（本机路径等详细信息未保存）");
  EXPECT_EQ(AccountRecord()["lastSuccessAt"], success);
  EXPECT_EQ(AccountRecord()["status"], "retry_wait");
  EXPECT_EQ(EventCount("collaboration-sync:changed"), 2u);
  auto snap = Page("GetCollaborationSyncSnapshot", json::Value::array());
  ASSERT_TRUE(snap.ok()) << ErrorOf(snap);
  EXPECT_EQ((*snap)["lastError"], "同步请求失败（本机路径等详细信息未保存）");
}

TEST_F(CollaborationInboxTest, TheOutboxListsTerminalOperationsAndOneCaseOldestFirst) {
  ASSERT_TRUE(Bind(root_).ok());
  auto first = Call1("QueueCollaborationControlOperation",
                     {{"kind", "member_add"}, {"caseId", kRemoteCase}, {"userId", 9}, {"role", "member"}});
  ASSERT_TRUE(first.ok()) << ErrorOf(first);
  // One second apart, the two operations have different creation times, so the order of the list
  // is settled by time and not by their identifiers.
  now_ += std::chrono::seconds(1);
  auto second = Call1("QueueCollaborationControlOperation",
                      {{"kind", "member_add"}, {"caseId", kRemoteCase}, {"userId", 10}, {"role", "reviewer"}});
  ASSERT_TRUE(second.ok()) << ErrorOf(second);
  auto listed = Call1("ListCollaborationCaseControlOperations", {{"caseId", std::string(" ") + kRemoteCase + " "}});
  ASSERT_TRUE(listed.ok()) << ErrorOf(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0]["userId"], 9);
  EXPECT_EQ(ErrorOf(Call1("ListCollaborationCaseControlOperations", {{"caseId", "case-1"}})), "协作案件标识无效");
  auto none = Page("ListCollaborationTerminalControlOperations", json::Value::array());
  ASSERT_TRUE(none.ok()) << ErrorOf(none);
  EXPECT_TRUE(none->empty());

  // The service refused the second one for good.
  auto store = openCollaborationSync();
  ASSERT_TRUE(store.ok());
  // The refused state is written into the store directly, with an attempt, its time and the error,
  // as a send that failed for good would leave it. Waiting operations do not count as terminal, so
  // the list was empty before this write.
  json::Value op = (*listed)[1];
  op["state"] = "permanent_error";
  op["attempts"] = 1;
  op["lastAttemptAt"] = collaborationNow();
  op["lastErrorCode"] = "forbidden";
  op["lastError"] = "没有权限";
  ASSERT_TRUE(store->Apply({domainstore::Mutation::Put("operations", op["operationId"], op)}).ok());
  auto terminal = Page("ListCollaborationTerminalControlOperations", json::Value::array());
  ASSERT_TRUE(terminal.ok()) << ErrorOf(terminal);
  ASSERT_EQ(terminal->size(), 1u);
  EXPECT_EQ((*terminal)[0]["operationId"], op["operationId"]);
}

}  // namespace
}  // namespace vusk::desktop

namespace vusk::desktop {
namespace {

// The outbox as the page's sync loop works it off: list, begin, resolve, in that order.
TEST_F(CollaborationOutboxTest, AConfirmedTaskSaveMarksTheTaskSyncedAndLeavesTheOutbox) {
  const json::Value op = QueueTaskSave("起草答辩状");
  EXPECT_EQ(Listed(), std::vector<std::string>{op["operationId"]});
  // The order is enforced by the state: an answer is taken only for an operation in flight, which
  // Begin alone brings about. Otherwise an answer could settle something that was not sent.
  EXPECT_EQ(ErrorOf(Resolve(op, "succeeded")), "协作控制操作不在发送中状态");
  auto begun = Begin(op);
  ASSERT_TRUE(begun.ok()) << ErrorOf(begun);
  EXPECT_EQ((*begun)["state"], "in_flight");
  EXPECT_EQ((*begun)["attempts"], 1);
  // A repeated begin of a send that did not complete counts no attempt.
  EXPECT_EQ((*Begin(op))["attempts"], 1);
  EXPECT_EQ(ErrorOf(Resolve(op, "succeeded")), "服务器事项确认缺少远程快照");
  EXPECT_EQ(ErrorOf(Resolve(op, "done")), "协作控制操作结果无效");
  // A success without the service's copy of the task and an unknown result are both refused, and
  // the operation stays in flight. The caller can still hand in the right answer.
  EXPECT_EQ(StoredOperations()[op["operationId"].get<std::string>()]["state"], "in_flight");

  const size_t tasks_changed = EventCount("case-tasks:changed");
  auto resolved = Resolve(op, "succeeded", {{"remoteTask", RemoteTask(op)}});
  ASSERT_TRUE(resolved.ok()) << ErrorOf(resolved);
  // A settled operation is deleted, not kept as done. What remains of it is the task, now the
  // mirror of a remote one with the revision from the answer, and a later Begin finds nothing.
  EXPECT_TRUE(StoredOperations().empty());
  EXPECT_EQ(EventCount("case-tasks:changed"), tasks_changed + 1);
  const json::Value task = TaskOf(op["taskId"]);
  EXPECT_EQ(task["source"], "remote");
  EXPECT_EQ(task["syncState"], "synced");
  EXPECT_EQ(task["remoteRevision"], RemoteTask(op)["revision"]);
  EXPECT_EQ(ErrorOf(Begin(op)), "当前账号没有该协作控制操作");
}

// An edit of a task the service already holds goes as its next revision, with the people named;
// the service's answer is taken as the first share's is, and its refusal is a conflict as any
// save's.
TEST_F(CollaborationOutboxTest, AnEditOfASharedTaskGoesToTheServiceAsItsNextRevision) {
  const json::Value first = QueueTaskSave("起草答辩状");
  ASSERT_TRUE(Begin(first).ok());
  ASSERT_TRUE(Resolve(first, "succeeded", {{"remoteTask", RemoteTask(first)}}).ok());
  // The edit starts from the stored mirror, so the identifier and the remote fields travel with it
  // and the save is taken as a change of a shared task. The queued operation is then found by its
  // title; when none was queued the result is null, which the check on is_object reports.
  const auto edit = [&](const std::string& title) {
    json::Value task = TaskOf(first["taskId"]);
    EXPECT_EQ(task["source"], "remote");
    task["title"] = title;
    task["plannedAt"] = "2027-01-08T01:00:00Z";
    auto tasks = Page("GetCaseTasks", json::Value::array({root_}));
    auto saved = Page("SaveCaseTask", json::Value::array({json::Value{{"workspaceRoot", root_},
                                                                      {"expectedRevision", (*tasks)["revision"]},
                                                                      {"reviewerId", 7},
                                                                      {"task", task}}}));
    EXPECT_TRUE(saved.ok()) << ErrorOf(saved);
    if (saved.ok()) EXPECT_FALSE(saved->contains("collaborationWarning")) << saved->dump();
    json::Value op;
    const json::Value stored = StoredOperations();
    for (const auto& [id, o] : stored.items()) {
      if (o["kind"] == "task_save" && o["title"] == title) op = o;
    }
    return op;
  };
  const json::Value op = edit("起草答辩状（二稿）");
  ASSERT_TRUE(op.is_object()) << StoredOperations().dump();
  EXPECT_EQ(op["taskId"], first["taskId"]);
  // The first share was confirmed at revision 1, so the edit is made against 1. The service
  // refuses it if the task has moved on there, and confirms it as revision 2 if not.
  EXPECT_EQ(op["expectedRevision"], 1);
  EXPECT_EQ(op["expectedAccessRevision"], 4);
  EXPECT_EQ(op["reviewerId"], 7);
  EXPECT_EQ(op["taskStatus"], "pending");
  EXPECT_EQ(op["plannedAt"], "2027-01-08T01:00:00Z");
  ASSERT_EQ((*Begin(op))["state"], "in_flight");
  // The answer must match what the operation froze, or the confirmation is refused. The planned
  // time and the reviewer were part of this edit, so they are set on the service's copy as well.
  json::Value remote = RemoteTask(op);
  remote["plannedAt"] = op["plannedAt"];
  remote["reviewerId"] = 7;
  remote["reviewerName"] = "王律师";
  auto resolved = Resolve(op, "succeeded", {{"remoteTask", remote}});
  ASSERT_TRUE(resolved.ok()) << ErrorOf(resolved);
  json::Value task = TaskOf(first["taskId"]);
  EXPECT_EQ(task["remoteRevision"], 2);
  EXPECT_EQ(task["syncState"], "synced");
  EXPECT_EQ(task["title"], "起草答辩状（二稿）");
  EXPECT_EQ(task["reviewerName"], "王律师");
  EXPECT_EQ(task["remoteReviewerId"], 7);

  // The service holds a later revision: the edit is a conflict for the lawyer, as a save's is.
  const json::Value late = edit("起草答辩状（三稿）");
  EXPECT_EQ(late["expectedRevision"], 2);
  ASSERT_EQ((*Begin(late))["state"], "in_flight");
  ASSERT_TRUE(Resolve(late, "conflict", {{"errorCode", "task_revision_conflict"}, {"errorMessage", "服务器上的事项已变化，需要律师确认"}}).ok());
  const json::Value kept = StoredOperations()[late["operationId"].get<std::string>()];
  EXPECT_EQ(kept["state"], "conflict");
  EXPECT_EQ(kept["lastErrorCode"], "task_revision_conflict");
  // The conflict stays in the outbox for a decision, and the mirror keeps revision 2, the last one
  // confirmed. The refused edit does not move it.
  EXPECT_EQ(TaskOf(first["taskId"])["remoteRevision"], 2);
}

// An edit names the task's people whole: 未指定 (null or 0) clears one, a person not named keeps
// the one the task has.
TEST_F(CollaborationOutboxTest, AnEditClearsThePersonSetToNobodyAndKeepsTheOneNotNamed) {
  const json::Value first = QueueTaskSave("起草答辩状");
  ASSERT_TRUE(Begin(first).ok());
  json::Value remote = RemoteTask(first);
  remote.update({{"assigneeId", 42}, {"assigneeName", "周主任"}, {"reviewerId", 7}, {"reviewerName", "王律师"}});
  ASSERT_TRUE(Resolve(first, "succeeded", {{"remoteTask", remote}}).ok());
  ASSERT_EQ(TaskOf(first["taskId"])["remoteReviewerId"], 7);
  const auto edit = [&](const std::string& title, json::Value people) {
    json::Value task = TaskOf(first["taskId"]);
    task["title"] = title;
    auto tasks = Page("GetCaseTasks", json::Value::array({root_}));
    json::Value request = {{"workspaceRoot", root_}, {"expectedRevision", (*tasks)["revision"]}, {"task", task}};
    // Only the people named in the row are merged into the request. A key that is missing stays
    // missing, which differs from a null or a zero: the one keeps the person, the others clear the
    // place.
    request.update(people);
    EXPECT_TRUE(Page("SaveCaseTask", json::Value::array({request})).ok());
    const json::Value stored = StoredOperations();
    for (const auto& [id, o] : stored.items()) {
      if (o["kind"] == "task_save" && o["title"] == title) return o;
    }
    return json::Value::object();
  };
  const struct {
    const char* title;
    json::Value people;
    int64_t assignee, reviewer;
  } cases[] = {
      {"二稿", {{"reviewerId", nullptr}}, 42, 0},
      {"三稿", {{"assigneeId", 0}, {"reviewerId", 7}}, 0, 7},
      {"四稿", json::Value::object(), 42, 7},
  };
  for (const auto& c : cases) {
    const json::Value op = edit(c.title, c.people);
    EXPECT_EQ(op.value("assigneeId", 0), c.assignee) << c.title;
    EXPECT_EQ(op.value("reviewerId", 0), c.reviewer) << c.title;
    // The edit is given up before the next row, so that row does not run into an edit still
    // waiting. Each row thus starts from the people the service confirmed, 42 and 7, as the last
    // row shows by naming nobody and getting both.
    ASSERT_TRUE(Call1("DiscardCollaborationControlOperation", {{"operationId", op["operationId"]}}).ok()) << c.title;
  }
}

// Her edit of a shared task and a move made while it waits leave in order: the move goes out
// at the revision the service gave the edit, and neither meets the other as a conflict.
TEST_F(CollaborationOutboxTest, AMoveMadeWhileAnEditWaitsLeavesAfterItAtTheEditsRevision) {
  const json::Value first = QueueTaskSave("起草答辩状");
  ASSERT_TRUE(Begin(first).ok());
  ASSERT_TRUE(Resolve(first, "succeeded", {{"remoteTask", RemoteTask(first)}}).ok());
  const std::string id = first["taskId"];
  json::Value task = TaskOf(id);
  task["title"] = "起草答辩状（二稿）";
  auto tasks = Page("GetCaseTasks", json::Value::array({root_}));
  ASSERT_TRUE(Page("SaveCaseTask", json::Value::array({json::Value{
                                       {"workspaceRoot", root_}, {"expectedRevision", (*tasks)["revision"]}, {"task", task}}}))
                  .ok());
  // The save has moved the store on, so the revision is read again before the status change; the
  // one fetched earlier would be out of date.
  tasks = Page("GetCaseTasks", json::Value::array({root_}));
  ASSERT_TRUE(Call1("UpdateCaseTaskStatus", {{"workspaceRoot", root_}, {"expectedRevision", (*tasks)["revision"]},
                                             {"taskId", id}, {"status", "in_progress"}})
                  .ok());
  json::Value edit;
  const json::Value stored = StoredOperations();
  for (const auto& [key, o] : stored.items()) {
    if (o["kind"] == "task_save") edit = o;
  }
  ASSERT_TRUE(edit.is_object());
  const json::Value move = TaskOf(id)["syncOperations"][0];
  // Both were frozen at revision 1, since the service has confirmed nothing newer. Sent as they
  // stand, the edit would make it 2 and the move would then arrive too late, so the move has to be
  // held back and changed.
  EXPECT_EQ(edit["expectedRevision"], 1);
  EXPECT_EQ(move["expectedRevision"], 1);

  // The move waits for the edit's answer.
  const json::Value target = {{"workspaceRoot", root_}, {"taskId", id}, {"operationId", move["operationId"]}};
  EXPECT_TRUE((*Page("ListCollaborationSyncOperations", json::Value::array()))["operations"].empty());
  EXPECT_EQ(ErrorOf(Call1("BeginCollaborationSyncOperation", target)), "该事项的编辑仍在等待协作服务确认，状态变更将在其后发送");
  ASSERT_EQ((*Begin(edit))["state"], "in_flight");
  ASSERT_TRUE(Resolve(edit, "succeeded", {{"remoteTask", RemoteTask(edit)}}).ok());
  task = TaskOf(id);
  EXPECT_EQ(task["syncState"], "pending_upload");
  EXPECT_FALSE(task.contains("syncConflict")) << task.dump();
  // The service's copy, built from the edit, does not know the move. The confirmation takes over
  // the title and revision 2 but leaves the status she set, and the task still waits for an
  // upload.
  EXPECT_EQ(task["title"], "起草答辩状（二稿）");
  EXPECT_EQ(task["status"], "in_progress");
  EXPECT_EQ(task["remoteRevision"], 2);
  const json::Value rebased = task["syncOperations"][0];
  // The move keeps its identifier and gets only a new expected revision, 2 for 1. It is the same
  // operation, so the target prepared above still finds it.
  EXPECT_EQ(rebased["operationId"], move["operationId"]);
  EXPECT_EQ(rebased["expectedRevision"], 2);

  // Then it leaves, at revision 2, and the service's answer settles the task.
  const json::Value listed = (*Page("ListCollaborationSyncOperations", json::Value::array()))["operations"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["operation"]["expectedRevision"], 2);
  ASSERT_EQ((*Call1("BeginCollaborationSyncOperation", target))["state"], "in_flight");
  json::Value done = target;
  done.update({{"result", "succeeded"}, {"remoteRevision", 3}, {"remoteStatus", "in_progress"},
               {"remoteUpdatedAt", "2026-12-28T11:00:00Z"}});
  ASSERT_TRUE(Call1("ResolveCollaborationSyncOperation", done).ok());
  task = TaskOf(id);
  EXPECT_EQ(task["syncState"], "synced");
  EXPECT_EQ(task["remoteRevision"], 3);
  EXPECT_EQ(task["status"], "in_progress");
}

// A brand-new task she moves before the service has taken its first share: the moves wait behind
// the share, leave at the revisions the service's answer gave, and never meet it as a conflict.
// A first share given up takes its waiting moves with it; the task stays hers, as she left it.
TEST_F(CollaborationOutboxTest, AMoveOfANewTaskWaitsForItsFirstShareAndLeavesAtTheSharesRevision) {
  const auto move = [&](const std::string& id, const char* status) {
    auto tasks = Page("GetCaseTasks", json::Value::array({root_}));
    auto moved = Call1("UpdateCaseTaskStatus", {{"workspaceRoot", root_}, {"expectedRevision", (*tasks)["revision"]},
                                                {"taskId", id}, {"status", status}});
    EXPECT_TRUE(moved.ok()) << ErrorOf(moved);
  };
  // The list shows what can leave now, not everything that waits. Moves behind an unconfirmed
  // share are left out of it.
  const auto listed = [&] { return (*Page("ListCollaborationSyncOperations", json::Value::array()))["operations"]; };
  const json::Value share = QueueTaskSave("起草答辩状");
  const std::string id = share["taskId"];
  EXPECT_EQ(share.value("expectedRevision", 0), 0);
  move(id, "in_progress");
  ASSERT_EQ((*Begin(share))["state"], "in_flight");
  // One more while the share is on its way.
  move(id, "completed");
  json::Value task = TaskOf(id);
  EXPECT_EQ(task["status"], "completed");
  ASSERT_EQ(task["syncOperations"].size(), 2u) << task.dump();
  const json::Value head = task["syncOperations"][0];
  // The service holds no such task yet, so there is no revision to expect and 0 is stored. The
  // access revision is already frozen, and fromStatus keeps where the task stood, for the case
  // that the move is given up.
  EXPECT_EQ(head["expectedRevision"], 0);
  EXPECT_EQ(head["expectedAccessRevision"], 4);
  EXPECT_EQ(head["fromStatus"], "pending");
  EXPECT_TRUE(listed().empty());
  const json::Value target = {{"workspaceRoot", root_}, {"taskId", id}, {"operationId", head["operationId"]}};
  EXPECT_NE(ErrorOf(Call1("BeginCollaborationSyncOperation", target)), "ok");

  ASSERT_TRUE(Resolve(share, "succeeded", {{"remoteTask", RemoteTask(share)}}).ok());
  task = TaskOf(id);
  EXPECT_EQ(task["source"], "remote");
  EXPECT_FALSE(task.contains("syncConflict")) << task.dump();
  EXPECT_EQ(task["syncState"], "pending_upload");
  EXPECT_EQ(task["status"], "completed");
  EXPECT_EQ(task["remoteRevision"], 1);
  ASSERT_EQ(task["syncOperations"].size(), 2u);
  // The share was confirmed at 1, so the first move expects 1. The second expects 2, the revision
  // the first one will produce if the service accepts it.
  EXPECT_EQ(task["syncOperations"][0]["expectedRevision"], 1);
  EXPECT_EQ(task["syncOperations"][1]["expectedRevision"], 2);

  // One move leaves per round although two wait, because only the head of a task's queue is
  // listed. The first goes out expecting 1 and comes back as 2, the second goes out expecting 2
  // and comes back as 3.
  for (const auto& [status, revision] : {std::pair{"in_progress", 2}, {"completed", 3}}) {
    const json::Value out = listed();
    ASSERT_EQ(out.size(), 1u) << status;
    const json::Value op = out[0]["operation"];
    EXPECT_EQ(op["expectedRevision"], revision - 1) << status;
    EXPECT_EQ(op["targetStatus"], status);
    json::Value at = {{"workspaceRoot", root_}, {"taskId", id}, {"operationId", op["operationId"]}};
    ASSERT_EQ((*Call1("BeginCollaborationSyncOperation", at))["state"], "in_flight") << status;
    at.update({{"result", "succeeded"}, {"remoteRevision", revision}, {"remoteStatus", status},
               {"remoteUpdatedAt", "2026-12-28T11:00:00Z"}});
    auto done = Call1("ResolveCollaborationSyncOperation", at);
    ASSERT_TRUE(done.ok()) << ErrorOf(done);
  }
  task = TaskOf(id);
  EXPECT_EQ(task["syncState"], "synced");
  EXPECT_EQ(task["remoteRevision"], 3);
  EXPECT_EQ(task["status"], "completed");
  EXPECT_FALSE(task.contains("syncConflict"));
  EXPECT_TRUE(StoredOperations().empty()) << StoredOperations().dump();

  // The service refuses a first share and she gives it up: its waiting move goes with it.
  const json::Value refused = QueueTaskSave("补充证据目录");
  const std::string other = refused["taskId"];
  move(other, "in_progress");
  ASSERT_EQ((*Begin(refused))["state"], "in_flight");
  ASSERT_TRUE(Resolve(refused, "permanent_error", {{"errorCode", "permission_denied"}, {"errorMessage", "权限不足"}}).ok());
  // The refused share still stands in the outbox, so its move is not listed: the service has no
  // task to apply it to. Only giving up the share settles both.
  EXPECT_TRUE(listed().empty());
  ASSERT_TRUE(Call1("DiscardCollaborationControlOperation", {{"operationId", refused["operationId"]}}).ok());
  task = TaskOf(other);
  EXPECT_EQ(task["source"], "local");
  EXPECT_EQ(task["status"], "in_progress");
  EXPECT_EQ(task.value("syncOperations", json::Value::array()).size(), 0u) << task.dump();
  EXPECT_EQ(task.value("syncState", ""), "");
  EXPECT_EQ(task.value("accountScope", ""), "");
  EXPECT_TRUE(listed().empty());
  // The task is local again with nothing left of the account or the sync state on it, and so a
  // further status change is a plain local one and queues nothing.
  move(other, "completed");
  EXPECT_EQ(TaskOf(other).value("syncOperations", json::Value::array()).size(), 0u);
}

// A status change the service refused and the lawyer gave up leaves the task at the status the
// service holds, with what was queued after it given up too (it moved on from the refused one).
TEST_F(CollaborationOutboxTest, AGivenUpRefusedStatusChangeLeavesTheTaskAtTheServicesStatus) {
  const json::Value first = QueueTaskSave("起草答辩状");
  ASSERT_TRUE(Begin(first).ok());
  ASSERT_TRUE(Resolve(first, "succeeded", {{"remoteTask", RemoteTask(first)}}).ok());
  const std::string id = first["taskId"];
  const auto move = [&](const char* status) {
    auto tasks = Page("GetCaseTasks", json::Value::array({root_}));
    auto moved = Call1("UpdateCaseTaskStatus", {{"workspaceRoot", root_}, {"expectedRevision", (*tasks)["revision"]},
                                                {"taskId", id}, {"status", status}});
    EXPECT_TRUE(moved.ok()) << ErrorOf(moved);
  };
  move("in_progress");
  move("completed");
  // Each move keeps the status it started from, pending for the first and in_progress for the
  // second. Giving up the first can therefore put the task back to pending, without asking the
  // service.
  const json::Value head = TaskOf(id)["syncOperations"][0];
  EXPECT_EQ(head["fromStatus"], "pending");
  EXPECT_EQ(TaskOf(id)["syncOperations"][1]["fromStatus"], "in_progress");
  const json::Value target = {{"workspaceRoot", root_}, {"taskId", id}, {"operationId", head["operationId"]}};
  ASSERT_EQ((*Call1("BeginCollaborationSyncOperation", target))["state"], "in_flight");
  json::Value refusal = target;
  refusal.update({{"result", "permanent_error"}, {"errorCode", "task_transition_forbidden"},
                  {"errorMessage", "只有承办律师可以开始办理该事项"}});
  ASSERT_TRUE(Call1("ResolveCollaborationSyncOperation", refusal).ok());
  EXPECT_EQ(TaskOf(id)["status"], "completed") << "the page shows the refused move until she gives it up";

  auto discarded = Call1("DiscardCollaborationSyncOperation", target);
  ASSERT_TRUE(discarded.ok()) << ErrorOf(discarded);
  EXPECT_FALSE(discarded->contains("collaborationWarning"));
  const json::Value task = TaskOf(id);
  // Both moves are gone, since the second built on the refused one. The completion time goes with
  // them, and the remote revision stays at 1 because the service accepted neither.
  EXPECT_EQ(task["status"], "pending");
  EXPECT_EQ(task.value("completedAt", ""), "");
  EXPECT_EQ(task.value("syncOperations", json::Value::array()).size(), 0u);
  EXPECT_EQ(task["remoteRevision"], 1);
  EXPECT_TRUE((*Page("ListCollaborationSyncOperations", json::Value::array()))["operations"].empty());
  // And she can move it again from there.
  move("in_progress");
  EXPECT_EQ(TaskOf(id)["syncOperations"][0]["expectedRevision"], 1);

  // A change stored before its starting status was kept: given up, the task keeps its status
  // here until the service's next change of it, and the answer says so.
  {
    auto opened = openCaseTasks(root_);
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    // A record without fromStatus is made by clearing the field on the stored task and writing it
    // back with a sync event against the snapshot's revision. The bound methods then meet it like
    // any other stored operation.
    const CaseTask now = *caseTaskFromSnapshot(opened->snapshot, id);
    CaseTask old = now;
    old.syncOperations[0].fromStatus.clear();
    auto event = newCaseTaskEvent(opened->snapshot, "sync", id, &now, old);
    ASSERT_TRUE(event.ok());
    ASSERT_TRUE(applyCaseTaskChange(opened->store, opened->snapshot.Revision, old, *event).ok());
  }
  const json::Value stored = TaskOf(id)["syncOperations"][0];
  EXPECT_FALSE(stored.contains("fromStatus"));
  const json::Value old_target = {{"workspaceRoot", root_}, {"taskId", id}, {"operationId", stored["operationId"]}};
  ASSERT_EQ((*Call1("BeginCollaborationSyncOperation", old_target))["state"], "in_flight");
  json::Value old_refusal = old_target;
  old_refusal.update({{"result", "permanent_error"}, {"errorCode", "task_transition_forbidden"}});
  ASSERT_TRUE(Call1("ResolveCollaborationSyncOperation", old_refusal).ok());
  auto kept = Call1("DiscardCollaborationSyncOperation", old_target);
  ASSERT_TRUE(kept.ok()) << ErrorOf(kept);
  // With no starting status there is nothing to go back to. The operation is removed all the same
  // and the status is left as it is, so the warning is what tells the caller that the local status
  // may differ from the service's.
  EXPECT_EQ((*kept)["collaborationWarning"],
            "该变更已放弃；本机记录不含变更前的状态，事项暂按本机状态显示，协作服务下次更新该事项时以服务器为准");
  EXPECT_EQ(TaskOf(id)["status"], "in_progress");
  EXPECT_EQ(TaskOf(id).value("syncOperations", json::Value::array()).size(), 0u);
}

TEST_F(CollaborationOutboxTest, FailedSendsWaitForTheClockTheSignInOrTheLawyer) {
  const json::Value op = QueueTaskSave("准备证据目录");
  ASSERT_TRUE(Begin(op).ok());
  // Once sent it can no longer be withdrawn: the service may hold it.
  EXPECT_EQ(ErrorOf(Call1("DiscardCollaborationControlOperation", {{"operationId", op["operationId"]}})),
            "只能放弃权限失败或冲突冻结的本机待同步操作");
  // The clock is moved on by a minute and back only to get a time text in the very format the
  // program writes. The blanks put around it and the error code below must be gone in the stored
  // operation.
  now_ += std::chrono::seconds(60);
  const std::string retry_at = collaborationNow();
  now_ -= std::chrono::seconds(60);
  ASSERT_TRUE(Resolve(op, "retry_wait", {{"errorCode", " unavailable "}, {"errorMessage", "服务暂不可用"},
                                         {"nextAttemptAt", "  " + retry_at + " "}})
                  .ok());
  json::Value stored = StoredOperations()[op["operationId"].get<std::string>()];
  EXPECT_EQ(stored["nextAttemptAt"], retry_at);
  EXPECT_EQ(stored["lastErrorCode"], "unavailable");
  EXPECT_TRUE(Listed().empty());
  EXPECT_EQ(ErrorOf(Begin(op)), "该协作操作尚未到重试时间或需要重新登录/人工处理");
  EXPECT_EQ(StoredOperations()[op["operationId"].get<std::string>()]["attempts"], 1);
  // At 61 seconds the retry time has passed. Before it, the operation was neither listed nor
  // allowed to begin, and the refused Begin did not count as an attempt; the next one is the
  // second and clears the old error.
  now_ += std::chrono::seconds(61);
  EXPECT_EQ(Listed(), std::vector<std::string>{op["operationId"]});

  auto again = Begin(op);
  ASSERT_TRUE(again.ok()) << ErrorOf(again);
  EXPECT_EQ((*again)["attempts"], 2);
  EXPECT_FALSE(again->contains("lastErrorCode"));
  ASSERT_TRUE(Resolve(op, "auth_required", {{"errorCode", "unauthorized"}}).ok());
  EXPECT_TRUE(Listed().empty());
  EXPECT_EQ(ErrorOf(Begin(op)), "该协作操作尚未到重试时间或需要重新登录/人工处理");
  // An operation that failed for want of a sign-in has no time to wait for, so the clock does not
  // release it. This call puts it back to pending, after which it is listed again.
  auto resumed = Page("ResumeCollaborationSyncAfterLogin", json::Value::array());
  ASSERT_TRUE(resumed.ok()) << ErrorOf(resumed);
  EXPECT_EQ(StoredOperations()[op["operationId"].get<std::string>()]["state"], "pending");
  EXPECT_EQ(Listed(), std::vector<std::string>{op["operationId"]});

  ASSERT_TRUE(Begin(op).ok());
  ASSERT_TRUE(Resolve(op, "conflict", {{"errorCode", "revision_conflict"}, {"errorMessage", "远端已修改"}}).ok());
  EXPECT_TRUE(Listed().empty());
  auto terminal = Page("ListCollaborationTerminalControlOperations", json::Value::array());
  ASSERT_TRUE(terminal.ok());
  ASSERT_EQ(terminal->size(), 1u);
  const size_t before = EventCount("collaboration-sync:changed");
  // ErrorOf gives "ok" for a call that succeeded. A conflict may be given up, unlike the send in
  // flight above; a blank before the identifier does no harm, and the repeat finds nothing to
  // discard.
  EXPECT_EQ(ErrorOf(Call1("DiscardCollaborationControlOperation", {{"operationId", " " + op["operationId"].get<std::string>()}})), "ok");
  EXPECT_EQ(EventCount("collaboration-sync:changed"), before + 1);
  EXPECT_EQ(ErrorOf(Call1("DiscardCollaborationControlOperation", {{"operationId", op["operationId"]}})),
            "当前账号没有该协作控制操作");
  EXPECT_TRUE(StoredOperations().empty());
}

TEST_F(CollaborationOutboxTest, AConfirmationThisMachineCannotApplyFreezesTheOperation) {
  const json::Value op = QueueTaskSave("核对送达地址");
  ASSERT_TRUE(Begin(op).ok());
  json::Value remote = RemoteTask(op);
  remote["title"] = "别的标题";
  remote["remoteUpdatedAt"] = " 2026-12-28T11:00:00Z ";
  // Resolve itself succeeds, because the answer was received and recorded. That the title differs
  // from the frozen one turns the operation into a conflict, and the service's revision and time
  // are kept on it, so the success there is not forgotten.
  ASSERT_TRUE(Resolve(op, "succeeded", {{"remoteTask", remote}}).ok());
  const json::Value stored = StoredOperations()[op["operationId"].get<std::string>()];
  EXPECT_EQ(stored["state"], "conflict");
  EXPECT_EQ(stored["lastErrorCode"], "local_confirmation_conflict");
  EXPECT_EQ(stored["lastError"], "服务器事项确认与本机待同步快照不一致");
  EXPECT_EQ(stored["confirmedRemoteRevision"], remote["revision"]);
  EXPECT_EQ(stored["confirmedRemoteUpdatedAt"], "2026-12-28T11:00:00Z");
  // The local task is left as the lawyer wrote it.
  const json::Value task = TaskOf(op["taskId"]);
  EXPECT_EQ(task["title"], "核对送达地址");
  EXPECT_NE(task.value("source", ""), "remote");
}

TEST_F(CollaborationOutboxTest, AConfirmedReadReceiptMarksOnlyItsNotificationRead) {
  ASSERT_TRUE(Persist(Lease(), 2, Notices({1, 2})).ok());
  auto op = Call1("QueueCollaborationControlOperation", {{"kind", "notification_read"}, {"notificationId", "notice-2"}});
  ASSERT_TRUE(op.ok()) << ErrorOf(op);
  EXPECT_EQ(Listed(), std::vector<std::string>{(*op)["operationId"]});
  ASSERT_TRUE(Begin(*op).ok());
  ASSERT_TRUE(Resolve(*op, "succeeded").ok());
  EXPECT_TRUE(StoredOperations().empty());
  std::map<std::string, std::string> read;
  const json::Value inbox = Table("inbox");
  // Both notices are read back, so that a receipt applied to the whole inbox would show on the
  // first. The clock stands still here, so the read time equals the present one exactly.
  for (const auto& n : inbox) read[n["id"]] = n["readAt"];
  EXPECT_EQ(read["notice-1"], "");
  EXPECT_EQ(read["notice-2"], collaborationNow());
}

TEST_F(CollaborationOutboxTest, APausedBindingStopsSendsOfItsCase) {
  const json::Value sent = QueueTaskSave("起草代理词");
  const json::Value waiting = QueueTaskSave("联系证人");
  ASSERT_TRUE(Begin(sent).ok());
  ASSERT_TRUE(Call1("PauseCollaborationCaseBinding", {{"remoteCaseId", kRemoteCase}, {"workspaceRoot", root_}}).ok());
  EXPECT_TRUE(Listed().empty());
  // The two operations fare differently. The one already sent is refused and keeps its state,
  // since the service may have taken it; the one that waited was not sent and is settled as a
  // permanent error. That second Begin succeeds as a call, so the caller must look at the state
  // before sending.
  EXPECT_EQ(ErrorOf(Begin(sent)), "该案远程访问已冻结，不再重放发送中操作");
  auto settled = Begin(waiting);
  ASSERT_TRUE(settled.ok()) << ErrorOf(settled);
  EXPECT_EQ((*settled)["state"], "permanent_error");
  EXPECT_EQ((*settled)["lastErrorCode"], "binding_unavailable");
  EXPECT_EQ((*settled)["lastError"], "该协作案件未关联或本机连接已暂停，操作未开始");
}

TEST_F(CollaborationOutboxTest, BeginSettlesWhatTheBindingNoLongerAllows) {
  const json::Value op = QueueTaskSave("整理庭审提纲");
  // The service moved the access on since the save was frozen.
  ASSERT_TRUE(Call1("UpdateCollaborationCaseAccess", Snapshot(root_, 4, 3, 5)).ok());
  auto begun = Begin(op);
  ASSERT_TRUE(begun.ok()) << ErrorOf(begun);
  EXPECT_EQ((*begun)["state"], "permanent_error");
  EXPECT_EQ((*begun)["lastErrorCode"], "access_revalidation_required");
  EXPECT_EQ((*begun)["attempts"], 0);
  // The stale write is set aside; the case itself goes on with what is queued after it.
  auto file = readCollaborationBindings();
  ASSERT_TRUE(file.ok());
  EXPECT_FALSE(file->bindings[0].paused);
  EXPECT_EQ(file->bindings[0].pauseReason, "none");
  const json::Value next = QueueTaskSave("整理证据目录");
  auto sent = Begin(next);
  ASSERT_TRUE(sent.ok()) << ErrorOf(sent);
  EXPECT_EQ((*sent)["state"], "in_flight");
}

TEST_F(CollaborationOutboxTest, ASetAsideOperationIsResentUnderTheCasesPresentAccessOrGivenUp) {
  const json::Value op = QueueTaskSave("整理庭审提纲");
  EXPECT_EQ(ErrorOf(Call1("ResendCollaborationControlOperation", {{"operationId", op["operationId"]}})),
            "只有因协作权限变化而搁置的操作可以重新发送");
  ASSERT_TRUE(Call1("UpdateCollaborationCaseAccess", Snapshot(root_, 4, 3, 5)).ok());
  ASSERT_EQ((*Begin(op))["lastErrorCode"], "access_revalidation_required");
  // Paused, the case sends nothing, and what was set aside waits.
  ASSERT_TRUE(Call1("PauseCollaborationCaseBinding", {{"remoteCaseId", kRemoteCase}, {"workspaceRoot", root_}}).ok());
  EXPECT_EQ(ErrorOf(Call1("ResendCollaborationControlOperation", {{"operationId", op["operationId"]}})),
            "本案协作已暂停或已解除关联，请恢复同步后再重新发送");
  // Binding the paused case again resumes it. The set-aside operation does not leave by itself
  // afterwards; it has to be sent again on request, under access revision 5.
  ASSERT_TRUE(Bind(root_).ok());
  auto resent = Call1("ResendCollaborationControlOperation", {{"operationId", op["operationId"]}});
  ASSERT_TRUE(resent.ok()) << ErrorOf(resent);
  // A new key (the service may have answered the old one), the present access, nothing of the old.
  EXPECT_NE((*resent)["operationId"], op["operationId"]);
  EXPECT_EQ((*resent)["idempotencyKey"], (*resent)["operationId"]);
  EXPECT_EQ((*resent)["expectedAccessRevision"], 5);
  EXPECT_EQ((*resent)["protocolVersion"], 2);
  EXPECT_EQ((*resent)["title"], "整理庭审提纲");
  EXPECT_EQ((*resent)["state"], "pending");
  EXPECT_FALSE(StoredOperations().contains(op["operationId"].get<std::string>()));
  // Beside it wait only the words of the pause and the resume.
  const std::vector<std::string> listed = Listed();
  EXPECT_EQ(listed.size(), 3u);
  // The order of the list is not relied on: the resent save is looked for among the three, of
  // which the other two tell of the pause and the resume.
  EXPECT_NE(std::find(listed.begin(), listed.end(), (*resent)["operationId"]), listed.end());
  auto sent = Begin(*resent);
  ASSERT_TRUE(sent.ok()) << ErrorOf(sent);
  EXPECT_EQ((*sent)["state"], "in_flight");

  // The same again under a newer access, and this time given up: nothing is left to send.
  const json::Value other = QueueTaskSave("联系证人");
  ASSERT_TRUE(Call1("UpdateCollaborationCaseAccess", Snapshot(root_, 5, 3, 6)).ok());
  ASSERT_EQ((*Begin(other))["lastErrorCode"], "access_revalidation_required");
  // Both ways out of the set-aside state remove the old record. Sending again replaces it by a new
  // operation, and giving up leaves none.
  EXPECT_EQ(ErrorOf(Call1("DiscardCollaborationControlOperation", {{"operationId", other["operationId"]}})), "ok");
  EXPECT_FALSE(StoredOperations().contains(other["operationId"].get<std::string>()));
}

TEST_F(CollaborationOutboxTest, UnbindingForgetsTheBindingAndGivesUpWhatWaitsUnsent) {
  const json::Value out = QueueTaskSave("起草代理词");
  const json::Value waiting = QueueTaskSave("联系证人");
  ASSERT_TRUE(Begin(out).ok());
  // A move of a task whose share never left is given up with the share: the task is hers again.
  auto tasks = Page("GetCaseTasks", json::Value::array({root_}));
  ASSERT_TRUE(Call1("UpdateCaseTaskStatus", {{"workspaceRoot", root_}, {"expectedRevision", (*tasks)["revision"]},
                                             {"taskId", waiting["taskId"]}, {"status", "in_progress"}})
                  .ok());
  ASSERT_EQ(TaskOf(waiting["taskId"])["syncOperations"].size(), 1u);
  const json::Value request = {{"remoteCaseId", kRemoteCase}, {"workspaceRoot", root_}};
  // An operation on its way out keeps the binding until its answer is in.
  EXPECT_EQ(ErrorOf(Call1("UnbindCollaborationCase", request)), "本案有协作操作正在发送，请等它完成后再解除关联");
  // Any answer takes the operation out of flight. This one leaves it stored, waiting for a
  // sign-in, so the unbinding still has an unsent share to give up besides the other.
  ASSERT_TRUE(Resolve(out, "auth_required", {{"errorCode", "unauthorized"}}).ok());
  const size_t changed = EventCount("collaboration-bindings:changed");
  auto unbound = Call1("UnbindCollaborationCase", request);
  ASSERT_TRUE(unbound.ok()) << ErrorOf(unbound);
  // The two are the shares of the two tasks. The move made on the second is given up with its
  // share and is not counted on its own.
  EXPECT_EQ((*unbound)["discardedOperationCount"], 2);
  EXPECT_EQ(EventCount("collaboration-bindings:changed"), changed + 1);
  EXPECT_TRUE(StoredOperations().empty());
  auto resolved = Call1("ResolveCollaborationCaseBindingForWorkspace", {{"workspaceRoot", root_}});
  ASSERT_TRUE(resolved.ok()) << ErrorOf(resolved);
  EXPECT_EQ((*resolved)["found"], false);
  // Nothing is left waiting for a case no longer bound, and the case's tasks are all still here.
  auto snapshot = Page("GetCollaborationSyncSnapshot", json::Value::array());
  ASSERT_TRUE(snapshot.ok()) << ErrorOf(snapshot);
  EXPECT_EQ((*snapshot)["pendingOperationCount"], 0);
  EXPECT_EQ((*snapshot)["pausedOperationCount"], 0);
  const json::Value kept = TaskOf(waiting["taskId"]);
  EXPECT_EQ(kept["title"], "联系证人");
  // The status she set stays, although the move that carried it was removed. Only the queue and
  // the account's mark are taken off the task.
  EXPECT_EQ(kept["status"], "in_progress");
  EXPECT_EQ(kept.value("syncOperations", json::Value::array()).size(), 0u) << kept.dump();
  EXPECT_EQ(kept.value("accountScope", ""), "");
  EXPECT_EQ(ErrorOf(Call1("UnbindCollaborationCase", request)), "当前账号没有该本机案件绑定");
  // The case can be bound again, to the same shared case or another.
  EXPECT_TRUE(Bind(root_).ok());
}

// The share of a task saved during a pause is the program's to keep: it waits in the outbox file
// (a program killed meanwhile finds it there), is not sent while paused, and leaves on resume
// under the access the case held, with the move she made of the task meanwhile behind it.
TEST_F(CollaborationOutboxTest, ATaskSavedWhilePausedWaitsInTheOutboxAndLeavesOnResume) {
  ASSERT_TRUE(Call1("PauseCollaborationCaseBinding", {{"remoteCaseId", kRemoteCase}, {"workspaceRoot", root_}}).ok());
  const json::Value op = QueueTaskSave("暂停期间整理的证据");
  ASSERT_TRUE(op.contains("operationId")) << op.dump();
  const json::Value stored = StoredOperations()[op["operationId"].get<std::string>()];
  EXPECT_EQ(stored["state"], "pending");
  EXPECT_EQ(stored["title"], "暂停期间整理的证据");
  // The pause does not clear the access revision, so the share is frozen at 4 as if the case were
  // active. After the resume Begin finds the same revision and lets it go without a new check by
  // her.
  EXPECT_EQ(stored["expectedAccessRevision"], 4);
  EXPECT_TRUE(Listed().empty()) << "nothing leaves a paused case";
  auto snapshot = Page("GetCollaborationSyncSnapshot", json::Value::array());
  ASSERT_TRUE(snapshot.ok()) << ErrorOf(snapshot);
  EXPECT_EQ((*snapshot)["pausedOperationCount"], 1);
  // She starts it meanwhile: the move waits behind the share, under the same access.
  const std::string id = op["taskId"];
  auto tasks = Page("GetCaseTasks", json::Value::array({root_}));
  auto moved = Call1("UpdateCaseTaskStatus", {{"workspaceRoot", root_}, {"expectedRevision", (*tasks)["revision"]},
                                              {"taskId", id}, {"status", "in_progress"}});
  ASSERT_TRUE(moved.ok()) << ErrorOf(moved);
  EXPECT_EQ(TaskOf(id)["syncOperations"][0]["expectedAccessRevision"], 4);
  ASSERT_TRUE(Bind(root_).ok());
  const std::vector<std::string> listed = Listed();
  // The identifier is looked for in the list and not compared with the whole of it, since the
  // words of the pause and of the resume wait there too.
  EXPECT_NE(std::find(listed.begin(), listed.end(), op["operationId"]), listed.end());
  auto sent = Begin(op);
  ASSERT_TRUE(sent.ok()) << ErrorOf(sent);
  EXPECT_EQ((*sent)["state"], "in_flight");
  ASSERT_TRUE(Resolve(op, "succeeded", {{"remoteTask", RemoteTask(op)}}).ok());
  const json::Value task = TaskOf(id);
  EXPECT_FALSE(task.contains("syncConflict")) << task.dump();
  EXPECT_EQ(task["status"], "in_progress");
  const json::Value out = (*Page("ListCollaborationSyncOperations", json::Value::array()))["operations"];
  ASSERT_EQ(out.size(), 1u);
  // The share was confirmed at revision 1, so the move behind it, made during the pause, is now
  // listed and expects 1.
  EXPECT_EQ(out[0]["operation"]["expectedRevision"], 1);
}

// The other members learn of a pause through the service: its word is queued with the pause and
// leaves while the pause holds everything else back; the resume is told the same way.
TEST_F(CollaborationOutboxTest, APauseAndItsResumeAreToldToTheOtherMembers) {
  // The operations are picked by kind from a copy of the store, so each call shows the state at
  // that moment. An operation that was settled is deleted and no longer counts.
  const auto of_kind = [&](const char* kind) {
    std::vector<json::Value> out;
    const json::Value stored = StoredOperations();
    for (const auto& [id, op] : stored.items()) {
      if (op["kind"] == kind) out.push_back(op);
    }
    return out;
  };
  auto paused = Call1("PauseCollaborationCaseBinding", {{"remoteCaseId", kRemoteCase}, {"workspaceRoot", root_}});
  ASSERT_TRUE(paused.ok()) << ErrorOf(paused);
  EXPECT_FALSE(paused->contains("collaborationWarning")) << paused->dump();
  ASSERT_EQ(of_kind("case_sync_pause").size(), 1u);
  const json::Value word = of_kind("case_sync_pause")[0];
  EXPECT_EQ(word["caseId"], kRemoteCase);
  EXPECT_EQ(word["expectedAccessRevision"], 4);
  // Pausing a paused case tells nobody anything new.
  ASSERT_TRUE(Call1("PauseCollaborationCaseBinding", {{"remoteCaseId", kRemoteCase}, {"workspaceRoot", root_}}).ok());
  EXPECT_EQ(of_kind("case_sync_pause").size(), 1u);
  QueueTaskSave("暂停期间整理的证据");
  auto of_case = Call1("ListCollaborationCaseControlOperations", {{"caseId", kRemoteCase}});
  ASSERT_TRUE(of_case.ok()) << ErrorOf(of_case);
  // The two are the word of the pause and the share of the task saved after it. Only the share is
  // held back by the pause, so the snapshot counts one paused operation.
  EXPECT_EQ(of_case->size(), 2u) << of_case->dump();
  auto snapshot = Page("GetCollaborationSyncSnapshot", json::Value::array());
  ASSERT_TRUE(snapshot.ok()) << ErrorOf(snapshot);
  EXPECT_EQ((*snapshot)["pausedOperationCount"], 1) << "the word of the pause waits for no resume";
  // The word of the pause may begin although the case is paused; any other kind would be settled
  // or refused at this point. If it were held back as well, the members would learn of the pause
  // only once it was over.
  auto sent = Begin(word);
  ASSERT_TRUE(sent.ok()) << ErrorOf(sent);
  EXPECT_EQ((*sent)["state"], "in_flight");
  ASSERT_TRUE(Resolve(word, "succeeded").ok());
  EXPECT_TRUE(of_kind("case_sync_pause").empty());
  EXPECT_EQ(of_kind("task_save").size(), 1u) << "the task still waits for the resume";
  ASSERT_TRUE(Bind(root_).ok());
  // The resume is queued by the Bind that ends the pause. The second Bind finds the case active
  // and queues nothing, so the count stays at one.
  ASSERT_EQ(of_kind("case_sync_resume").size(), 1u);
  EXPECT_EQ(of_kind("case_sync_resume")[0]["expectedAccessRevision"], 4);
  // Binding a case that was not paused is no resume.
  ASSERT_TRUE(Bind(root_).ok());
  EXPECT_EQ(of_kind("case_sync_resume").size(), 1u);
}

}  // namespace
}  // namespace vusk::desktop
