// The assistant's page in a real Chromium: it loads with the launch token, shows the
// bootstrap result, and receives a "device://changed" event when a (simulated) board
// appears. Usage: node page_test.mjs <rudix-assistant> [chromium]
// Exits 77 (skipped) when playwright-core is not installed (scripts/setup installs it).
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch {
  console.log("playwright-core missing: run scripts/setup");
  process.exit(77);
}

const [binary, browserPath = "/usr/bin/chromium"] = process.argv.slice(2);
const fail = (msg) => {
  console.error(`FAIL: ${msg}`);
  process.exitCode = 1;
};

const tmp = mkdtempSync(join(tmpdir(), "rudix-page-"));
// "no-device": no board for the first 1.2 s after the back end starts, then one appears.
const child = spawn(binary, ["--no-window"], {
  env: { ...process.env, RUDIX_MOCK: "1", RUDIX_MOCK_SCENARIO: "no-device", TMPDIR: tmp, HOME: tmp },
  stdio: ["ignore", "pipe", "inherit"],
});
const url = await new Promise((resolve, reject) => {
  createInterface({ input: child.stdout }).once("line", resolve);
  child.once("exit", (code) => reject(new Error(`assistant exited with ${code}`)));
});

const browser = await chromium.launch({ executablePath: browserPath, args: ["--no-sandbox"] });
try {
  const page = await browser.newPage();
  const violations = [];
  page.on("console", (m) => {
    if (/Content Security Policy|Refused/.test(m.text())) violations.push(m.text());
  });
  await page.goto(url);
  await page.waitForFunction(() => document.getElementById("status").textContent !== "starting", null, {
    timeout: 60000,
  });
  const status = await page.textContent("#status");
  if (status !== "ready") fail(`page status ${status}: ${await page.textContent("#bootstrap")}`);

  const boot = JSON.parse(await page.textContent("#bootstrap"));
  if (boot.mock !== true) fail("bootstrap does not say mock mode");
  if (boot.version !== "0.1.0") fail(`version ${boot.version}`);
  if (boot.platform !== "linux") fail(`platform ${boot.platform}`);
  if (!boot.manifest || boot.manifest.mock !== true) fail("bootstrap lacks the mock manifest");
  if (page.url().includes("token=")) fail(`the token stayed in the address bar: ${page.url()}`);

  const devices = JSON.parse(await page.textContent("#devices"));
  if (devices.length !== 0) fail(`expected no board yet, got ${JSON.stringify(devices)}`);

  await page.waitForSelector('#events li[data-event="device://changed"]', { timeout: 30000 });
  const text = await page.textContent('#events li[data-event="device://changed"]');
  const boards = JSON.parse(text.slice("device://changed ".length));
  if (boards.length !== 1 || boards[0].mode !== "running" || boards[0].vid !== 12346)
    fail(`unexpected board list ${text}`);
  if (violations.length) fail(`content security policy violations: ${violations.join("; ")}`);

  // A page of another origin cannot drive the bridge: its request is refused.
  const foreign = await browser.newPage();
  await foreign.goto("data:text/html,<p>elsewhere</p>");
  const origin = new URL(url).origin;
  const answer = await foreign.evaluate(async (o) => {
    try {
      const r = await fetch(`${o}/invoke/progress_reset`, { method: "POST", body: "{}" });
      return `status ${r.status}`;
    } catch (e) {
      return "blocked";
    }
  }, origin);
  if (answer !== "blocked" && answer !== "status 403") fail(`foreign page got ${answer}`);
} catch (e) {
  fail(e.stack || String(e));
} finally {
  await browser.close();
  child.kill("SIGTERM");
  await new Promise((r) => child.once("exit", r));
  rmSync(tmp, { recursive: true, force: true });
}
if (!process.exitCode) console.log("page test passed");
