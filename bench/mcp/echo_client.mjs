// The same 1,000 echo calls as BM_HubEcho, made by a plain script over a pipe, for
// comparison: node bench/mcp/echo_client.mjs <server-everything/dist/index.js>
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

const child = spawn("node", [process.argv[2], "stdio"], { stdio: ["pipe", "pipe", "ignore"] });
const lines = createInterface({ input: child.stdout });
const waiting = new Map();
let next = 1;
lines.on("line", (line) => {
  let m;
  try { m = JSON.parse(line); } catch { return; }
  if (m.id !== undefined && waiting.has(m.id)) { waiting.get(m.id)(m); waiting.delete(m.id); }
});
const call = (method, params) => new Promise((resolve) => {
  const id = next++;
  waiting.set(id, resolve);
  child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id, method, params }) + "\n");
});
await call("initialize", { protocolVersion: "2024-11-05", capabilities: {}, clientInfo: { name: "bench", version: "1" } });
child.stdin.write(JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }) + "\n");
const start = process.hrtime.bigint();
for (let i = 0; i < 1000; i++) await call("tools/call", { name: "echo", arguments: { message: "hi" } });
const ms = Number(process.hrtime.bigint() - start) / 1e6;
console.log(`1000 echo calls: ${ms.toFixed(1)} ms`);
child.kill();
