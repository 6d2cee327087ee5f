// The GTK dialogs answered as a person would click, through the hook that sees each dialog once
// it is shown. Runs on a virtual display.
#include "desktop/window/gtk_dialogs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/temp_dir.h"

namespace vusk::desktop {
namespace {

// The fixture drives real GTK dialogs through GtkDialogs and checks the answers its calls return.
// Those calls wait until the dialog is answered, so a test cannot click after making one: it
// installs a hook first, and the hook responds from inside the call. The hook is static, shared by
// every GtkDialogs object, and stays in place until another replaces it or TearDown clears it.
class GtkDialogsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
  // Hooks capture locals of the test body by reference, so one left installed would refer to dead
  // variables when a later test opens a dialog.
  void TearDown() override { GtkDialogs::SetShownHook(nullptr); }

  // Declared before dialogs_, which is built from its value: members are initialised in
  // declaration order.
  GtkWindow* parent_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkDialogs dialogs_{parent_};
  testing::TempDir dir_;
};

TEST_F(GtkDialogsTest, MessageAnswersTheChosenButton) {
  std::string title;
  GtkDialogs::SetShownHook([&](GtkDialog* d) {
    // Copied while the dialog is alive: GTK returns a pointer to a string the window owns.
    title = gtk_window_get_title(GTK_WINDOW(d));
    // A button's response id is its position in the list, counted from 0. Response 1 therefore
    // picks "稍后", which also differs from the default button at 0.
    gtk_dialog_response(d, 1);
  });
  auto answer = dialogs_.Message({.kind = DialogKind::kQuestion,
                                  .title = "需要授权访问文件",
                                  .message = "说明",
                                  .buttons = {"打开系统设置授权", "稍后"},
                                  .defaultButton = "打开系统设置授权",
                                  .cancelButton = "稍后"});
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, "稍后");
  EXPECT_EQ(title, "需要授权访问文件");

  // Dismissed without a button: the cancel button's answer.
  GtkDialogs::SetShownHook([](GtkDialog* d) { gtk_dialog_response(d, GTK_RESPONSE_DELETE_EVENT); });
  // GTK's predefined response ids are negative, so a dismissal cannot be mistaken for the button
  // at position 0 or 1.
  EXPECT_EQ(*dialogs_.Message({.title = "t", .buttons = {"好", "取消"}, .cancelButton = "取消"}), "取消");
}

TEST_F(GtkDialogsTest, AnswersACallerOnAnotherThread) {
  GtkDialogs::SetShownHook([](GtkDialog* d) { gtk_dialog_response(d, 0); });
  std::optional<Result<std::string>> answer;
  // Message waits here for the window's thread to run the dialog, so the test thread has to keep
  // turning the main context. Joining before the answer came would leave the two threads waiting
  // for each other.
  std::jthread caller([&] { answer = dialogs_.Message({.title = "t", .buttons = {"确定"}}); });
  while (!answer) g_main_context_iteration(nullptr, FALSE);
  caller.join();
  ASSERT_TRUE(answer->ok());
  EXPECT_EQ(**answer, "确定");
}

TEST_F(GtkDialogsTest, ChoosersAnswerThePathOrNothing) {
  const std::string folder = dir_.path().string();
  std::filesystem::create_directories(dir_.path() / "案件");
  GtkDialogs::SetShownHook([&](GtkDialog* d) {
    gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(d), (folder + "/案件").c_str());
    gtk_dialog_response(d, GTK_RESPONSE_ACCEPT);
  });
  EXPECT_EQ(*dialogs_.ChooseFolder({.title = "选择案件文件夹", .defaultDirectory = folder}), folder + "/案件");

  // The hook only accepts, so the expected path has to come from the options alone: the default
  // folder joined with the default file name. The file does not exist, and the chooser still
  // answers its path.
  GtkDialogs::SetShownHook([](GtkDialog* d) { gtk_dialog_response(d, GTK_RESPONSE_ACCEPT); });
  EXPECT_EQ(*dialogs_.ChooseSaveFile({.title = "保存", .defaultDirectory = folder, .defaultFilename = "意见书.docx"}),
            folder + "/意见书.docx");

  GtkDialogs::SetShownHook([](GtkDialog* d) { gtk_dialog_response(d, GTK_RESPONSE_CANCEL); });
  // Cancelling is a successful result holding an empty string, not an error.
  EXPECT_EQ(*dialogs_.ChooseSaveFile({.title = "保存", .defaultFilename = "x.docx"}), "");
}

