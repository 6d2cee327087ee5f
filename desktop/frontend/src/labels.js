// Every text the page shows, in one table, so wording is reviewed (and later translated) in one
// place. `{0}`, `{1}` … stand for the values passed to `t`.
const texts = {
  appName: "VUSKHalvane",
  version: "版本 {0}",
  versionUnknown: "版本未知",
  signOut: "退出登录",
  signInTitle: "登录",
  signInHint: "请使用事务所分配的账号登录。",
  account: "账号",
  password: "密码",
  signIn: "登录",
  signingIn: "正在登录…",
  restoring: "正在恢复登录…",
  restoreTimedOut: "恢复登录没有在规定时间内完成，请重新登录",
  signInFailed: "登录失败：{0}",
  signInNoToken: "身份服务没有返回登录凭据",
  signInUnreachable: "无法连接身份服务",
  fieldsRequired: "请填写账号和密码",
  authAddressInvalid: "身份服务地址无效",
  authNeedsHttps: "身份服务地址必须使用 HTTPS",
  failed: "操作失败：{0}",
  dismiss: "关闭",
  settingsMissing: "设置界面尚未装入",
  tabsEmpty: "没有打开的会话，请从左侧选择或新建一个。",
  tabClose: "关闭会话",
  tabPreparing: "准备中",
  untitled: "新的会话",
  sidebarTitle: "案件与会话",
  treeEmpty: "还没有案件或会话。",
  treeLoading: "正在读取…",
  newTopic: "新建会话",
  activity_thinking: "思考中",
  activity_streaming: "回答中",
  activity_waiting_confirmation: "等待确认",
  activity_background_job: "后台任务",
  activity_paused: "已暂停",
  activity_error: "出错",
  rename: "重命名",
  renameSave: "保存",
  cancel: "取消",
  trash: "删除",
  trashConfirm: "确认删除",
  historyLoading: "正在读取对话…",
  historyFailed: "读取对话失败：{0}",
  you: "我",
  assistant: "助手",
  thinking: "思考过程",
  composerPlaceholder: "输入消息，Enter 发送，Shift+Enter 换行",
  send: "发送",
  mode: "模式",
  modeNormal: "逐项确认",
  modePlan: "先出计划",
  modeYolo: "自动执行",
  modePlanYolo: "计划后自动执行",
  model: "模型",
  newTab: "新建会话",
  stop: "停止",
  working: "正在处理…",
  turnFailed: "本轮出错：{0}",
  deliverables: "本轮生成的文件：{0}",
  retrying: "正在重试（{0}/{1}）",
  compacting: "正在压缩上下文…",
  compacted: "上下文已压缩",
  toolRunning: "运行中",
  toolDone: "完成",
  toolFailed: "失败：{0}",
  approvalTitle: "需要你的确认：{0}",
  allow: "允许",
  allowSession: "本会话内允许",
  allowAlways: "始终允许（写入案件设置）",
  deny: "拒绝",
  approved: "已允许",
  denied: "已拒绝",
  questionTitle: "助手的问题",
  answer: "提交回答",
  answered: "已回答",
  newCase: "新建案件",
  registerCase: "登记已有案件文件夹",
  casePage: "案件详情",
  caseName: "案件名称",
  caseNameRequired: "请填写案件名称",
  caseFolder: "文件夹",
  confirm: "确定",
  pickAgain: "重新选择文件夹",
  grantInvalid: "文件夹授权无效，请重新选择",
  replyUnknown: "程序的回答无法识别",
  conflictText: "这个文件夹的案件身份与已登记的案件「{0}」相同。",
  conflictOldThere: "已登记的文件夹仍然存在。",
  conflictOldGone: "已登记的文件夹已不存在。",
  conflictMoved: "这是移动后的同一案件",
  conflictCopy: "这是复制出的新案件",
  openMain: "打开主对话",
  tasks: "任务",
  noTasks: "还没有任务。",
  taskTitle: "新任务标题",
  taskStatus: "任务状态",
  addTask: "添加任务",
  status_pending: "待办",
  status_in_progress: "进行中",
  status_pending_review: "待审核",
  status_changes_requested: "需修改",
  status_ready_handoff: "可交付",
  status_completed: "已完成",
  activity: "案件动态",
  materials: "材料",
  parties: "当事人",
  analyses: "分析",
  none: "暂无",
  reviewNeeded: "需人工复核",
  "analysis_evidence-catalog": "证据目录",
  analysis_timeline: "时间线",
  "analysis_legal-elements": "法律要件",
  sourceUnavailable: "部分来源无法读取：{0}（{1}）",
  timelineTruncated: "只显示最近的 {0} 条",
  timeUnknown: "时间不明",
  statusChange: "{0} → {1}",
  statusNow: "当前状态：{0}",
  statusBefore: "原状态：{0}",
  source_case_domain: "案件材料记录",
  source_case_tasks: "案件事项",
  source_legal_schedule: "律师日程",
  source_redaction_audits: "脱敏记录",
  source_local_activity: "本机活动记录",
  source_collaboration_governance: "协作记录",
  source_material_failure_queue: "材料处理失败记录",
  sourceOther: "其他记录",
  reason_hash_chain_invalid: "记录链校验失败",
  reason_json_invalid: "内容已损坏",
  reason_unsafe_medium: "不是可安全读取的普通文件",
  reason_safety_limit: "超过安全上限",
  reason_unreadable: "无法读取",
  reason_invalid_structure: "内容不符合格式",
  reason_unsupported_version: "版本不受支持",
  governance_invitation_created: "协作邀请已发出",
  governance_invitation_accepted: "协作邀请已接受",
  governance_invitation_rejected: "协作邀请已拒绝",
  governance_invitation_expired: "协作邀请已过期",
  governance_invitation_revoked: "协作邀请已撤回",
  governance_member_added: "协作成员已加入",
  governance_member_role_changed: "协作成员角色已变更",
  governance_member_removed: "协作成员已移除",
  governance_member_left: "协作成员已退出",
  governance_owner_transfer_requested: "已请求移交案件负责人",
  governance_owner_transfer_accepted: "案件负责人移交已接受",
  governance_owner_transfer_rejected: "案件负责人移交已拒绝",
  governance_owner_transfer_expired: "案件负责人移交已过期",
  governance_owner_transfer_revoked: "案件负责人移交已撤回",
  governance_collaboration_access_ended: "协作权限已结束",
  governance_handoff_requested: "已请求交接",
  governance_handoff_accepted: "交接已接受",
  governance_handoff_rejected: "交接已拒绝",
  governanceOther: "协作记录",
  priority_high: "高",
  priority_urgent: "紧急",
  materialImport: "导入材料",
  materialCancel: "停止导入",
  materialReveal: "在文件管理器中显示",
  materialProcessing: "正在处理第 {0}/{1} 份：{2}",
  materialSummary: "完成 {0} 份，未完成 {1} 份",
  materialNonePicked: "没有选择文件",
  materialFailed: "处理失败",
  documentType_contract: "合同",
  documentType_pleading: "诉讼文书",
  documentType_judgment: "裁判文书",
  documentType_evidence: "证据材料",
  documentType_statute: "法律法规",
  documentType_other: "其他材料",
  globalFolder: "全局工作区",
  globalTopic: "全局会话",
  tabOfCase: "{0} · {1}",
  registryUnavailable: "案件登记文件 {0} 无法读取（{1}），程序没有改动它。案件列表暂时无法显示；已打开的会话照常使用，新建的全局会话在本次运行中保留，登记文件恢复可读后自动登记。请把该文件交技术支持修复，或移走后重新登记案件。",
  registryPendingTopic: "会话已保留，但案件登记文件已损坏，暂时无法登记；本次运行中可照常使用，登记文件恢复可读后会自动登记。",
  registryUnavailableShort: "案件登记文件无法读取（{0}）",
  serviceSaid: "{0}（身份服务答复：{1}）",
  loginRefused: "身份服务拒绝了登录",
  loginWrongPassword: "账号或密码错误",
  loginTooMany: "尝试次数过多，请稍后再试",
  loginServiceDown: "身份服务暂时不可用，请稍后再试",
  lastTab: "这是最后一个会话，不能关闭",
  globalUnavailable: "全局会话当前不可用，请重新登录后再试",
  workspaceBusy: "这个工作区还有正在运行的会话，请先停止后再移除",
  secureSessionInvalid: "保存的登录信息无法读取，请重新登录",
  stopped: "已停止",
  notSignedIn: "尚未登录",
  topicMissing: "缺少会话标识",
  readOnlySession: "这个会话只能查看，不能修改",
  workspaceStarting: "工作区仍在启动，请稍候",
  workspaceFailed: "工作区启动失败：{0}",
  authorityStale: "会话已在其他地方更新，请刷新后重试",
  caseClaimRequired: "请通过选择文件夹来新建或登记案件",
  pathInvalid: "路径无效",
  busyTurn: "请先完成或停止当前回答、答复待确认的问题并停止后台任务，再更改设置",
  sessionOutside: "会话文件不在已知的会话目录中",
  methodMissing: "这个版本的程序还不支持这项操作",
  outsideWindow: "页面不在程序窗口中运行",
  programFailed: "程序未能完成操作：{0}",
  cause_damaged: "文件内容已损坏",
  cause_unsafe: "不是可安全读取的普通文件或文件夹",
  cause_limit: "超过安全上限",
  cause_timeout: "等待超时",
  cause_denied: "没有访问权限",
  cause_missing: "文件或文件夹不存在",
  cause_disk: "磁盘空间不足",
  cause_canceled: "已取消",
  cause_network: "网络连接失败",
  cause_internal: "程序内部错误",
};

