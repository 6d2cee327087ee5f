// The message catalogue: every interface text of the terminal program (screens, slash commands,
// set-up wizard, self-upgrade, usage text) and the explanations of provider errors, in one record
// with three filled-in sets (English, simplified Chinese, traditional Chinese).
//
// Fields ending in "Fmt" (and the few choice/label/failure texts noted below) are Go-style format
// texts using %s %d %v %q; every set keeps the same placeholders in the same order, so a caller
// may format any set with the same arguments (see Format in format.h).
#pragma once

#include <string>

namespace vusk::i18n {

struct Messages {
  // Start screen of the terminal program: subtitle, welcome, configuration status, first steps,
  // help footer, chat tip.
  std::string Subtitle;
  std::string WelcomeTitleFmt;
  std::string NoConfigYet;
  std::string StartingChatFmt;
  std::string SetKeyHint;
  std::string ConfigLabel;
  std::string ModelsLabel;
  std::string ConfigNotFound;
  std::string ConfigErrorFmt;
  std::string NoKey;
  std::string Ready;
  std::string GetStarted;
  std::string StepScaffold;
  std::string StepSetKey;
  std::string InitHint;
  std::string StepSetKeyHint;
  std::string StepChatDesc;
  std::string StepRunDesc;
  std::string HelpFooter;
  std::string ChatTip;

  // Cancelled turn, session resume and rename.
  std::string TurnCancelled;
  std::string Cancelled;  // in place of the engine's "context canceled"
  std::string NoSessionToResume;
  std::string TaskTooLongFmt;
  std::string ResumeRequiresTTY;
  std::string PickSessionLabel;
  std::string ResumeListHeader;
  std::string ResumeBusy;
  std::string ResumeBadIndexFmt;
  std::string ResumeAlreadyActive;
  std::string ResumeSessionInUse;  // another window or process holds the session
  std::string AnswerCut;  // after an answer that was cut off before it finished
  std::string ResumedTitle;
  std::string RenameUsage;
  std::string RenameNoSession;
  std::string RenameDoneFmt;
  std::string ResumePickTitle;
  std::string ResumePickHint;

  // Chat screen status line: thinking, tool work, retries, stopping, idle, approval modes, cache
  // hits, plan and tool approval hints.
  std::string ChatThinking;
  std::string ChatThoughtForFmt;
  std::string ChatStatusThinkingFmt;
  std::string ChatToolWorkingFmt;
  std::string ChatStatusRetryingFmt;
  std::string ChatStatusCancellingFmt;
  std::string ChatStatusIdle;
  std::string ChatStatusYoloIdle;
  std::string ChatModeReadOnly;        // the status tag while the mode "deny" holds
  std::string ChatStatusReadOnlyIdle;
  std::string ChatStatusCycleHint;
  std::string ChatStatusCacheNowFmt;
  std::string ChatStatusCacheAvgFmt;
  std::string ChatStatusPlanApproval;
  std::string PlanApprovalPrompt;
  std::string ChatStatusToolApproval;

  // Tool approval prompt and its choices; saved permission rules.
  std::string ToolApprovalPromptFmt;
  std::string ToolApprovalChoices;  // format text (session rule, saved rule)
  std::string BashPrefixChoices;    // format text (saved rule, saved rule)
  std::string ToolApprovalSourceFmt;
  std::string ToolApprovalBuiltIn;
  std::string ToolApprovalChoiceHidden;
  std::string ToolApprovalImageUse;
  std::string PermissionSavedFmt;
  std::string PermissionAlreadyAllowedFmt;
  std::string PermissionSaveFailedFmt;

  // Diff folding.
  std::string DiffFoldedFmt;
  std::string DiffFoldEnabledFmt;
  std::string DiffFoldDisabled;

  // Question chooser.
  std::string AskTypeSomething;
  std::string AskTypingHint;
  std::string AskChatInstead;
  std::string ChatStatusQuestion;
  std::string StatusResumePicker;
  std::string AskSubmitTitle;
  std::string AskUnanswered;
  std::string AskSubmitHint;

  // Output styles, themes and interface language.
  std::string OutputStyleNone;
  std::string OutputStyleHeader;
  std::string OutputStyleHint;
  std::string ThemeHeader;
  std::string ThemeHint;
  std::string ThemeChangedFmt;
  std::string ThemeUnknownFmt;
  std::string LanguageHeader;
  std::string LanguageHint;
  std::string LanguageChangedFmt;

