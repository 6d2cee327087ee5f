// An editor built on the protocol SDK driving the real `vusk acp` through one working day:
// it starts the HTTP tool server it passes (bound to 127.0.0.1), spawns the agent, and records
// every answer, error, update and permission request in the JSON file named by RECORD.
//
// Environment: ACP_SDK_DIR, VUSK_BINARY, WORK (the session's folder), SESSIONS (the agent's
// session folder), FS_SERVER (the filesystem tool server's script), EVERYTHING (the HTTP tool
// server's package folder), RECORD.
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import { spawn } from "node:child_process";
import { Readable, Writable } from "node:stream";
import { pathToFileURL } from "node:url";

const env = process.env;
const sdk = await import(pathToFileURL(`${env.ACP_SDK_DIR}/dist/v1/stable/acp.js`).href);
const record = { steps: {}, updates: [], permissions: [], errors: [] };

// The HTTP tool server listens on the loopback interface only, on a port the kernel picks.
const listen = http.Server.prototype.listen;
let everything;
http.Server.prototype.listen = function (port, ...rest) {
  everything = this;
  const done = rest.find((a) => typeof a === "function");
  return listen.call(this, 0, "127.0.0.1", done);
};
await import(pathToFileURL(`${env.EVERYTHING}/dist/transports/streamableHttp.js`).href);
while (!everything || !everything.address()) await new Promise((r) => setTimeout(r, 20));
const everythingUrl = `http://127.0.0.1:${everything.address().port}/mcp`;

// What the permission handler does next: pick an option id (or a label's option) and maybe run
// something first while the request waits.
let choose = [];
let beforeAnswer = null;
const app = sdk.client()
  .onNotification("session/update", ({ params }) => { record.updates.push(params); })
  .onRequest("session/request_permission", async ({ params }) => {
    record.permissions.push(params);
    if (beforeAnswer) await beforeAnswer(params);
    const ids = params.options.map((o) => o.optionId);
    const pick = choose.find((c) => ids.includes(c)) ?? ids[0];
    return { outcome: { outcome: "selected", optionId: pick } };
  });

const text = (t) => [{ type: "text", text: t }];
const kinds = (from) => record.updates.slice(from).map((u) => u.update.sessionUpdate);

// Spawns `vusk acp`, runs `steps` over the connection and closes the agent's input; returns how
// the agent ended.
async function withAgent(steps) {
  const agent = spawn(env.VUSK_BINARY, ["acp"], { cwd: env.WORK, stdio: ["pipe", "pipe", "inherit"] });
  const ended = new Promise((r) => agent.on("exit", (code, signal) => r({ code, signal })));
  const stream = sdk.ndJsonStream(Writable.toWeb(agent.stdin), Readable.toWeb(agent.stdout));
  try {
    await app.connectWith(stream, steps);
  } catch (e) {
    record.errors.push({ fatal: String((e && e.stack) || e) });
  }
  agent.stdin.end();
  return ended;
}

async function attempt(ctx, name, method, params) {
  try {
    record.steps[name] = await ctx.request(method, params);
  } catch (e) {
    record.steps[name] = { error: { code: e.code, message: e.message } };
  }
  return record.steps[name];
}

