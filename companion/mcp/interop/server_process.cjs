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

module.exports = { startServer };