  // Compaction, results of slash commands, completion hints, shell commands.
  std::string CompactionWorking;
  std::string CompactionTitle;
  std::string CompactionUnit;
  std::string CompactionAuto;
  std::string CompactionManual;
  std::string SlashCompactDone;
  std::string SlashCompactFailed;
  std::string SlashNewDone;
  std::string SlashNewFailed;
  std::string SlashClearPrompt;
  std::string SlashClearDone;
  std::string SlashClearFailed;
  std::string SlashTodoCleared;
  std::string SlashUnavailable;
  std::string SlashUnknown;
  std::string SlashHelp;
  std::string SlashPromptEmpty;
  std::string SlashMCPNone;
  std::string CtrlCQuitHint;
  std::string CompHintSlash;
  std::string CompHintFile;
  std::string ShellExecEmpty;
  std::string ShellExecFailedFmt;
  std::string ShellExecTimeoutFmt;
  std::string ShellModeHint;

  // Descriptions of slash commands.
  std::string CmdNew;
  std::string CmdClear;
  std::string CmdCompact;
  std::string CmdRewind;
  std::string CmdTree;
  std::string CmdBranch;
  std::string CmdSwitchBranch;
  std::string CmdResume;
  std::string CmdRename;
  std::string CmdModel;
  std::string CmdMemory;
  std::string CmdMigrate;
  // Notice after an older configuration was migrated: what moved where, and what was done to
  // the old files.
  std::string MigrationNoticeFmt;
  std::string MigrationServersFmt;
  std::string MigrationKeySaved;
  std::string MigrationOldFiles;
  std::string MigrationNoteFmt;
  std::string CmdGoal;
  std::string CmdRemember;
  std::string CmdForget;
  std::string CmdMcp;
  std::string CmdHooks;
  std::string CmdPasteImage;
  std::string CmdOutputStyle;
  std::string CmdTheme;
  std::string CmdLanguage;
  std::string CmdSkill;
  std::string CmdVerbose;
  std::string CmdReloadCmd;
  std::string CmdDiffFold;
  std::string CmdSandbox;
  std::string CmdEffort;
  std::string CmdAutoPlan;
  std::string CmdReasonLang;
  std::string CmdHelp;
  std::string CmdTodo;
  std::string CmdQuit;

  // Descriptions of slash-command arguments (skills, tool servers, hooks, model, effort levels,
  // theme, language).
  std::string ArgSkillList;
  std::string ArgSkillShow;
  std::string ArgSkillNew;
  std::string ArgSkillPaths;
  std::string ArgMcpAdd;
  std::string ArgMcpRemove;
  std::string ArgMcpList;
  std::string ArgMcpConnected;
  std::string ArgHooksList;
  std::string ArgHooksTrust;
  std::string ArgModelCurrent;
  std::string ArgEffortAuto;
  std::string ArgEffortLow;
  std::string ArgEffortMedium;
  std::string ArgEffortHigh;
  std::string ArgEffortXHigh;
  std::string ArgEffortMax;
  std::string ArgThemeCurrent;
  std::string ArgLanguageAuto;
  std::string ArgLanguageEn;
  std::string ArgLanguageZh;

  // List views of models, memory, skills, hooks and tool servers.
  std::string ListModelsHeaderFmt;
  std::string ListModelsHint;
  std::string ListMemoryHeader;
  std::string ListMemorySaved;
  std::string ListMemoryArchived;
  std::string ListMemoryNone;
  std::string ListSkillsHeaderFmt;
  std::string ListSkillsNone;
  std::string ListHooksHeaderFmt;
  std::string ListHooksNone;
  std::string ListMcpHeader;
  std::string ListMcpNone;

  // Memory view, forgetting and quick remembering.
  std::string MemoryNone;
  std::string MemoryLoaded;
  std::string MemorySavedHeader;
  std::string MemoryStoredUnderFmt;
  std::string MemoryEditHint;
  std::string ForgetUsage;
  std::string ForgetDoneFmt;
  std::string QuickRememberEmpty;
  std::string QuickRememberDoneFmt;

  // Goal.
  std::string GoalEmpty;
  std::string GoalCurrentFmt;
  std::string GoalSetFmt;
  std::string GoalCleared;

  // Model switching.
  std::string ModelSwitchUnavailable;
  std::string ModelSwitchBusy;
  std::string ModelAlreadyOnFmt;
  std::string ModelSwitchingFmt;
  std::string ModelSwitchedFmt;
  std::string ModelListHeader;

  // Rewind.
  std::string RewindNone;
  std::string RewindCodeConversation;
  std::string RewindConversationOnly;
  std::string RewindCodeOnly;
  std::string RewindFork;
  std::string RewindSummarizeFrom;
  std::string RewindSummarizeUpto;
  std::string RewindPickTitle;
  std::string RewindPickHint;
  std::string RewindRestoreTitleFmt;
  std::string RewindApplyHint;
  std::string RewindEmpty;

