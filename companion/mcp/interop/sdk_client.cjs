// Drives the endpoint with the official MCP TypeScript SDK client, the way an agent would:
// initialize, list the tools, add a task, read it back from list_tasks' structured result, close. Every HTTP exchange the client
// makes is recorded and printed, so the test also shows how the SDK treats a stateless server
// (see docs/mcp.md). Exits 0 only when every step worked.
//
// node sdk_client.cjs --url http://127.0.0.1:PORT/mcp
// node sdk_client.cjs SERVER [ARGS...]   starts SERVER, which must print a line
//                                        "Listening on 127.0.0.1:PORT", and stops it at the end
// VELMORA_NPM_DIR: where scripts/install-npm-deps.sh put the packages (default build-npm/).
'use strict';
const path = require('node:path');
const { createRequire } = require('node:module');
const { serverFromArguments, stopServer } = require('./server_process.cjs');

const npmDir = process.env.VELMORA_NPM_DIR ||
  path.resolve(__dirname, '..', '..', '..', 'build-npm');
const npmRequire = createRequire(path.join(npmDir, 'package.json'));
const { Client } = npmRequire('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } =
  npmRequire('@modelcontextprotocol/sdk/client/streamableHttp.js');

const kToolNames = [
  'list_tasks', 'add_task', 'update_task', 'complete_task', 'reopen_task', 'remove_task',
  'clear_completed', 'set_current_task', 'show_message', 'set_mode', 'start_focus',
  'pause_focus', 'stop_focus', 'set_wallpaper', 'clear_wallpaper', 'set_scene', 'device_status',
  'notify', 'dismiss_notice', 'set_card', 'remove_card', 'list_board',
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

async function main() {
  const { child, url } = await serverFromArguments(process.argv.slice(2),
    'sdk_client.cjs --url URL | SERVER [ARGS...]');

  const exchanges = [];
  const recordingFetch = async (input, init = {}) => {
    const headers = new Headers(init.headers);
    const response = await fetch(input, init);
    exchanges.push({
      method: init.method || 'GET',
      accept: headers.get('accept'),
      protocolVersionHeader: headers.get('mcp-protocol-version'),
      sessionHeader: headers.get('mcp-session-id'),
      status: response.status,
      allow: response.headers.get('allow'),
      contentType: response.headers.get('content-type'),
    });
    return response;
  };

  try {
    const transport = new StreamableHTTPClientTransport(new URL(url), { fetch: recordingFetch });
    const client = new Client({ name: 'velmora-interop', version: '1.0.0' });
    let transportError;
    client.onerror = (error) => { transportError = error; };
    await client.connect(transport);

    const server = client.getServerVersion();
    if (server?.name !== 'velmora') fail(`unexpected server identity ${JSON.stringify(server)}`);
    if (!client.getServerCapabilities()?.tools) fail('the server offers no tools capability');
    if (!client.getInstructions()?.startsWith('Velmora is a dot-matrix desk display')) {
      fail('the instructions are missing');
    }

    const { tools } = await client.listTools();
    const names = tools.map((t) => t.name);
    if (JSON.stringify(names) !== JSON.stringify(kToolNames)) {
      fail(`unexpected tools: ${names.join(', ')}`);
    }

    const added = await client.callTool({ name: 'add_task',
      arguments: { title: 'Check the SDK client' } });
    if (added.isError) fail(`add_task failed: ${JSON.stringify(added)}`);
    const listed = await client.callTool({ name: 'list_tasks', arguments: {} });
    const text = listed.content?.[0]?.text ?? '';
    const found = listed.structuredContent?.tasks?.find((t) => t.title === 'Check the SDK client');
    if (listed.isError || !text.includes('Check the SDK client') || !found) {
      fail(`list_tasks does not show the new task: ${JSON.stringify(listed)}`);
    }
    if (tools[0].annotations?.readOnlyHint !== true) fail('list_tasks is not marked read-only');
    await checkBoard(client, tools, 'sdk');
    const unknown = await client.callTool({ name: 'no_such_tool', arguments: {} });
    if (!unknown.isError) fail('an unknown tool was not reported as a tool error');

    await client.close();
    if (transportError) fail(`the client reported an error: ${transportError}`);

    // A stateless server answers the client's optional GET for an event stream with 405 and
    // "Allow: POST"; the client must have taken that in its stride.
    const get = exchanges.find((e) => e.method === 'GET');
    if (get && (get.status !== 405 || get.allow !== 'POST')) {
      fail(`the GET for an event stream got ${get.status}`);
    }
    const posts = exchanges.filter((e) => e.method === 'POST');
    if (posts.some((e) => ![200, 202].includes(e.status))) fail('a POST was not answered');
    console.log(JSON.stringify({ url, server, exchanges }, null, 1));
    console.log('1 passed, 0 failed');
  } finally {
    stopServer(child);
  }
}

main().catch((error) => {
  console.error(`sdk_client: ${error.stack || error}`);
  process.exitCode = 1;
});