// On a screen smaller than a chooser's own size (1024×700, a 1280×800 one with a panel) each
// dialog opens inside the screen's work area, its buttons in reach.
TEST_F(GtkDialogsTest, EveryDialogOpensInsideTheScreensWorkArea) {
  GdkRectangle area{};
  // A display may name no primary monitor; the first one then supplies the work area.
  gdk_monitor_get_workarea(gdk_display_get_primary_monitor(gdk_display_get_default())
                               ?: gdk_display_get_monitor(gdk_display_get_default(), 0),
                           &area);
  // Misfits are collected instead of stopping at the first, so one run reports every dialog that
  // does not fit.
  std::vector<std::string> outside;
  GtkDialogs::SetShownHook([&](GtkDialog* d) {
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(GTK_WINDOW(d), &x, &y);
    gtk_window_get_size(GTK_WINDOW(d), &w, &h);
    // Touching an edge still counts as inside. In a work area 1280 wide and 770 high at 0,30, a
    // 900x700 dialog at 100,150 ends at 850, past the bottom at 800, and is recorded as
    // 900x700+100+150.
    if (x < area.x || y < area.y || x + w > area.x + area.width || y + h > area.y + area.height) {
      outside.push_back(std::string(gtk_window_get_title(GTK_WINDOW(d))) + " " + std::to_string(w) + "x" +
                        std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y));
    }
    gtk_dialog_response(d, GTK_RESPONSE_CANCEL);
  });
  const std::string folder = dir_.path().string();
  (void)dialogs_.ChooseFolder({.title = "选择案件保存位置", .defaultDirectory = folder});
  (void)dialogs_.ChooseSaveFile({.title = "导出专业法律文书", .defaultDirectory = folder, .defaultFilename = "起诉状.docx"});
  (void)dialogs_.ChooseOpenFiles({.title = "导入案件材料", .defaultDirectory = folder});
  (void)dialogs_.Message({.title = "关闭窗口", .message = "说明", .buttons = {"在后台运行", "退出程序"}});
  EXPECT_TRUE(outside.empty()) << ::testing::PrintToString(outside) << " work area " << area.width << "x"
                               << area.height << "+" << area.x << "+" << area.y;
}

// The program quits while a dialog is open (a signal during the close notice): its loop ends as
// dismissed, and no dialog opens after.
TEST_F(GtkDialogsTest, AQuitEndsTheOpenDialogAndOpensNoOther) {
  GtkDialogs quitting{parent_};
  int shown = 0;
  GtkDialogs::SetShownHook([&](GtkDialog*) {
    ++shown;
    // The hook sends no response of its own, so EndAll alone has to end the loop; if it did not,
    // Message would never return.
    quitting.EndAll();
  });
  const MessageDialogOptions notice{.title = "关闭窗口", .buttons = {"在后台运行", "退出程序"}, .cancelButton = "在后台运行"};
  EXPECT_EQ(*quitting.Message(notice), "在后台运行");
  EXPECT_EQ(*quitting.Message(notice), "在后台运行");
  EXPECT_EQ(*quitting.ChooseSaveFile({.title = "保存", .defaultFilename = "x.docx"}), "");
  // Three calls were made but the hook ran once, so the later two answered without showing a
  // dialog.
  EXPECT_EQ(shown, 1);
}

