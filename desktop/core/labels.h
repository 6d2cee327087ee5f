// The texts the program itself shows the lawyer outside the page: its menus, the buttons and
// titles of its own dialogs. Chinese only, one constant per text; the page's texts are the
// page's own table (frontend/src/labels.js). Texts that a feature's rules give belong to that
// feature's header (the case folder dialogs' titles, for one).
//
//   g_menu_append(file, std::string(labels::kMenuSettings).c_str(), "app.file0");
#pragma once

#include <string_view>

namespace vusk::desktop::labels {

// The menu bar: the application menu (its title is the product's name), then 文件, 编辑, 窗口.
inline constexpr std::string_view kMenuApp = "VUSKHalvane";
inline constexpr std::string_view kMenuHideApp = "隐藏 VUSKHalvane";
inline constexpr std::string_view kMenuFile = "文件";
inline constexpr std::string_view kMenuSettings = "设置";
inline constexpr std::string_view kMenuDeveloperTools = "开发者工具";
inline constexpr std::string_view kMenuQuit = "退出 VUSKHalvane";
inline constexpr std::string_view kMenuEdit = "编辑";
inline constexpr std::string_view kMenuUndo = "撤销";
inline constexpr std::string_view kMenuRedo = "重做";
inline constexpr std::string_view kMenuCut = "剪切";
inline constexpr std::string_view kMenuCopy = "复制";
inline constexpr std::string_view kMenuPaste = "粘贴";
inline constexpr std::string_view kMenuSelectAll = "全选";
inline constexpr std::string_view kMenuWindow = "窗口";
inline constexpr std::string_view kMenuMinimise = "最小化";

// The first close of a run that leaves the program running where no tray shows it.
inline constexpr std::string_view kCloseToBackgroundTitle = "关闭窗口";
inline constexpr std::string_view kCloseToBackground =
    "VUSKHalvane 会在后台继续运行（定时任务照常进行），可从应用菜单再次打开。"
    "要退出程序，请用菜单 文件 › 退出 VUSKHalvane，或按 Ctrl+Q。";
inline constexpr std::string_view kCloseKeepRunning = "在后台运行";
inline constexpr std::string_view kCloseQuitNow = "退出程序";

// The window's page after its web process kept ending.
inline constexpr std::string_view kPageEndedHtmlHead =
    "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>VUSKHalvane</title></head>"
    "<body style=\"font-family: 'Noto Sans CJK SC', sans-serif; margin: 3em; line-height: 1.6\">";
inline constexpr std::string_view kPageEnded =
    "程序窗口的页面多次意外停止（可能是内存不足）。正在进行的会话仍在运行，已保存的内容不受影响。";
inline constexpr std::string_view kPageReload = "重新载入页面";

// Dialog buttons and titles.
inline constexpr std::string_view kDialogOK = "确定";
inline constexpr std::string_view kDialogCancel = "取消";
inline constexpr std::string_view kDialogChoose = "选择";
inline constexpr std::string_view kDialogSave = "保存";
inline constexpr std::string_view kChooseWorkingFolder = "选择工作文件夹";

}  // namespace vusk::desktop::labels
