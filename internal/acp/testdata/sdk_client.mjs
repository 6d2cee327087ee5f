// An editor built on the protocol SDK, speaking over this process's standard input and output.
// It initialises, opens a session, sends one prompt and records what the agent sent: every
// session/update and every permission request. A permission request is answered with the
// option whose id is in ACP_CHOOSE (comma-separated, tried in order), else the first option.
// The record is written as JSON to the file named by the first argument.
import { writeFileSync } from "node:fs";
import { Readable, Writable } from "node:stream";
import { pathToFileURL } from "node:url";

const sdk = await import(pathToFileURL(`${process.env.ACP_SDK_DIR}/dist/v1/stable/acp.js`).href);
const choose = (process.env.ACP_CHOOSE || "").split(",").filter(Boolean);
const record = { updates: [], permissions: [], errors: [] };

const app = sdk.client()
  .onNotification("session/update", ({ params }) => { record.updates.push(params); })
  .onRequest("session/request_permission", ({ params }) => {
    record.permissions.push(params);
    const ids = params.options.map((o) => o.optionId);
    const pick = choose.find((c) => ids.includes(c)) ?? ids[0];
    return { outcome: { outcome: "selected", optionId: pick } };
  });

const stream = sdk.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
try {
  await app.connectWith(stream, async (ctx) => {
    record.initialize = await ctx.request("initialize", { protocolVersion: 1, clientCapabilities: {} });
    record.newSession = await ctx.request("session/new", { cwd: "/tmp", mcpServers: [] });
    record.prompt = await ctx.request("session/prompt", {
      sessionId: record.newSession.sessionId,
      prompt: [{ type: "text", text: "hello <world>" }],
    });
    try {
      await ctx.request("no/such_method", {});
    } catch (e) {
      record.errors.push({ code: e.code, message: e.message });
    }
  });
} catch (e) {
  record.errors.push({ fatal: String(e && e.stack || e) });
}
writeFileSync(process.argv[2], JSON.stringify(record));
process.exit(0);
