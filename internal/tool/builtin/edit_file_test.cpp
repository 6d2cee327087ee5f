/*
 * Runs write_file, edit_file and multi_edit against real files under a temporary root and compares
 * result texts, error texts and the bytes left on disk. The fixture supplies the file helpers and
 * charset conversions; Ok, Fail and PreviewError unpack a result after checking which way it went.
 * Calls given an empty context run without a read tracker, while those given Tracked() are held to
 * the read-first rule, so changing an existing file there takes an Observe first.
 */
#include "internal/tool/builtin/edit_file.h"

#include "internal/base/format.h"

#include "internal/tool/builtin/edit_file_shared.h"
#include "internal/tool/builtin/edit_file_test_fixture.h"
#include "internal/tool/builtin/write_file.h"

namespace vusk::builtin {
namespace {

// The tools are built from Roots() and root_, which come from the base fixture and are ready in
// time because a base class is constructed before the members. All three work in the same
// directory.
class EditFileTest : public FileToolFixture {
 protected:
  tool::ToolPtr write_ = MakeWriteFile(Roots(), root_);
  tool::ToolPtr edit_ = MakeEditFile(Roots(), root_);
  tool::ToolPtr multi_ = MakeMultiEdit(Roots(), root_);

  // The message after << is evaluated only when the check fails, so r.Err is not dereferenced for
  // a successful result.
  static std::string Ok(const tool::CallResult& r) {
    EXPECT_TRUE(r.ok()) << r.Err->Text();
    return r.Text;
  }
  // EXPECT_FALSE records a failure but does not stop, so the return still has to handle a result
  // that succeeded and has no error to read.
  static std::string Fail(const tool::CallResult& r) {
    EXPECT_FALSE(r.ok()) << r.Text;
    return r.ok() ? "" : r.Err->Text();
  }
  static std::string PreviewError(const tool::ToolPtr& t, const json::Value& args) {
    auto* p = dynamic_cast<const tool::Previewer*>(t.get());
    auto change = p->Preview(args.dump());
    EXPECT_FALSE(change.ok());
    return change.ok() ? "" : change.error().Text();
  }
};

TEST_F(EditFileTest, MatchLineEndings) {
  struct Case {
    std::string content, old_text, new_text, want_old, want_new;
  };
  // In the first case "a\nb" is absent but its CRLF form "a\r\nb" is present, so both strings are
  // converted. In the others the pair must come back as sent.
  const Case cases[] = {
      {"a\r\nb\r\n", "a\nb", "x\ny", "a\r\nb", "x\r\ny"},
      {"a\r\nb\r\n", "a\r\nb", "x\ny", "a\r\nb", "x\ny"},     // found as sent
      {"a\nb\n", "a\nb", "x\r\ny", "a\nb", "x\r\ny"},         // no CRLF in the file
      {"a\r\nb\r\n", "q\nb", "x\ny", "q\nb", "x\ny"},         // not there in either form
      {"a\r\nb\r\n", "a\r\n\nb", "x", "a\r\n\nb", "x"},      // CRLF form "a\r\n\r\nb" absent
  };
  for (const Case& c : cases) {
    auto [o, n] = matchLineEndings(c.content, c.old_text, c.new_text);
    EXPECT_EQ(o, c.want_old) << c.content;
    EXPECT_EQ(n, c.want_new) << c.content;
  }
}

TEST_F(EditFileTest, WriteFileCreatesAndKeepsEncodings) {
  // The count is in UTF-8 bytes: two characters of 3 bytes and a line feed make 7. The parent
  // directories do not exist yet, so the write must create them.
  EXPECT_EQ(Ok(write_->Execute({}, Args({{"path", "new/dir/f.txt"}, {"content", "合同\n"}}))),
            "wrote 7 bytes to " + P("new/dir/f.txt"));
  EXPECT_EQ(Read("new/dir/f.txt"), "合同\n");
  EXPECT_EQ(ModeOf(P("new/dir/f.txt")), 0644u);
  EXPECT_EQ(ModeOf(P("new/dir")), 0755u & ~umask(umask(0)));

  struct Case {
    std::string charset;
    std::string mark;
    std::string damage;  // bytes after the text that keep it from decoding exactly
  };
  // The lone surrogate is given with an explicit length because its first byte is zero and would
  // end a C string; read little-endian, 00 D8 is D800, a high surrogate with no partner.
  const Case cases[] = {
      {"GB18030", "", ""},
      {"UTF-16LE", "\xFF\xFE", ""},
      {"UTF-16BE", "\xFE\xFF", ""},
      {"GB18030", "", "\x80"},
      {"UTF-16LE", "\xFF\xFE", std::string("\x00\xD8", 2)},  // a lone surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.charset + (c.damage.empty() ? "" : " damaged"));
    Write("enc.txt", c.mark + ToCharset("旧的内容\n", c.charset) + c.damage);
    const std::string content = "新的内容：第三条\n";
    // The reported size is that of the UTF-8 argument, not of the bytes on disk: 8 characters of 3
    // bytes plus a line feed are 25, while UTF-16 stores 18 bytes after the mark.
    EXPECT_EQ(Ok(write_->Execute({}, Args({{"path", "enc.txt"}, {"content", content}}))),
              "wrote " + std::to_string(content.size()) + " bytes to " + P("enc.txt"));
    const std::string bytes = Read("enc.txt");
    // Stops the test on a mismatch, so the next substr cannot start past the end of a file shorter
    // than the mark.
    ASSERT_EQ(bytes.substr(0, c.mark.size()), c.mark);
    EXPECT_EQ(FromCharset(bytes.substr(c.mark.size()), c.charset), content);
  }
}

TEST_F(EditFileTest, WriteFileOfTheSameContentTouchesNothing) {
  Write("same.txt", "\xFF\xFE" + ToCharset("不变\n", "UTF-16LE"));
  // 0600 differs from the 0644 a new file gets, so a lost mode would show in the last check.
  chmod(P("same.txt").c_str(), 0600);
  struct stat before {};
  stat(P("same.txt").c_str(), &before);
  // No Observe comes before this tracked call, so it also shows that identical content is accepted
  // without a prior read.
  EXPECT_EQ(Ok(write_->Execute(Tracked(), Args({{"path", "same.txt"}, {"content", "不变\n"}}))),
            P("same.txt") + " already contains the exact content; no changes made");
  struct stat after {};
  stat(P("same.txt").c_str(), &after);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // Replacing the file by renaming another over it would give a new inode, and rewriting it in
  // place would move the mtime; neither may happen.
  EXPECT_EQ(after.st_ino, before.st_ino);

  // A replaced file keeps its permission bits.
  Observe("same.txt");
  Ok(write_->Execute(Tracked(), Args({{"path", "same.txt"}, {"content", "变了\n"}})));
  EXPECT_EQ(ModeOf(P("same.txt")), 0600u);
}

TEST_F(EditFileTest, EditKeepsEncodingAndCRLF) {
  const std::string before = "第一条 甲方\r\n第二条 乙方\r\n第三条 争议\r\n";
  const std::string want = "第一条 甲方\r\n第二条 丙方\r\n补充条款\r\n第三条 争议\r\n";
  // old_string is sent with a plain line feed although the file has CRLF, so it matches only after
  // conversion; both line breaks in new_string must then come out as CRLF too.
  const json::Value args = {{"path", "c.txt"}, {"old_string", "第二条 乙方\n"},
                            {"new_string", "第二条 丙方\n补充条款\n"}};
  struct Case {
    std::string charset;
    std::string mark;
  };
  // The last case has no mark, so UTF-16 has to be recognised from the content alone.
  const Case cases[] = {{"UTF-8", ""},
                        {"UTF-8", "\xEF\xBB\xBF"},
                        {"GB18030", ""},
                        {"UTF-16LE", "\xFF\xFE"},
                        {"UTF-16BE", "\xFE\xFF"},
                        {"UTF-16LE", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.charset + (c.mark.empty() ? "" : " with mark"));
    Write("c.txt", c.mark + ToCharset(before, c.charset));
    // The preview is the change the run makes, CRLF adaptation included.
    auto* previewer = dynamic_cast<const tool::Previewer*>(edit_.get());
    auto change = previewer->Preview(args.dump());
    ASSERT_TRUE(change.ok()) << change.error().Text();
    // `before` carries no mark, so this also checks that a byte order mark is left out of the
    // previewed text.
    EXPECT_EQ(change->OldText, before);
    EXPECT_EQ(change->NewText, want);
    EXPECT_EQ(change->Kind, "modify");
    // One line is replaced by two: the changed clause and the added one.
    EXPECT_EQ(change->Added, 2);
    EXPECT_EQ(change->Removed, 1);

    EXPECT_EQ(Ok(edit_->Execute({}, args.dump())), "edited " + P("c.txt"));
    const std::string bytes = Read("c.txt");
    ASSERT_EQ(bytes.substr(0, c.mark.size()), c.mark);
    EXPECT_EQ(FromCharset(bytes.substr(c.mark.size()), c.charset), want);
  }
}

TEST_F(EditFileTest, EditOfAnUndecodableFileKeepsEveryOtherByte) {
  // Latin-1 and a damaged GB18030 sequence: neither UTF-8 nor strict GB18030.
  const std::string bytes = "caf\xE9 \x81 clause one\nclause two \xFF\xFE\n";
  Write("legacy.txt", bytes);
  // The text is handled as raw bytes, so only the three bytes of "one" change and the E9, 81, FF
  // and FE bytes around them stay.
  Ok(edit_->Execute({}, Args({{"path", "legacy.txt"}, {"old_string", "one"}, {"new_string", "1"}})));
  EXPECT_EQ(Read("legacy.txt"), "caf\xE9 \x81 clause 1\nclause two \xFF\xFE\n");

  // UTF-16 with an unpaired surrogate would not survive decoding: it is not re-encoded.
  const std::string broken = "\xFF\xFE" + ToCharset("ab", "UTF-16LE") + std::string("\x00\xD8", 2) +
                             ToCharset("cd\n", "UTF-16LE");
  Write("broken16.txt", broken);
  // As raw bytes, "cd" in UTF-16LE is 63 00 64 00, so the two letters are not adjacent and the
  // search finds nothing.
  EXPECT_EQ(Fail(edit_->Execute({}, Args({{"path", "broken16.txt"}, {"old_string", "cd"},
                                         {"new_string", "x"}}))),
            "old_string not found in " + P("broken16.txt"));
  EXPECT_EQ(Read("broken16.txt"), broken);
}

TEST_F(EditFileTest, EditMatching) {
  Write("m.txt", "aaa twice twice\n");
  EXPECT_EQ(Fail(edit_->Execute({}, Args({{"path", "m.txt"}, {"old_string", "twice"}, {"new_string", "x"}}))),
            "old_string is not unique in " + P("m.txt") + "; add more surrounding context");
  EXPECT_EQ(Fail(edit_->Execute({}, Args({{"path", "m.txt"}, {"old_string", "thrice"}, {"new_string", "x"}}))),
            "old_string not found in " + P("m.txt"));
  // Preview and run must refuse with the same text, since both call the same planner.
  EXPECT_EQ(PreviewError(edit_, {{"path", "m.txt"}, {"old_string", "twice"}, {"new_string", "x"}}),
            "old_string is not unique in " + P("m.txt") + "; add more surrounding context");
  // Occurrences do not overlap: "aa" occurs once in "aaa".
  Ok(edit_->Execute({}, Args({{"path", "m.txt"}, {"old_string", "aa"}, {"new_string", "b"}})));
  EXPECT_EQ(Read("m.txt"), "ba twice twice\n");
}

TEST_F(EditFileTest, MultiEdit) {
  Write("p.txt", "A one one\n");
  // The second step can match only because the first turned A into B. Replacements add up as 1 + 1
  // + 2 = 4, the 2 coming from replace_all over both places that hold "one".
  EXPECT_EQ(Ok(multi_->Execute({}, Args({{"path", "p.txt"},
                                         {"edits", {{{"old_string", "A"}, {"new_string", "B"}},
                                                    {{"old_string", "B"}, {"new_string", "C"}},
                                                    {{"old_string", "one"}, {"new_string", "1"},
                                                     {"replace_all", true}}}}}))),
            "multi_edit " + P("p.txt") + ": 3 edits applied (4 total replacements)");
  EXPECT_EQ(Read("p.txt"), "C 1 1\n");

  struct Case {
    std::string name;
    json::Value edits;
    std::string want;
  };
  // The file holds "C 1 1" for each case. Where steps come before the failing one they do match,
  // as in C to D to E, so the unchanged file shows that partial work stays in memory.
  const Case cases[] = {
      {"second step not found",
       {{{"old_string", "C"}, {"new_string", "D"}}, {{"old_string", "zzz"}, {"new_string", "y"}}},
       "edit 2: old_string not found"},
      {"not unique", {{{"old_string", "1"}, {"new_string", "2"}}},
       "edit 1: old_string is not unique; add more surrounding context or set replace_all"},
      {"replace_all finds nothing", {{{"old_string", "q"}, {"new_string", "2"}, {"replace_all", true}}},
       "edit 1: old_string not found"},
      {"third step empty",
       {{{"old_string", "C"}, {"new_string", "D"}}, {{"old_string", "D"}, {"new_string", "E"}},
        {{"old_string", ""}, {"new_string", "y"}}},
       "edit 3: old_string is required"},
      {"no steps", json::Value::array(), "edits must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value args = {{"path", "p.txt"}, {"edits", c.edits}};
    EXPECT_EQ(Fail(multi_->Execute({}, args.dump())), c.want);
    EXPECT_EQ(PreviewError(multi_, args), c.want);
    EXPECT_EQ(Read("p.txt"), "C 1 1\n");
  }
}

TEST_F(EditFileTest, ArgumentAndPathFailures) {
  struct Case {
    std::string name;
    tool::ToolPtr tool;
    std::string args;
    std::string want;
  };
  const std::string outside = tmp_.path().parent_path().string() + "/elsewhere.txt";
  const std::string refused = "path " + Quote(outside) +
                              " is outside the writable roots (writes are confined to " + root_ +
                              "); write inside the workspace or a configured allow_write root, "
                              "or widen [sandbox] workspace_root / allow_write in vusk.toml";
  // An empty `want` means that only the "invalid args: " prefix is checked, leaving the wording of
  // the parse error open. The outside edit names a file that does not exist yet expects the roots
  // refusal, which shows confinement coming before the read.
  const Case cases[] = {
      {"write bad json", write_, "{", ""},
      {"write path", write_, R"({"content":"x"})", "path is required"},
      {"write content type", write_, R"({"path":"a","content":1})",
       "invalid args: field \"content\" must be a string"},
      {"write outside", write_, Args({{"path", outside}, {"content", "x"}}), refused},
      {"edit path", edit_, R"({"old_string":"x"})", "path is required"},
      {"edit old", edit_, R"({"path":"a","new_string":"x"})", "old_string is required"},
      {"edit missing file", edit_, R"({"path":"none","old_string":"x"})",
       "read " + P("none") + ": open " + P("none") + ": no such file or directory"},
      {"edit outside", edit_, Args({{"path", outside}, {"old_string", "x"}}), refused},
      {"multi path", multi_, R"({"edits":[{"old_string":"x"}]})", "path is required"},
      {"multi edits type", multi_, R"({"path":"a","edits":{}})",
       "invalid args: field \"edits\" must be a list"},
      {"multi replace_all type", multi_, R"({"path":"a","edits":[{"old_string":"x","replace_all":1}]})",
       "invalid args: field \"replace_all\" must be a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = Fail(c.tool->Execute({}, c.args));
    if (c.want.empty()) {
      EXPECT_EQ(got.rfind("invalid args: ", 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // Catches a refusal that is reported only after the file was made.
  EXPECT_FALSE(std::filesystem::exists(outside));
}

TEST_F(EditFileTest, GuardRefusesWritesNotPrecededByARead) {
  Write("g.txt", "alpha beta\n");
  const json::Value first = {{"path", "g.txt"}, {"old_string", "alpha"}, {"new_string", "gamma"}};
  // The edit itself would match, so the refusal comes from the guard at the write step, as the
  // "write " prefix shows.
  EXPECT_EQ(Fail(edit_->Execute(Tracked(), first.dump())),
            "write " + P("g.txt") + ": FS_NOT_OBSERVED: " + P("g.txt") +
                " exists but has not been read in this session; read_file it before changing it");
  EXPECT_EQ(Read("g.txt"), "alpha beta\n");

  Observe("g.txt");
  Ok(edit_->Execute(Tracked(), first.dump()));
  // The written version counts as read.
  Ok(edit_->Execute(Tracked(), Args({{"path", "g.txt"}, {"old_string", "beta"}, {"new_string", "delta"}})));
  EXPECT_EQ(Read("g.txt"), "gamma delta\n");

  // Changes the file without telling the tracker. "gamma" is still there, so planning succeeds and
  // the version check alone must stop the call.
  Write("g.txt", "gamma delta changed elsewhere\n");
  tool::CallResult conflict =
      multi_->Execute(Tracked(), Args({{"path", "g.txt"},
                                       {"edits", {{{"old_string", "gamma"}, {"new_string", "x"}}}}}));
  EXPECT_EQ(Fail(conflict), "write " + P("g.txt") + ": FS_VERSION_CONFLICT: " + P("g.txt") +
                                " changed since it was read; read_file it again and reapply the edit");
  // The code must remain reachable through the "write" wrapping that Execute adds.
  EXPECT_TRUE(conflict.Err->Has(filecas::kVersionConflictCode));
  EXPECT_EQ(Read("g.txt"), "gamma delta changed elsewhere\n");
}

TEST_F(EditFileTest, WriteFilePreview) {
  auto* previewer = dynamic_cast<const tool::Previewer*>(write_.get());
  auto created = previewer->Preview(Args({{"path", "fresh.txt"}, {"content", "a\nb\nc\n"}}));
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created->Path, P("fresh.txt"));
  EXPECT_EQ(created->Kind, "create");
  EXPECT_EQ(created->OldText, "");
  EXPECT_EQ(created->Added, 3);
  EXPECT_EQ(created->Removed, 0);

  Write("gb.txt", ToCharset("旧\n", "GB18030"));
  auto modified = previewer->Preview(Args({{"path", "gb.txt"}, {"content", "新\n"}}));
  ASSERT_TRUE(modified.ok());
  EXPECT_EQ(modified->Kind, "modify");
  // The old side is compared as decoded text although the file holds GB18030 bytes.
  EXPECT_EQ(modified->OldText, "旧\n");

  auto same = previewer->Preview(Args({{"path", "gb.txt"}, {"content", "旧\n"}}));
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->Kind, "modify");
  // Equal content is still reported with kind "modify", just with an empty diff.
  EXPECT_EQ(same->Diff, "");
  EXPECT_EQ(same->Added + same->Removed, 0);

  // Binary content gives a change without a preview; the file is never touched.
  Write("nul.dat", std::string("a\0b", 3));
  EXPECT_FALSE(tool::PreviewChange(write_, Args({{"path", "nul.dat"}, {"content", "x"}})));
  EXPECT_EQ(Read("nul.dat"), std::string("a\0b", 3));
  // Paths outside the roots still have a preview.
  const std::string outside = tmp_.path().parent_path().string() + "/preview-outside.txt";
  EXPECT_TRUE(tool::PreviewChange(write_, Args({{"path", outside}, {"content", "x"}})));
}

}  // namespace
}  // namespace vusk::builtin