  // Skill picker.
  std::string SkillPickerTitle;
  std::string SkillPickerAvailableFmt;
  std::string SkillPickerMatchingFmt;
  std::string SkillPickerHint;
  std::string SkillPickerDetailHint;
  std::string SkillPickerSearchEmpty;
  std::string SkillPickerSearchPrompt;
  std::string SkillPickerSearchPlaceholder;
  std::string SkillPickerSourceTitle;
  std::string SkillPickerSourceActiveFmt;
  std::string SkillPickerSourceHint;
  std::string SkillPickerDiagHidden;
  std::string SkillPickerDiagShown;
  std::string SkillPickerBuiltinSource;
  std::string SkillPickerRescanned;
  std::string SkillPickerNoDescription;
  std::string SkillPickerScopeProject;
  std::string SkillPickerScopeCustom;
  std::string SkillPickerScopeGlobal;
  std::string SkillPickerScopeBuiltin;
  std::string SkillPickerSubagent;
  std::string SkillPickerAvailableLabel;
  std::string SkillPickerDisabledLabel;
  std::string SkillPickerNoChanges;
  std::string SkillPickerSourceSkillsHint;
  std::string SkillPickerSourceSkillsEmpty;
  std::string SkillPickerActionToggle;
  std::string SkillPickerActionDelete;
  std::string SkillPickerDeleteTitleFmt;
  std::string SkillPickerDeleteConfirm;
  std::string SkillPickerDeleteCancel;
  std::string SkillPickerDeleteHint;
  std::string SkillPickerDeletedFmt;
  std::string SkillPickerMoreAboveFmt;
  std::string SkillPickerMoreBelowFmt;
  std::string SkillPickerTokenFmt;
  std::string SkillPickerDetailMetaFmt;
  std::string SkillPickerSkillsUnit;
  std::string SkillPickerLinesUnit;
  std::string SkillPickerStatusLabel;
  std::string SkillPickerStatusOK;
  std::string SkillPickerStatusMissing;
  std::string SkillPickerStatusNotDir;
  std::string SkillPickerStatusUnreadable;

  // Set-up wizard: providers, keys, custom OpenAI-compatible and Anthropic-compatible models,
  // model-list fetching.
  std::string SelectProvidersLabel;
  std::string EnterAPIKeysHeader;
  std::string MissingKeyIntro;
  std::string WroteFileFmt;
  std::string NothingWrittenFmt;
  std::string SetupComplete;
  std::string SetupCancelled;
  std::string TryHintFmt;
  std::string NextHint;
  std::string ConfirmReconfigureFmt;
  std::string KeepingExisting;
  std::string NotOverwritingFmt;
  std::string FetchingModelsFmt;
  std::string FetchModelsSuccessFmt;
  std::string FetchModelsFailedFmt;
  std::string FetchModelsUsingPresetsFmt;
  std::string FamilyKeyPromptFmt;
  std::string SelectModelsLabel;  // format text (provider)
  std::string NoModelsAvailableFmt;
  std::string CustomFetchEmpty;
  std::string AnthropicFetchEmpty;
  std::string SkipStaleCustomEntryFmt;
  std::string APIKeyAlreadySetFmt;
  std::string APIKeyResetPromptFmt;
  std::string CustomProviderLabel;
  std::string CustomProviderDesc;
  std::string CustomAddMethodLabel;
  std::string CustomMethodManual;
  std::string CustomMethodURL;
  std::string CustomPromptModel;
  std::string CustomPromptBaseURL;
  std::string CustomPromptKeyEnv;
  std::string CustomPromptAPIKey;
  std::string CustomAddedFmt;
  std::string AnthropicProviderLabel;
  std::string AnthropicProviderDesc;
  std::string AnthropicAddMethodLabel;
  std::string AnthropicMethodManual;
  std::string AnthropicMethodURL;
  std::string AnthropicPromptModel;
  std::string AnthropicPromptBaseURL;
  std::string AnthropicPromptKeyEnv;
  std::string AnthropicPromptAPIKey;
  std::string AnthropicAddedFmt;
  std::string AnthropicFetchingModelsFmt;
  std::string AnthropicFetchModelsSuccessFmt;
  std::string AnthropicFetchModelsFailedFmt;
  std::string AnthropicSelectModelsLabel;  // format text (provider)

  // Command-line errors and set-up write errors.
  std::string UnknownCommandFmt;
  std::string UsageRunHint;
  std::string ErrorPrefix;
  std::string MissingKeyHintFmt;  // appended to a missing-key error: the credentials file
  std::string ReconfigureOnUnknownModel;
  std::string WriteConfigErr;
  std::string WriteEnvErr;

