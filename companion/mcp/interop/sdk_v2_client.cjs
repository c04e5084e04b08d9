// Drives the endpoint with the official MCP TypeScript client of the 2.x line
// (@modelcontextprotocol/client), which speaks the 2026-07-28 revision, in its three ways of
// connecting against one running server:
//   auto    probes with server/discover and uses the per-request era when offered
//   pinned  2026-07-28 only, no fallback
//   legacy  the 2025 initialize handshake
// Each lists the tools, checks the annotations agents rely on, adds a task and reads it back
// through list_tasks' structured result, and checks the era and version it ended up with.
// Every HTTP exchange is recorded, so a failure shows what went over the wire.
//
// node sdk_v2_client.cjs --url http://127.0.0.1:PORT/mcp
// node sdk_v2_client.cjs SERVER [ARGS...]   starts SERVER (see sdk_client.cjs) and stops it
// VELMORA_NPM_DIR: where scripts/install-npm-deps.sh put the packages (default build-npm/).
'use strict';
// The packages need Node 20 or later; an older Node is reported as a skipped test (exit 77),
// not as a pass.
if (Number(process.versions.node.split('.')[0]) < 20) {
  console.log(`skipped: ${process.version} is too old for the 2.x client (Node 20 or later)`);
  process.exit(77);
}
const path = require('node:path');
const { createRequire } = require('node:module');
const { serverFromArguments, stopServer } = require('./server_process.cjs');

const npmDir = process.env.VELMORA_NPM_DIR ||
  path.resolve(__dirname, '..', '..', '..', 'build-npm');
const npmRequire = createRequire(path.join(npmDir, 'package.json'));
const { Client, StreamableHTTPClientTransport } = npmRequire('@modelcontextprotocol/client');

const kModes = [
  { name: 'auto', negotiation: { mode: 'auto' }, era: 'modern', version: '2026-07-28' },
  { name: 'pinned', negotiation: { mode: { pin: '2026-07-28' } }, era: 'modern',
    version: '2026-07-28' },
  { name: 'legacy', negotiation: { mode: 'legacy' }, era: 'legacy', version: '2025-11-25' },
];

function fail(message) {
  throw new Error(message);
}

// The board's tools: list_board is a read with an output schema; against the real companion a
// notice posted by notify is in list_board's structured content, which the client checks
// against that schema. (The stand-alone endpoint's stand-in tools do not know it.)
async function checkBoard(client, tools, who) {
  const listBoard = tools.find((t) => t.name === 'list_board');
  if (listBoard?.annotations?.readOnlyHint !== true || !listBoard?.outputSchema) {
    fail('list_board is not a read with an output schema');
  }
  if (tools.find((t) => t.name === 'remove_card')?.annotations?.destructiveHint !== true) {
    fail('remove_card is not marked destructive');
  }
  const name = `interop-${who}`;
  const posted = await client.callTool({ name: 'notify',
    arguments: { name, text: `Checked by the ${who} client`, priority: 'low', hold: true } });
  if (posted.isError) {
    // The stand-alone endpoint's stand-in tools know only the task list.
    if (posted.content?.[0]?.text === 'Unknown tool notify.') return;
    fail(`notify failed: ${JSON.stringify(posted)}`);
  }
  const board = await client.callTool({ name: 'list_board', arguments: {} });
  if (board.isError || !board.structuredContent?.notices?.some((n) => n.name === name)) {
    fail(`list_board does not give the notice as data: ${JSON.stringify(board)}`);
  }
}

