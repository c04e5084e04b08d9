// Module hooks that let the conformance runner start on Node 20 (Debian's and the CI's): its
// command-line module imports fs.globSync, which Node has from 22 on, at load time. The runner
// uses it only for its tier-check and report commands, never for the server scenarios, so the
// import is served by node:fs plus a globSync that says what is missing. Installed by
// conformance.cjs with --import node20_register.mjs when the running Node lacks fs.globSync.
const kCompat = 'velmora-compat:fs';

export async function resolve(specifier, context, next) {
  if ((specifier === 'fs' || specifier === 'node:fs') &&
      context.parentURL?.includes('/@modelcontextprotocol/conformance/')) {
    return { url: kCompat, shortCircuit: true };
  }
  return next(specifier, context);
}

export async function load(url, context, next) {
  if (url === kCompat) {
    return {
      format: 'module',
      shortCircuit: true,
      source: `import * as fs from 'node:fs';
export * from 'node:fs';
export default fs.default;
export function globSync() { throw new Error('fs.globSync needs Node 22 or later'); }`,
    };
  }
  return next(url, context);
}
