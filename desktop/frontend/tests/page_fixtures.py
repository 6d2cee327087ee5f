"""The replies of a signed-in program with two tabs, a tree and a history, shared by the page's
checks and its benchmark."""
import json

TABS = [
    {"id": "t1", "scope": "project", "workspaceRoot": "/cases/合同纠纷", "workspaceName": "合同纠纷",
     "topicId": "p1", "topicTitle": "起诉状草稿", "label": "", "ready": True, "running": False,
     "gitBranch": "main"},
    {"id": "t2", "scope": "global", "workspaceRoot": "/home/g", "workspaceName": "Global", "topicId": "g1",
     "topicTitle": "", "label": "法规检索", "ready": False, "running": False},
]
TREE = [
    {"key": "global_folder", "kind": "global_folder", "label": "全局工作区", "children": [
        {"key": "global_topic_g1", "kind": "global_topic", "label": "法规检索", "topicId": "g1"}]},
    {"key": "project_/cases/合同纠纷", "kind": "project", "label": "合同纠纷（张三诉李四）", "root": "/cases/合同纠纷",
     "children": [
         {"key": "topic_p1", "kind": "topic", "label": "起诉状草稿", "topicId": "p1", "root": "/cases/合同纠纷",
          "open": True},
         {"key": "topic_p2", "kind": "topic", "label": "", "topicId": "p2", "root": "/cases/合同纠纷", "children": [
             {"key": "s1", "kind": "session", "label": "证据清单（第二稿）", "topicId": "p2", "root": "/cases/合同纠纷",
              "sessionPath": "/cases/合同纠纷/.vusk/sessions/s1.jsonl", "running": True,
              "status": "waiting_confirmation"}]}]},
]
HISTORY = [
    {"role": "user", "content": "请根据合同第十二条起草违约责任部分。"},
    {"role": "assistant", "content": "好的，先读取合同。",
     "toolCalls": [{"id": "c1", "name": "read_file", "arguments": "", "path": "合同.docx"}]},
    {"role": "tool", "content": "…", "toolCallId": "c1", "toolName": "read_file"},
    {"role": "assistant", "content": "## 违约责任\n\n1. 乙方逾期付款的，**每日**按未付金额的万分之五支付违约金。"},
]
SIGNED_IN = {"RestoreGatewayToken": "tok-stored", "SyncGatewayToken": None, "Version": "1.4.0",
             "ListTabs": TABS, "ListProjectTree": TREE, "HistoryForTab": HISTORY, "SetActiveTab": None,
             "ApproveTab": None, "AnswerQuestionForTab": None, "SubmitToTab": None,
             "DiscardPreparedForTab": None, "KeepFollowUpsForTab": None, "FollowUpsForTab": [],
             "OpenProjectTab": TABS[0], "OpenTopicSession": TABS[0], "OpenGlobalTab": TABS[1], "EnsureBlankTab": TABS[1],
             "CreateTopic": {"id": "p3", "title": "新的会话", "createdAt": 1}, "RenameTopic": None,
             "TrashTopic": None, "ReplayPendingPrompts": None, "SetModeForTab": None, "SetModelForTab": None,
             "ModelsForTab": [{"ref": "deep/chat", "provider": "deep", "model": "chat", "current": False,
                               "label": "DeepSeek / chat"},
                              {"ref": "deep/reasoner", "provider": "deep", "model": "reasoner", "current": True,
                               "label": "DeepSeek / reasoner"}],
             "Commands": [{"name": "compact", "description": "压缩上下文", "kind": "builtin"},
                          {"name": "cost", "description": "费用", "kind": "builtin"},
                          {"name": "起诉状", "description": "起草起诉状", "kind": "custom"}]}

# A one-pixel PNG, and a paste of a file of it (or of a name and type given) into the composer.
PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=="
PASTE = """(async (name, type) => {
  const bytes = Uint8Array.from(atob(%s), c => c.charCodeAt(0));
  const dt = new DataTransfer();
  if (name) dt.items.add(new File([bytes], name, {type}));
  const i = document.querySelector('.composer textarea'); i.focus();
  i.dispatchEvent(new ClipboardEvent('paste', {clipboardData: dt, bubbles: true, cancelable: true}));
  return true; })""" % json.dumps(PNG)