async function workingDay(ctx) {
  await attempt(ctx, "initialize", "initialize", { protocolVersion: 1, clientCapabilities: {} });
  await attempt(ctx, "initializeAgain", "initialize", { protocolVersion: 1, clientCapabilities: {} });
  await attempt(ctx, "authenticate", "authenticate", { methodId: " vusk-setup " });
  await attempt(ctx, "authenticateOther", "authenticate", { methodId: "oauth" });
  await attempt(ctx, "newRelative", "session/new", { cwd: "work", mcpServers: [] });

  const servers = [
    { name: "filesystem", command: "node", args: [env.FS_SERVER, env.WORK], env: [] },
    { type: "http", name: "everything", url: everythingUrl, headers: [] },
  ];
  const before = record.updates.length;
  const made = await attempt(ctx, "new", "session/new", { cwd: env.WORK + "/", mcpServers: servers });
  const id = made.sessionId;
  record.newUpdateKinds = kinds(before);
  record.metaBeforePrompt = existsSync(`${env.SESSIONS}/${id}.acp.json`);

  const long = "Please review the lease dispute file and tell me, in plain words, what the landlord " +
    "may claim\tand\nwhat the tenant may answer";
  let from = record.updates.length;
  await attempt(ctx, "hello", "session/prompt", { sessionId: id, prompt: text(long) });
  record.helloKinds = kinds(from);
  record.metaAfterPrompt = existsSync(`${env.SESSIONS}/${id}.acp.json`);

  choose = ["allow_once"];
  await attempt(ctx, "allowed", "session/prompt", { sessionId: id, prompt: text("RUN_BASH allowed-marker") });
  choose = ["reject_once"];
  await attempt(ctx, "rejected", "session/prompt", { sessionId: id, prompt: text("RUN_BASH rejected-marker") });
  await attempt(ctx, "failed", "session/prompt", { sessionId: id, prompt: text("FAIL_TURN") });
  // Remote text is a turn: no shell runs it, and references stay inside the session's folder.
  await attempt(ctx, "bang", "session/prompt", { sessionId: id, prompt: text("!touch bang-marker") });
  await attempt(ctx, "outside", "session/prompt", { sessionId: id, prompt: text("summarise @../outside.txt") });

  // A question: the second label is chosen, after a switch attempt while it waits.
  choose = ["q1:2"];
  beforeAnswer = async () => {
    beforeAnswer = null;
    await attempt(ctx, "switchWhileAsking", "session/set_config_option",
      { sessionId: id, configId: "effort", value: "low" });
  };
  await attempt(ctx, "asked", "session/prompt", { sessionId: id, prompt: text("ASK_COURT") });

  // A switch during a streaming prompt answers at once; the cancel ends the prompt.
  from = record.updates.length;
  const slow = attempt(ctx, "slow", "session/prompt", { sessionId: id, prompt: text("SLOW") });
  while (!kinds(from).includes("agent_thought_chunk")) await new Promise((r) => setTimeout(r, 20));
  await attempt(ctx, "switchDuringPrompt", "session/set_config_option",
    { sessionId: id, configId: "reasoning_effort", value: "high" });
  record.switchUpdateKinds = kinds(from);
  await attempt(ctx, "secondPromptWhileBusy", "session/prompt", { sessionId: id, prompt: text("hello") });
  await ctx.notify("session/cancel", { sessionId: id });
  await slow;
  const transcript = `${env.SESSIONS}/${id}.jsonl`;
  await attempt(ctx, "afterSwitch", "session/prompt", { sessionId: id, prompt: text("hello again") });
  const saved = readFileSync(transcript, "utf8");
  record.transcriptKeepsBoth = saved.includes("RUN_BASH allowed-marker") && saved.includes("hello again");
  record.metaAfterSwitch = JSON.parse(readFileSync(`${env.SESSIONS}/${id}.acp.json`, "utf8"));

  // Two switches during one prompt: only the second is applied after it.
  from = record.updates.length;
  const slower = attempt(ctx, "slowAgain", "session/prompt", { sessionId: id, prompt: text("SLOW") });
  while (!kinds(from).includes("agent_thought_chunk")) await new Promise((r) => setTimeout(r, 20));
  await attempt(ctx, "switchLow", "session/set_config_option", { sessionId: id, configId: "effort", value: "low" });
  await attempt(ctx, "switchMedium", "session/set_config_option", { sessionId: id, configId: "effort", value: "medium" });
  await ctx.notify("session/cancel", { sessionId: id });
  await slower;
  await attempt(ctx, "afterTwoSwitches", "session/prompt", { sessionId: id, prompt: text("hello a third time") });

  await attempt(ctx, "other", "session/new", { cwd: env.WORK, mcpServers: [] });
  await attempt(ctx, "otherPrompt", "session/prompt", { sessionId: record.steps.other.sessionId, prompt: text("short one") });
  await attempt(ctx, "list", "session/list", {});
  await attempt(ctx, "listOtherDir", "session/list", { cwd: "/nowhere" });
  await attempt(ctx, "listCursor", "session/list", { cursor: "next" });

  // A conversation file that cannot be saved: the prompt still answers, with a warning.
  const otherId = record.steps.other.sessionId;
  rmSync(`${env.SESSIONS}/${otherId}.jsonl`);
  mkdirSync(`${env.SESSIONS}/${otherId}.jsonl`);
  from = record.updates.length;
  await attempt(ctx, "unsaved", "session/prompt", { sessionId: otherId, prompt: text("short two") });
  record.unsavedTexts = record.updates.slice(from)
    .filter((u) => u.update.sessionUpdate === "agent_message_chunk").map((u) => u.update.content.text);

  await attempt(ctx, "close", "session/close", { sessionId: id });
  from = record.updates.length;
  await attempt(ctx, "load", "session/load", { sessionId: id, cwd: env.WORK, mcpServers: [] });
  record.loadUpdates = record.updates.slice(from).map((u) => u.update);
  from = record.updates.length;
  await attempt(ctx, "resumeLive", "session/resume", { sessionId: id, mcpServers: [] });
  record.resumeKinds = kinds(from);
  await attempt(ctx, "closeUnknown", "session/close", { sessionId: "well-formed-but-unknown" });
  await attempt(ctx, "loadMissing", "session/load", { sessionId: "no-such-session", mcpServers: [] });
  await attempt(ctx, "loadDotDot", "session/load", { sessionId: "..", mcpServers: [] });
  await attempt(ctx, "delete", "session/delete", { sessionId: id });
  await attempt(ctx, "deleteBlanks", "session/delete", { sessionId: " x " });
  await attempt(ctx, "listAfterDelete", "session/list", { cwd: env.WORK });
  record.sessionId = id;
}

record.exit = await withAgent(workingDay);
writeFileSync(env.RECORD, JSON.stringify(record));
process.exit(0);
