/*
 * Lets the model put multiple-choice questions to the user through a tool call. Execute decodes
 * the JSON arguments, passes the questions to the asker found in the call's context and turns the
 * answers into text for the model. The IDs made while decoding are the keys by which FormatAnswers
 * later pairs answers with questions. Malformed input and a failing asker are reported as errors,
 * while a missing asker or a dismissed question gives an ordinary result that tells the model how
 * to go on.
 */
#include "internal/agent/ask_tool.h"

#include <fmt/format.h>

#include <map>

#include "internal/agent/agent.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace vusk::agent {
namespace {

// Tells the model to go on with an assumption, whereas the dismissal text below tells it to stop.
// Mixing them up would make it act against the user's wish.
constexpr std::string_view kNoAskerText =
    "No interactive user answered. This is a model-assumption fallback, not a user answer. "
    "Proceed with your best judgment, state the assumption you made, and prefer the safest "
    "reversible option when choices differ in risk.";
constexpr std::string_view kDismissedText =
    "The user dismissed the question without choosing — read this as \"don't decide for me, "
    "let's just talk.\" Do not pick an option, run a tool, or take any further action toward "
    "this; stop and wait for the user's next message.";

// Reads an optional member of the expected JSON type; null reads as absent.
template <typename T>
Status ReadMember(const json::Value& obj, const char* key, T& out) {
  auto it = obj.find(key);
  // An absent member leaves out untouched, so the caller's initial value serves as the default.
  if (it == obj.end() || it->is_null()) return Ok();
  // A type mismatch is thrown by the conversion; it is turned into a status here so that bad
  // arguments from the model end as an error result.
  try {
    out = it->get<T>();
  } catch (const std::exception&) {
    return Error::New(std::string("field \"") + key + "\" has the wrong type");
  }
  return Ok();
}

// Stops at the first fault and names it by its 1-based position, so the model can correct the
// call. Missing, null or empty "questions" give an empty list, which Execute then refuses.
Result<std::vector<event::AskQuestion>> DecodeQuestions(std::string_view args) {
  // A repeated key in the model's arguments is tolerated and doesn't fail the parse.
  auto parsed = json::Parse(args, json::ReadOptions{.allow_duplicate_keys = true});
  if (!parsed.ok()) return Error::Wrap("invalid args", std::move(parsed).error());
  if (!parsed->is_object()) return Error::New("invalid args: arguments must be an object");
  auto it = parsed->find("questions");
  std::vector<event::AskQuestion> out;
  if (it == parsed->end() || it->is_null()) return out;
  if (!it->is_array()) return Error::New("invalid args: field \"questions\" must be a list");
  int i = 0;
  for (const auto& q : *it) {
    ++i;
    if (!q.is_object()) return Error::New("invalid args: each question must be an object");
    std::string header, prompt;
    bool multi = false;
    // Starts as an empty array, so missing options are reported as too few options and not as a
    // wrong type.
    json::Value options = json::Value::array();
    Status st = ReadMember(q, "header", header);
    // Each read runs only if the ones before succeeded, so st keeps the first error.
    if (st.ok()) st = ReadMember(q, "question", prompt);
    if (st.ok()) st = ReadMember(q, "multiSelect", multi);
    if (st.ok()) st = ReadMember(q, "options", options);
    if (!st.ok()) return Error::Wrap("invalid args", std::move(st).error());
    // ReadMember accepts any JSON type for a json::Value, so the check for a list has to follow
    // here.
    if (!options.is_array()) return Error::New("invalid args: field \"options\" must be a list");
    event::AskQuestion aq;
    // The ID comes from the position: the first question is "q1", the second "q2". It is unique
    // within one call, which the lookup by ID in FormatAnswers relies on.
    aq.ID = "q" + std::to_string(i);
    aq.Header = std::string(TrimSpace(header));
    aq.Prompt = std::string(TrimSpace(prompt));
    aq.Multi = multi;
    if (aq.Prompt.empty() || options.size() < 2) {
      return Error::New(fmt::format("question {}: a question and at least two options are required", i));
    }
    int k = 0;
    for (const auto& opt : options) {
      ++k;
      if (!opt.is_object()) return Error::New("invalid args: each option must be an object");
      std::string label, description;
      Status os = ReadMember(opt, "label", label);
      if (os.ok()) os = ReadMember(opt, "description", description);
      if (!os.ok()) return Error::Wrap("invalid args", std::move(os).error());
      // Labels are compared after trimming, so "Yes" and " Yes " are duplicates. Case still
      // counts: "yes" and "Yes" are two options.
      std::string trimmed(TrimSpace(label));
      if (trimmed.empty()) return Error::New(fmt::format("question {} option {}: label is required", i, k));
      // Answers come back as lists of strings without an option number, so equal labels could not
      // be told apart. Here j counts from 0 and k from 1, hence the j + 1 in the message.
      for (size_t j = 0; j < aq.Options.size(); ++j) {
        if (aq.Options[j].Label == trimmed) {
          return Error::New(fmt::format("question {} option {}: duplicate label {} also used by option {}", i,
                                        k, Quote(trimmed), j + 1));
        }
      }
      aq.Options.push_back({trimmed, std::string(TrimSpace(description))});
    }
    out.push_back(std::move(aq));
  }
  return out;
}

}  // namespace