  // Provider error explanations.
  std::string ProviderErrBadRequest;
  std::string ProviderErrAuth;
  std::string ProviderErrAuthRejected;
  std::string ProviderErrInsufficientBalance;
  std::string ProviderErrUnprocessable;
  std::string ProviderErrRateLimited;
  std::string ProviderErrServer;
  std::string ProviderErrServerBusy;

  // Selection list hints.
  std::string SelectOneHint;
  std::string SelectManyHint;
  std::string SelectMoreAboveFmt;
  std::string SelectMoreBelowFmt;
  std::string SelectSearchHint;

  // Provider switching.
  std::string CmdProvider;
  std::string ProviderListHeader;
  std::string ProviderAlreadyOnFmt;
  std::string ProviderUnknownFmt;
  std::string ProviderPickLabel;  // format text (provider)
  std::string ProviderNoModelsFmt;

  // Self-upgrade.
  std::string UpgradeChecking;
  std::string UpgradeDevBuild;
  std::string UpgradeFetchFailed;  // format text (error)
  std::string UpgradeInvalidVersion;
  std::string UpgradeAlreadyLatest;
  std::string UpgradeForcing;
  std::string UpgradeAvailableFmt;
  std::string UpgradeNoAssetFmt;
  std::string UpgradeDownloadingFmt;
  std::string UpgradeDownloadFailed;  // format text (error)
  std::string UpgradeVerifying;
  std::string UpgradeChecksumFailed;  // format text (error)
  std::string UpgradeChecksumMismatchFmt;
  std::string UpgradeChecksumNotFoundFmt;
  std::string UpgradeExtractFailed;  // format text (error)
  std::string UpgradeApplying;
  std::string UpgradeApplyFailed;  // format text (error)
  std::string UpgradeSuccessFmt;

  // The one notice per session of an untrusted workspace whose files hold settings that wait
  // for trust (the held-back keys, comma-separated).
  std::string ProjectSettingsUntrustedFmt;

  // Why an approval prompt asks for a read outside the workspace (the path, where it leads when
  // that differs, the path again in the allow rule).
  std::string OutsideReadFmt;
  std::string OutsideReadLeadsFmt;

  // Setup: a name the credentials file cannot hold a key under.
  std::string InvalidKeyEnvNameFmt;
  // Usage text of the terminal program.
  // The engine's notices of a withdrawn prompt and of a shortened tool output, as shown.
  std::string EngineApprovalWithdrawnFmt;
  std::string EngineQuestionWithdrawnFmt;
  std::string EngineOutputTruncatedFmt;
  std::string EngineOutputSavedFmt;
  std::string EngineBlockedPrefix;
  std::string EngineBlockedByPolicy;
  std::string EngineBlockedByLoopGuard;
  // A tool's failure the engine words in English, on a screen in another language: said by its
  // cause, as the desktop page says it (an English screen shows the engine's own words).
  std::string EngineFailedFmt;
  std::string EngineCauseDamaged;
  std::string EngineCauseUnsafe;
  std::string EngineCauseLimit;
  std::string EngineCauseTimeout;
  std::string EngineCauseDenied;
  std::string EngineCauseMissing;
  std::string EngineCauseDisk;
  std::string EngineCauseNetwork;
  std::string EngineCauseInternal;
  // A one-shot run's call refused for want of an approver: how to let such calls run.
  std::string RunApprovalHint;
  // Texts of the transcript: tool summaries, folded output, pastes, sessions, usage.
  std::string LineCountOne;
  std::string LineCountFmt;
  std::string ShellMoreClickFmt;
  std::string ShellMoreKeyFmt;
  std::string ShellMoreFmt;
  std::string PastedTextLabelFmt;
  std::string TurnsSummaryFmt;
  std::string VerboseOn;
  std::string VerboseOff;
  std::string UsageLineFmt;
  std::string UsageCacheFmt;
  std::string UsageReasoningFmt;
  std::string UsagePrefixChanged;
  std::string SessionNoUserMessage;
  std::string SessionActiveMark;
  std::string RewindOneFile;
  std::string RewindFilesFmt;
  std::string AskSubmitTab;  // the question chooser's last tab
  std::string UsageBody;

  // The provider error explanation of this set for an HTTP status, or "" when the status has
  // none (the caller then keeps the error as it came). Never ProviderErrAuthRejected: only the
  // caller knows whether a key was sent.
  std::string ProviderStatusMessage(int status) const;
};

// One field of the record by name, for code that walks every text (checks, tooling).
struct MessageField {
  const char* name;
  std::string Messages::*member;
};
inline constexpr int kMessageFieldCount = 388;
// All fields in declaration order.
const MessageField* MessageFields();

}  // namespace vusk::i18n
