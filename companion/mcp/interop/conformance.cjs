// Runs the official MCP conformance runner (@modelcontextprotocol/conformance) against the
// endpoint: every server scenario that applies to a tools-only, stateless server, in both eras.
// A scenario passes when each of its checks succeeds, except the checks listed under it below,
// which need fixture tools or features this server does not have (docs/mcp.md says why).
//
// node conformance.cjs --url http://127.0.0.1:PORT/mcp
// node conformance.cjs SERVER [ARGS...]   starts SERVER (see sdk_client.cjs) and stops it
// VELMORA_NPM_DIR: where scripts/install-npm-deps.sh put the packages (default build-npm/).
'use strict';
// The packages need Node 20 or later; an older Node is reported as a skipped test (exit 77),
// not as a pass.
if (Number(process.versions.node.split('.')[0]) < 20) {
  console.log(`skipped: ${process.version} is too old for the conformance runner (Node 20 or later)`);
  process.exit(77);
}
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { serverFromArguments, stopServer } = require('./server_process.cjs');

const npmDir = process.env.VELMORA_NPM_DIR ||
  path.resolve(__dirname, '..', '..', '..', 'build-npm');
const runner = path.join(npmDir, 'node_modules', '@modelcontextprotocol', 'conformance', 'dist',
  'index.js');

// Scenario → the check ids that do not apply here.
const kScenarios = {
  'server-initialize': [],
  'ping': [],
  'tools-list': [],
  'tools-call-error': [],
  'dns-rebinding-protection': [],
  // -32021 needs a tool that asks the client for sampling; no tool here asks the client for
  // anything.
  'server-stateless': ['sep-2575-server-rejects-undeclared-capability',
    'sep-2575-missing-capability-http-400'],
  // Prompts and resources are not served at all.
  'caching': ['sep-2549-prompts-list-caching-hints', 'sep-2549-resources-list-caching-hints',
    'sep-2549-resources-templates-list-caching-hints'],
  'http-header-validation': [],
};

function runScenario(url, scenario, outputDir) {
  const nodeArgs = [];
  if (typeof fs.globSync !== 'function') {
    nodeArgs.push('--import', path.join(__dirname, 'node20_register.mjs'));
  }
  const args = [...nodeArgs, runner, 'server', '--url', url, '--scenario', scenario,
    '--timeout', '60000', '-o', outputDir];
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    child.on('error', reject);
    child.on('exit', () => resolve(output));
  });
}

function checksIn(dir) {
  const found = [];
  const walk = (d) => {
    for (const entry of fs.readdirSync(d, { withFileTypes: true })) {
      const full = path.join(d, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.name === 'checks.json') found.push(...JSON.parse(fs.readFileSync(full)));
    }
  };
  walk(dir);
  return found;
}

async function main() {
  const { child, url } = await serverFromArguments(process.argv.slice(2),
    'conformance.cjs --url URL | SERVER [ARGS...]');
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-conformance-'));
  let failed = 0;
  let passed = 0;
  try {
    for (const [scenario, notApplicable] of Object.entries(kScenarios)) {
      const outputDir = path.join(work, scenario);
      const output = await runScenario(url, scenario, outputDir);
      const checks = fs.existsSync(outputDir) ? checksIn(outputDir) : [];
      const problems = checks.filter((c) => ['FAILURE', 'WARNING'].includes(c.status) &&
        !notApplicable.includes(c.id));
      const succeeded = checks.filter((c) => c.status === 'SUCCESS').length;
      if (checks.length === 0 || succeeded === 0 || problems.length > 0) {
        ++failed;
        console.log(`FAIL ${scenario}`);
        for (const p of problems) console.log(`  ${p.status} ${p.id}: ${p.errorMessage ?? ''}`);
        if (checks.length === 0) console.log(output);
      } else {
        ++passed;
        console.log(`ok   ${scenario} (${succeeded} checks)`);
      }
    }
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
    stopServer(child);
  }
  console.log(`${passed} passed, ${failed} failed`);
  if (failed > 0) process.exitCode = 1;
}

main().catch((error) => {
  console.error(`conformance: ${error.stack || error}`);
  process.exitCode = 1;
});