std::string AskTool::Description() const {
  return "Ask the user one or more multiple-choice questions when you hit a decision that is "
         "genuinely theirs to make — one you can't resolve from the request, the code, or sensible "
         "defaults. The frontend shows the options for the user to pick; their choices are returned "
         "to you. Prefer this over asking in prose for any real fork (which approach, which library, "
         "scope). Don't use it for decisions with an obvious default — pick the sensible option and "
         "proceed. Tool-approval modes such as YOLO do not answer these questions for the user. Each "
         "question has a short `header` (a tab label), the `question` text, 2-4 `options` (each a "
         "`label` and optional `description`; put any recommended option first), and `multiSelect` "
         "when more than one may apply.";
}

std::string AskTool::Schema() const {
  // Built from the inside out: option goes into question, and question into the full schema.
  json::Value option = {
      {"type", "object"},
      {"properties",
       {{"label", {{"type", "string"}, {"description", "The choice text (concise)."}}},
        {"description", {{"type", "string"}, {"description", "Optional one-line explanation of the choice."}}}}},
      {"required", {"label"}}};
  // The schema asks for a header, but decoding accepts a question without one; FormatAnswers then
  // uses the question text as its label.
  json::Value question = {
      {"type", "object"},
      {"properties",
       {{"header",
         {{"type", "string"}, {"description", "Very short label for the question (a tab title), e.g. \"Library\"."}}},
        {"question", {{"type", "string"}, {"description", "The full question to ask."}}},
        {"options",
         {{"type", "array"},
          {"minItems", 2},
          {"maxItems", 4},
          {"description", "The choices. Put any recommended option first."},
          {"items", option}}},
        {"multiSelect", {{"type", "boolean"}, {"description", "Allow selecting more than one option."}}}}},
      {"required", {"question", "header", "options"}}};
  json::Value schema = {
      {"type", "object"},
      {"properties",
       {{"questions",
         {{"type", "array"},
          {"minItems", 1},
          {"maxItems", 4},
          {"description", "1-4 questions to ask together."},
          {"items", question}}}}},
      {"required", {"questions"}}};
  return json::Write(schema).value();  // a literal schema of strings: never refused
}

tool::CallResult AskTool::Execute(const tool::CallContext& ctx, std::string_view args) const {
  // Arguments are checked before the asker is looked up, so a malformed call is an error even
  // where nobody could answer.
  auto questions = DecodeQuestions(args);
  if (!questions.ok()) return std::move(questions).error();
  if (questions->empty()) return Error::New("at least one question is required");
  CallInfo call = CallContext(ctx);
  // Without an asker the call still succeeds, with a text that keeps the model from taking the
  // fallback for a user's choice.
  if (!call.found || !call.asker) return std::string(kNoAskerText);
  auto answers = call.asker->Ask(ctx.ctx, *questions);
  if (!answers.ok()) return Error::Wrap("ask", std::move(answers).error());
  return FormatAnswers(*questions, *answers);
}

tool::ToolPtr NewAskTool() { return std::make_shared<AskTool>(); }

// Writes one line per question in the order asked, whatever the order of the answers. With the
// header "Library" and the choices A and B selected, the line is "- Library: A, B".
std::string FormatAnswers(const std::vector<event::AskQuestion>& questions,
                          const std::vector<event::AskAnswer>& answers) {
  std::map<std::string, std::vector<std::string>> selected;
  // If two answers carry the same ID, the later one wins. An ID that matches no question has no
  // effect.
  for (const auto& a : answers) selected[a.QuestionID] = a.Selected;
  // An answer counts only if it belongs to a question asked and selects something. If none does,
  // the whole set is read as dismissed.
  bool any = false;
  for (const auto& q : questions) {
    auto it = selected.find(q.ID);
    if (it != selected.end() && !it->second.empty()) any = true;
  }
  if (!any) return std::string(kDismissedText);
  std::string out = "The user answered:\n";
  for (const auto& q : questions) {
    const std::string& label = q.Header.empty() ? q.Prompt : q.Header;
    auto it = selected.find(q.ID);
    // Reached when at least one other question was answered. The gap is spelled out so that the
    // model doesn't fill it with a guess.
    if (it == selected.end() || it->second.empty()) {
      out += "- " + label + ": (left unanswered — don't assume a choice)\n";
      continue;
    }
    std::string joined;
    for (const auto& s : it->second) {
      if (!joined.empty()) joined += ", ";
      joined += s;
    }
    out += "- " + label + ": " + joined + "\n";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace vusk::agent
