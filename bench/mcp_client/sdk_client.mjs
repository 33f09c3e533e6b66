// The reference client's side of the mcp_client benchmark: the official SDK client starts
// the everything server over stdio and makes N echo calls one after another.
//   node sdk_client.mjs <node_modules folder> <server script> <calls>
// Prints "elapsed_ms=<ms>" for the calls alone.
import { pathToFileURL } from "node:url";
import { join } from "node:path";

const [modules, server, callsText] = process.argv.slice(2);
const calls = Number(callsText);
const sdk = join(modules, "@modelcontextprotocol/sdk/dist/esm/client");
const { Client } = await import(pathToFileURL(join(sdk, "index.js")).href);
const { StdioClientTransport } = await import(pathToFileURL(join(sdk, "stdio.js")).href);

const client = new Client({ name: "bench", version: "1.0.0" }, { capabilities: {} });
await client.connect(new StdioClientTransport({ command: process.execPath, args: [server, "stdio"] }));
for (let i = 0; i < 20; i++) await client.callTool({ name: "echo", arguments: { message: "warm " + i } });

const start = process.hrtime.bigint();
for (let i = 0; i < calls; i++) {
  const r = await client.callTool({ name: "echo", arguments: { message: "message " + i } });
  if (r.content[0].text !== "Echo: message " + i) throw new Error("wrong answer at " + i);
}
const elapsed = Number(process.hrtime.bigint() - start) / 1e6;
await client.close();
console.log("elapsed_ms=" + elapsed.toFixed(1));
