// The official MCP TypeScript SDK client drives the real `tapline mcp` against
// the simulated board, the way an AI client does. Exit 0: passed; 1: failed;
// 77: the SDK is not installed (scripts/setup installs it).
//
// Environment: TAPLINE_BIN, TAPLINE_SIM_BIN.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";

let Client, StdioClientTransport, Ajv;
try {
  ({ Client } = await import("@modelcontextprotocol/sdk/client/index.js"));
  ({ StdioClientTransport } = await import("@modelcontextprotocol/sdk/client/stdio.js"));
  Ajv = (await import("ajv")).default;
} catch (e) {
  console.log(`SKIP: the MCP SDK is not installed in tests/mcp (run scripts/setup): ${e.message}`);
  process.exit(77);
}

const bin = process.env.TAPLINE_BIN;
const simBin = process.env.TAPLINE_SIM_BIN;
assert.ok(bin && simBin, "TAPLINE_BIN and TAPLINE_SIM_BIN must be set");

const root = mkdtempSync(join(tmpdir(), "mcp_sdk_"));
const env = {
  TAPLINE_HOME: join(root, "home"),
  TAPLINE_SIM: simBin,
  CLI_SIM_NVS: join(root, "board.nvs"),
  PATH: "/usr/local/bin:/usr/bin:/bin",
  HOME: root,
};

function tapline(...args) {
  const out = execFileSync(bin, args, { env, encoding: "utf8", timeout: 60000 });
  return JSON.parse(out);
}
function tool(result) {
  return result.content.filter((c) => c.type === "text").map((c) => c.text).join("\n");
}
async function connect(name) {
  const client = new Client({ name, version: "1.0.0" });
  await client.connect(new StdioClientTransport({ command: bin, args: ["mcp"], env }));
  return client;
}
// Width and height from a PNG's IHDR chunk.
function pngSize(bytes) {
  assert.equal(bytes.subarray(1, 4).toString("latin1"), "PNG");
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

const expectedTools = [
  "screenshot", "tap", "longpress", "swipe", "type_text", "press_key", "press_button",
  "device_info", "phone_audio", "history", "intent_list", "intent_show", "intent_save",
  "memory_recall", "memory_add",
];

let failed = false;
const clients = [];
try {
  assert.equal(tapline("pair").status, "ok");

  const a = await connect("sdk-test-a");
  clients.push(a);
  assert.equal(a.getServerVersion().name, "tapline");
  assert.match(a.getInstructions(), /Loop: screenshot, decide, one action, screenshot again\./);

  // Fifteen tools in their order, every input schema a valid JSON Schema.
  const { tools } = await a.listTools();
  assert.deepEqual(tools.map((t) => t.name), expectedTools);
  const ajv = new Ajv({ strict: true });
  for (const t of tools) {
    assert.equal(t.inputSchema.type, "object", t.name);
    ajv.compile(t.inputSchema);
  }
  const tap = tools.find((t) => t.name === "tap");
  assert.deepEqual(tap.inputSchema.required, ["x", "y"]);

  // A screenshot comes back as an image at most 1568 px long, captioned with its size.
  const shot = await a.callTool({ name: "screenshot", arguments: {} });
  assert.equal(shot.isError, false, tool(shot));
  const image = shot.content.find((c) => c.type === "image");
  assert.equal(image.mimeType, "image/png");
  const [w, h] = pngSize(Buffer.from(image.data, "base64"));
  assert.equal(Math.max(w, h), 1568);
  assert.equal(tool(shot), `${w}x${h} screenshot; tap coordinates are pixels of this image`);

  // A second client at the same time shares the daemon.
  const b = await connect("sdk-test-b");
  clients.push(b);
  const [infoA, shotB] = await Promise.all([
    a.callTool({ name: "device_info", arguments: {} }),
    b.callTool({ name: "screenshot", arguments: {} }),
  ]);
  assert.equal(infoA.isError, false, tool(infoA));
  assert.equal(JSON.parse(tool(infoA)).ap, "streaming");
  assert.equal(shotB.isError, false, tool(shotB));

  // Both screenshots were recorded in the current run, with thumbnails.
  const list = JSON.parse(tool(await a.callTool({ name: "history", arguments: { action: "list" } })));
  assert.equal(list.runs.length, 1);
  assert.equal(list.runs[0].screenshots, 2);
  assert.equal(list.runs[0].outcome, "active");
  const shown = await b.callTool({ name: "history", arguments: { action: "show", run: list.runs[0].id } });
  assert.equal(shown.isError, false, tool(shown));
  assert.equal(JSON.parse(tool(shown)).id, list.runs[0].id);
  const bad = await b.callTool({ name: "history", arguments: { action: "show", run: "../x" } });
  assert.equal(bad.isError, true);
  assert.equal(tool(bad), 'bad run id "../x"');

  const unknown = await a.callTool({ name: "no_such_tool", arguments: {} });
  assert.equal(unknown.isError, true);
  assert.equal(tool(unknown), "unknown tool no_such_tool");

  // Driving the phone: open Notes from its icon, type, go Home.
  const notes = { x: Math.round(0.14 * w), y: Math.round(0.13 * h) };
  const tapped = await a.callTool({ name: "tap", arguments: notes });
  assert.equal(tapped.isError, false, tool(tapped));
  const state = () => JSON.parse(tapline("device", "send", "state").data.reply);
  assert.equal(state().view, "app:Notes");
  // The text field takes the keyboard once it is tapped.
  const field = await b.callTool({ name: "tap", arguments: { x: Math.round(0.5 * w), y: Math.round(0.26 * h) } });
  assert.equal(field.isError, false, tool(field));
  const typed = await a.callTool({ name: "type_text", arguments: { text: "hello" } });
  assert.equal(typed.isError, false, tool(typed));
  assert.match(JSON.stringify(state()), /hello/);
  // A long text with a progress token: the client hears of the chunks the board typed.
  const heard = [];
  const long = "x".repeat(400);
  const typedLong = await a.callTool({ name: "type_text", arguments: { text: long } }, undefined, {
    onprogress: (p) => heard.push([p.progress, p.total]),
  });
  assert.equal(typedLong.isError, false, tool(typedLong));
  // Each chunk's progress, in order. The SDK handles a notification a tick after
  // reading it but forgets the token as soon as the reply is read, so the last
  // one, which shares a read with the reply, may be dropped on its side.
  const chunks = [[160, 400], [320, 400], [400, 400]];
  assert.ok(heard.length >= 2, JSON.stringify(heard));
  assert.deepEqual(heard, chunks.slice(0, heard.length));
  assert.equal(state().typed, "hello" + long);
  const home = await b.callTool({ name: "press_button", arguments: { button: "HOME" } });
  assert.equal(home.isError, false, tool(home));
  assert.notEqual(state().view, "app:Notes");
  const run = JSON.parse(tool(await a.callTool({ name: "history", arguments: { action: "show" } })));
  assert.deepEqual(run.steps.map((s) => s.action.action), ["tap", "tap", "type", "type", "home"]);
  assert.ok(Math.abs(run.steps[0].action.x - 0.14) < 0.01, JSON.stringify(run.steps[0]));
  console.log("PASS");
} catch (e) {
  failed = true;
  console.error("FAIL:", e);
} finally {
  for (const c of clients) await c.close().catch(() => {});
  try {
    execFileSync(bin, ["daemon", "stop"], { env, timeout: 30000 });
  } catch {}
  rmSync(root, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
