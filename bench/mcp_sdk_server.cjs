// A reference for the MCP endpoint's load benchmark: the smallest stateless MCP server written
// with the official TypeScript SDK (Node's http module, a new server and transport per request,
// JSON replies), with one tool list_tasks that lists N made-up tasks like the fake tools do.
//
// node mcp_sdk_server.cjs [--port N] [--tasks N]   prints "Listening on 127.0.0.1:PORT"
// VELMORA_NPM_DIR: where scripts/install-npm-deps.sh put the packages (default build-npm/).
'use strict';
const http = require('node:http');
const path = require('node:path');
const { createRequire } = require('node:module');

const npmDir = process.env.VELMORA_NPM_DIR || path.resolve(__dirname, '..', 'build-npm');
const npmRequire = createRequire(path.join(npmDir, 'package.json'));
const { McpServer } = npmRequire('@modelcontextprotocol/sdk/server/mcp.js');
const { StreamableHTTPServerTransport } =
  npmRequire('@modelcontextprotocol/sdk/server/streamableHttp.js');

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 && at + 1 < args.length ? Number(args[at + 1]) : fallback;
};
const port = option('--port', 0);
const tasks = option('--tasks', 10);
const text = Array.from({ length: tasks },
  (_, i) => `- [ ] Task number ${i + 1} (id: TASK-${i + 1})`).join('\n');

function makeServer() {
  const server = new McpServer({ name: 'reference', version: '1.0.0' });
  server.registerTool('list_tasks', { description: 'List every task.' },
    async () => ({ content: [{ type: 'text', text }] }));
  return server;
}

const httpServer = http.createServer((req, res) => {
  if (req.method !== 'POST' || req.url !== '/mcp') {
    res.writeHead(405, { Allow: 'POST' }).end();
    return;
  }
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', async () => {
    let body;
    try {
      body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    } catch {
      res.writeHead(400).end();
      return;
    }
    const server = makeServer();
    const transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: undefined, enableJsonResponse: true });
    res.on('close', () => { transport.close(); server.close(); });
    await server.connect(transport);
    await transport.handleRequest(req, res, body);
  });
});
httpServer.listen(port, '127.0.0.1', () => {
  console.log(`Listening on 127.0.0.1:${httpServer.address().port}`);
});