export function t(key, ...values) {
  const text = texts[key] ?? key;
  return text.replace(/\{(\d+)\}/g, (_, i) => String(values[Number(i)] ?? ""));
}

// The label of `prefix_value` when the table has one, else `fallback`.
export function labelOf(prefix, value, fallback = String(value ?? "")) {
  const key = `${prefix}_${value}`;
  return key in texts ? texts[key] : fallback;
}

// Texts the program gives in English, as the rules it follows word them; the page shows them in
// Chinese. Exact texts first, then texts that begin with a fixed part.
const programTexts = {
  "cannot close the last tab": "lastTab",
  "global conversation is unavailable for the current account": "globalUnavailable",
  "workspace has running sessions; stop them before removing": "workspaceBusy",
  "invalid secure authentication session": "secureSessionInvalid",
  "context canceled": "stopped",
  "not signed in": "notSignedIn",
  "topicID is required": "topicMissing",
  "channel session is read-only": "readOnlySession",
  "workspace is still starting": "workspaceStarting",
  "AUTHORITY_STALE": "authorityStale",
  "native_case_claim_required": "caseClaimRequired",
  "invalid path": "pathInvalid",
  "bridge: the page runs outside the program's window": "outsideWindow",
};
const programPrefixes = [
  ["desktop case registry unavailable: ", (code) => t("registryUnavailableShort", labelOf("reason", code, t("reason_json_invalid")))],
  ["workspace failed to start: ", (cause) => t("workspaceFailed", readableCause(cause))],
  ["finish or cancel the current turn", () => t("busyTurn")],
  ["session path outside known session dirs", () => t("sessionOutside")],
  ["bridge: unknown method ", () => t("methodMissing")],
];