// GTK lists the process's working folder among a chooser's places; the program's working folder
// is its own (the global workspace), which is no place to offer the lawyer.
TEST_F(GtkDialogsTest, NoChooserListsTheProgramsWorkingFolderAmongItsPlaces) {
  // The working folder belongs to the whole process, so it is remembered here and put back below
  // for the tests that follow.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::create_directories(dir_.path() / "global-workspace");
  std::filesystem::current_path(dir_.path() / "global-workspace");
  std::vector<std::string> places;
  GtkDialogs::SetShownHook([&](GtkDialog* d) {
    // The caller owns both the list and its strings: each path is copied, then freed, and the list
    // itself goes last.
    GSList* folders = gtk_file_chooser_list_shortcut_folders(GTK_FILE_CHOOSER(d));
    for (GSList* f = folders; f != nullptr; f = f->next) {
      places.emplace_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(folders);
    gtk_dialog_response(d, GTK_RESPONSE_CANCEL);
  });
  EXPECT_EQ(*dialogs_.ChooseSaveFile({.title = "保存", .defaultFilename = "x.docx"}), "");
  EXPECT_TRUE(dialogs_.ChooseOpenFiles({.title = "打开"})->empty());
  std::filesystem::current_path(before);
  for (const std::string& place : places) EXPECT_EQ(place.find("global-workspace"), std::string::npos) << place;
}

TEST_F(GtkDialogsTest, TheOpenChooserAnswersEveryPickedFileWithItsFilters) {
  const std::string folder = dir_.path().string();
  // One file for each pattern of the first filter, so both can be picked only if the two patterns
  // are applied. Each temporary stream closes at the end of its statement, before the chooser
  // reads the folder.
  for (const char* name : {"合同.txt", "扫描.pdf"}) std::ofstream(folder + "/" + name) << "x";
  std::vector<std::string> filters;
  GtkDialogs::SetShownHook([&](GtkDialog* d) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
    GSList* list = gtk_file_chooser_list_filters(chooser);
    for (GSList* f = list; f != nullptr; f = f->next) filters.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
    // Only the list is freed; the filters in it still belong to the chooser.
    g_slist_free(list);
    // The chooser loads its folder in the background: select again until both files are
    // selected (at most 5 s), then accept.
    struct picking {
      GtkDialog* dialog;
      std::chrono::steady_clock::time_point deadline;
    };
    // On the heap because the hook returns before the timer first fires, and the callback, being a
    // plain C function pointer, can capture nothing.
    auto* p = new picking{d, std::chrono::steady_clock::now() + std::chrono::seconds(5)};
    g_timeout_add(20, [](gpointer data) -> gboolean {
      auto* p = static_cast<picking*>(data);
      GtkFileChooser* c = GTK_FILE_CHOOSER(p->dialog);
      gtk_file_chooser_select_all(c);  // the folder holds just the two files
      GSList* chosen = gtk_file_chooser_get_filenames(c);
      const guint n = g_slist_length(chosen);
      g_slist_free_full(chosen, g_free);
      // With one file selected before the deadline the timer runs again in 20 ms. Past the
      // deadline it accepts whatever is selected, so a failure shows in the comparison below and
      // not as a hang.
      if (n < 2 && std::chrono::steady_clock::now() < p->deadline) return G_SOURCE_CONTINUE;
      gtk_dialog_response(p->dialog, GTK_RESPONSE_ACCEPT);
      // Freed after its last use, and the source is removed on return, so no later tick can reach
      // it.
      delete p;
      return G_SOURCE_REMOVE;
    }, p);
  });
  auto picked = dialogs_.ChooseOpenFiles(
      {.title = "选择案件材料", .defaultDirectory = folder, .filters = {{"案件材料", "*.pdf;*.txt"}, {"全部文件", "*"}}});
  ASSERT_TRUE(picked.ok());
  // The chooser promises no order. Sorted by UTF-8 bytes, 合 (E5…) comes before 扫 (E6…), as in the
  // expected list.
  std::sort(picked->begin(), picked->end());
  EXPECT_EQ(*picked, (std::vector<std::string>{folder + "/合同.txt", folder + "/扫描.pdf"}));
  EXPECT_EQ(filters, (std::vector<std::string>{"案件材料", "全部文件"}));

  GtkDialogs::SetShownHook([](GtkDialog* d) { gtk_dialog_response(d, GTK_RESPONSE_CANCEL); });
  EXPECT_TRUE(dialogs_.ChooseOpenFiles({.title = "选择案件材料"})->empty());

  // A chooser for one file lets only one be selected.
  bool multiple = true;
  GtkDialogs::SetShownHook([&](GtkDialog* d) {
    multiple = gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(d));
    gtk_dialog_response(d, GTK_RESPONSE_CANCEL);
  });
  EXPECT_TRUE(dialogs_.ChooseOpenFiles({.title = "导入文书模板", .single = true})->empty());
  // The flag started as true, so this also fails if the hook never ran.
  EXPECT_FALSE(multiple);
}

}  // namespace
}  // namespace vusk::desktop