async function runMode(url, mode) {
  const exchanges = [];
  const recordingFetch = async (input, init = {}) => {
    const headers = new Headers(init.headers);
    const response = await fetch(input, init);
    let body;
    if (init.body) {
      try { body = JSON.parse(init.body); } catch { body = String(init.body).slice(0, 200); }
    }
    exchanges.push({
      method: init.method || 'GET',
      jsonrpcMethod: body?.method,
      protocolVersionHeader: headers.get('mcp-protocol-version'),
      mcpMethod: headers.get('mcp-method'),
      mcpName: headers.get('mcp-name'),
      status: response.status,
    });
    return response;
  };
  const transport = new StreamableHTTPClientTransport(new URL(url), { fetch: recordingFetch });
  const client = new Client({ name: `velmora-interop-${mode.name}`, version: '1.0.0' },
    { versionNegotiation: mode.negotiation });
  let transportError;
  client.onerror = (error) => { transportError = error; };
  try {
    await client.connect(transport);
    if (client.getProtocolEra() !== mode.era) {
      fail(`connected in the ${client.getProtocolEra()} era, expected ${mode.era}`);
    }
    if (client.getNegotiatedProtocolVersion() !== mode.version) {
      fail(`negotiated ${client.getNegotiatedProtocolVersion()}, expected ${mode.version}`);
    }
    if (client.getServerVersion()?.name !== 'velmora') {
      fail(`unexpected server identity ${JSON.stringify(client.getServerVersion())}`);
    }
    if (!client.getServerCapabilities()?.tools) fail('the server offers no tools capability');

    const { tools } = await client.listTools();
    const byName = new Map(tools.map((t) => [t.name, t]));
    const listTool = byName.get('list_tasks');
    if (listTool?.annotations?.readOnlyHint !== true) fail('list_tasks is not marked read-only');
    if (!listTool?.outputSchema) fail('list_tasks has no output schema');
    for (const name of ['remove_task', 'clear_completed', 'clear_wallpaper']) {
      if (byName.get(name)?.annotations?.destructiveHint !== true) {
        fail(`${name} is not marked destructive`);
      }
    }
    if (tools.some((t) => t.annotations?.openWorldHint !== false || !t.title)) {
      fail('a tool lacks its title or openWorldHint');
    }

    await checkBoard(client, tools, mode.name);

    const title = `Check the ${mode.name} client`;
    const added = await client.callTool({ name: 'add_task', arguments: { title } });
    if (added.isError) fail(`add_task failed: ${JSON.stringify(added)}`);
    const listed = await client.callTool({ name: 'list_tasks', arguments: {} });
    const found = listed.structuredContent?.tasks?.find((t) => t.title === title);
    if (listed.isError || !found || typeof found.id !== 'string' || found.done !== false) {
      fail(`list_tasks does not give the new task as data: ${JSON.stringify(listed)}`);
    }
    if (!listed.content?.[0]?.text?.includes(title)) fail('the text answer lost the task');
    const unknown = await client.callTool({ name: 'no_such_tool', arguments: {} });
    if (!unknown.isError) fail('an unknown tool was not reported as a tool error');

    await client.close();
    if (transportError) fail(`the client reported an error: ${transportError}`);
    // The per-request era never initializes; the handshake era never probes.
    const methods = exchanges.map((e) => e.jsonrpcMethod).filter(Boolean);
    if (mode.era === 'modern' && methods.includes('initialize')) fail('initialize was sent');
    if (mode.name === 'legacy' && methods.includes('server/discover')) fail('a probe was sent');
    if (mode.era === 'modern' &&
        exchanges.some((e) => e.jsonrpcMethod && e.status === 200 && !e.mcpMethod)) {
      fail('a per-request call went without Mcp-Method');
    }
    return { mode: mode.name, era: mode.era, exchanges };
  } catch (error) {
    console.error(JSON.stringify({ mode: mode.name, exchanges }, null, 1));
    throw new Error(`${mode.name}: ${error.message}`, { cause: error });
  }
}

async function main() {
  const { child, url } = await serverFromArguments(process.argv.slice(2),
    'sdk_v2_client.cjs --url URL | SERVER [ARGS...]');
  try {
    let passed = 0;
    // All three against the same running server, one after the other: tasks added by one
    // era are there for the next.
    for (const mode of kModes) {
      const outcome = await runMode(url, mode);
      console.log(JSON.stringify(outcome));
      ++passed;
    }
    console.log(`${passed} passed, 0 failed`);
  } finally {
    stopServer(child);
  }
}

main().catch((error) => {
  console.error(`sdk_v2_client: ${error.stack || error}`);
  process.exitCode = 1;
});