const hanzi = /[\u3400-\u9fff\uf900-\ufaff]/;

// What an English cause (a file or system error) means for the lawyer, in a few words.
function readableCause(text) {
  // Paths and file names ("desktop-topic-titles.json") say nothing about the cause.
  const s = String(text).toLowerCase().replace(/\S*[/\\.]\S*/g, " ");
  const has = (...words) => words.some((w) => s.includes(w));
  if (has("json", "malformed", "decode", "parse", "unexpected end", "invalid character", "trailing")) return t("cause_damaged");
  if (has("symlink", "regular file", "unsafe", "not a directory")) return t("cause_unsafe");
  if (has("limit", "exceed", "larger than", "too large", "too many")) return t("cause_limit");
  if (has("timed out", "timeout", "deadline")) return t("cause_timeout");
  if (has("permission denied", "not permitted")) return t("cause_denied");
  if (has("no such file", "not found", "does not exist")) return t("cause_missing");
  if (has("no space")) return t("cause_disk");
  if (has("canceled", "cancelled")) return t("cause_canceled");
  if (has("connect", "network", "http", "tls", "dns")) return t("cause_network");
  return t("cause_internal");
}

// A program error as the lawyer reads it: never an English text, a code in front of the message
// or a bare system error. Chinese texts stay as they are.
export function programMessage(raw) {
  const text = String(raw ?? "").trim();
  if (text in programTexts) return t(programTexts[text]);
  for (const [prefix, shown] of programPrefixes) {
    if (text.startsWith(prefix)) return shown(text.slice(prefix.length));
  }
  // "case_folder_grant_used: 目录授权已经使用，请重新选择": the code is for the page, not the lawyer.
  const coded = /^[A-Za-z][A-Za-z0-9_]*: ([\s\S]+)$/.exec(text);
  if (coded && hanzi.test(coded[1])) return programMessage(coded[1]);
  // "打开案件事项领域数据: malformed domain …": the Chinese step, then what its English cause means.
  const cut = text.indexOf(": ");
  if (cut > 0 && hanzi.test(text.slice(0, cut)) && !hanzi.test(text.slice(cut + 2))) {
    return `${text.slice(0, cut)}：${readableCause(text.slice(cut + 2))}`;
  }
  if (hanzi.test(text)) return text;
  return t("programFailed", readableCause(text));
}
