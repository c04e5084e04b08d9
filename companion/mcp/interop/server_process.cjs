// Starts a server process that prints "Listening on 127.0.0.1:PORT" and resolves with the child
// and the endpoint's URL, for the interoperability scripts.
'use strict';
const { spawn } = require('node:child_process');

function startServer(command, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'inherit'] });
    let seen = '';
    const timer = setTimeout(() => reject(new Error('the server did not report listening')),
      20000);
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`the server exited early (${code})`)));
    child.stdout.on('data', (data) => {
      seen += data;
      const match = /Listening on 127\.0\.0\.1:(\d+)/.exec(seen);
      if (match) {
        clearTimeout(timer);
        resolve({ child, url: `http://127.0.0.1:${match[1]}/mcp` });
      }
    });
  });
}

// The scripts' command line: `--url URL` for an endpoint that runs already, or a server to start
// (its program and arguments). Resolves with { url, child } (child absent for --url).
async function serverFromArguments(argv, usage) {
  if (argv[0] === '--url' && argv[1]) return { url: argv[1] };
  if (argv.length > 0 && argv[0] !== '--url') return startServer(argv[0], argv.slice(1));
  throw new Error(`usage: ${usage}`);
}

// Ends a server that serverFromArguments started (nothing for --url).
function stopServer(child) {
  if (!child) return;
  child.removeAllListeners('exit');
  child.kill('SIGTERM');
}

module.exports = { startServer, serverFromArguments, stopServer };
