// Drives `velmorin mcp` with the protocol's official SDK client.
//   node client.mjs PROGRAM < plan.json
// The plan is a JSON array of tool calls, {"name": ..., "arguments": {...}},
// each with an optional "timeout_ms" for its answer.
// A call may carry "stop": {"how": "cancel", "close" or "term", "folder": F,
// "contains": TEXT, "after_ms": N}: once an entry of folder F whose name holds
// TEXT appears (right away without "contains"), and N ms later, the client
// aborts the call through the SDK, which sends notifications/cancelled, and
// then pings the server; or it closes the server's standard input and waits
// for the call's answer and the server's end; or it sends the server SIGTERM,
// as the SDK's own shutdown does last, and waits for its end. The plan ends
// after a close or a term.
// Prints one JSON object: the server's version and instructions, the listed
// tools, each call's result (isError, its text and the milliseconds it took,
// or the error the SDK gave instead of a result; for a stopped call whether
// the entry was seen, the milliseconds from the stop to the ping's answer or
// to the server's end, the call's answer, and the folder's entries then) and
// how the server ended.
import { readdirSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

// Long jobs run under sanitizers here: far beyond the SDK's default minute.
const options = { timeout: 1800000 };
const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));
const entries = folder => {
  try {
    return readdirSync(folder).sort();
  } catch {
    return [];
  }
};
// Waits (at most 10 minutes) for an entry of `folder` whose name holds `text`.
async function appears(folder, text) {
  for (const end = Date.now() + 600000; Date.now() < end; await sleep(5)) {
    if (entries(folder).some(name => name.includes(text))) return true;
  }
  return false;
}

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
  const request = { name: call.name, arguments: call.arguments ?? {} };
  const started = Date.now();
  const asked = call.timeout_ms === undefined ? options : { ...options, timeout: call.timeout_ms };
  if (!call.stop) {
    try {
      const result = await client.callTool(request, undefined, asked);
      report.results.push({
        isError: result.isError ?? false,
        text: result.content.map(c => c.text).join(''),
        ms: Date.now() - started,
      });
    } catch (error) {
      report.results.push({ error: String(error), code: error.code ?? null, ms: Date.now() - started });
    }
    continue;
  }
  const { how, folder, contains, after_ms: after = 0 } = call.stop;
  const abort = new AbortController();
  const answer = client.callTool(request, undefined, { ...asked, signal: abort.signal }).then(
    result => ({ answered: true, isError: result.isError ?? false, text: result.content.map(c => c.text).join('') }),
    error => ({ answered: false, error: String(error) }));
  const seen = contains === undefined ? true : await appears(folder, contains);
  await sleep(after);
  const stopped = Date.now();
  const outcome = { seen, ms: stopped - started };
  if (how === 'cancel') {
    abort.abort('the test cancels it');
    await client.ping();
    Object.assign(outcome, { cancelled: true, stop_ms: Date.now() - stopped, call: await answer });
  } else if (how === 'close') {
    child.stdin.end();
    const exit = await ended;
    Object.assign(outcome, { closed: true, stop_ms: Date.now() - stopped, exit, call: await answer });
  } else {
    child.kill('SIGTERM');
    const exit = await ended;
    Object.assign(outcome, { terminated: true, stop_ms: Date.now() - stopped, exit });
  }
  outcome.left = entries(folder);
  report.results.push(outcome);
  if (how !== 'cancel') break;
}
// The SDK's close gives the server two seconds to end once its input closes
// and two more after SIGTERM, then kills it; a server built with the
// sanitizers takes longer than that to check its heap at exit on a busy
// machine. So the input is closed here first, as the SDK does, and the
// server's own end waited for (at most five minutes): the report tells how
// the server ends, not how long the SDK was willing to wait.
child.stdin.end();
const patience = new Promise(resolve => setTimeout(() => resolve({ code: null, signal: null, running: true }), 300000).unref());
report.exit = await Promise.race([ended, patience]);
await client.close();
process.stdout.write(JSON.stringify(report) + '\n');
