// Drives `velmorin mcp` with the protocol's official SDK client.
//   node client.mjs PROGRAM < plan.json
// The plan is a JSON array of tool calls, {"name": ..., "arguments": {...}}.
// Prints one JSON object: the server's version and instructions, the listed
// tools, each call's result (isError and its text) and how the server ended.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const program = process.argv[2];
let input = '';
for await (const chunk of process.stdin) input += chunk;
const plan = JSON.parse(input);

const transport = new StdioClientTransport({ command: program, args: ['mcp'], env: process.env, stderr: 'inherit' });
const client = new Client({ name: 'velmorin-test', version: '1.0.0' });
await client.connect(transport);
// The SDK keeps the child private; the test reads its exit status from it.
const child = transport._process;
const ended = new Promise(resolve => child.once('exit', (code, signal) => resolve({ code, signal })));

const report = {
  server: client.getServerVersion(),
  instructions: client.getInstructions(),
  tools: (await client.listTools()).tools,
  results: [],
};
for (const call of plan) {
  const result = await client.callTool({ name: call.name, arguments: call.arguments ?? {} });
  report.results.push({ isError: result.isError ?? false, text: result.content.map(c => c.text).join('') });
}
await client.close();
report.exit = await ended;
process.stdout.write(JSON.stringify(report) + '\n');
