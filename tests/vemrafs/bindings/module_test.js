// The module as node loads it: what it exports, what its binary exports
// and needs, and the DriveDB class's shape.
'use strict';

const test = require('node:test');
const assert = require('assert');
const childProcess = require('child_process');
const { loadModule } = require('./fixture');

const MODULE_PATH = process.env.VEMRAFS_NODE_MODULE;

function runTool(tool, ...args) {
  const result = childProcess.spawnSync(tool, args, { encoding: 'utf8' });
  if (result.error) throw result.error;
  assert.strictEqual(result.status, 0, `${tool} ${args.join(' ')}: ${result.stderr}`);
  return result.stdout;
}

test('the binary exports only its two entry points and needs no OpenSSL library', () => {
  const defined = runTool('nm', '-D', '--defined-only', MODULE_PATH)
    .split('\n')
    .filter((line) => line.trim())
    .map((line) => line.trim().split(/\s+/).pop())
    .sort();
  assert.deepStrictEqual(defined, ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);

  const needed = runTool('readelf', '-d', MODULE_PATH)
    .split('\n')
    .filter((line) => line.includes('(NEEDED)'));
  assert.ok(needed.length > 0);
  for (const line of needed) assert.doesNotMatch(line, /libcrypto|libssl/);
});

test('every symbol binds when the module loads with LD_BIND_NOW', () => {
  // The link cannot refuse undefined symbols (node supplies napi_* at load
  // time) and node binds lazily, so a missing library would otherwise only
  // show at the first call of one of its functions.
  const script = `const m = require(${JSON.stringify(MODULE_PATH)}); new m.DriveDB().close();`;
  const result = childProcess.spawnSync(process.execPath, ['-e', script], {
    encoding: 'utf8',
    env: { ...process.env, LD_BIND_NOW: '1' },
  });
  assert.strictEqual(result.status, 0, result.stderr);
});

test('exports start with DriveDB, whose methods are fixed properties of its prototype', () => {
  const addon = loadModule();
  const keys = Object.keys(addon);
  assert.strictEqual(keys[0], 'DriveDB');
  assert.strictEqual(typeof addon.DriveDB, 'function');
  assert.strictEqual(addon.DriveDB.name, 'DriveDB');

  const methods = Object.getOwnPropertyNames(addon.DriveDB.prototype).filter((name) => name !== 'constructor');
  for (const name of ['open', 'close', 'getVersion']) assert.ok(methods.includes(name), name);
  for (const name of methods) {
    const descriptor = Object.getOwnPropertyDescriptor(addon.DriveDB.prototype, name);
    assert.strictEqual(typeof descriptor.value, 'function', name);
    assert.deepStrictEqual(
      { writable: descriptor.writable, enumerable: descriptor.enumerable, configurable: descriptor.configurable },
      { writable: false, enumerable: false, configurable: false },
      name,
    );
  }
});

test('loading the module a second time, in a worker thread, gives a working class there too', async () => {
  // Each environment registers the module anew; the one database claim
  // table is shared by all of them.
  const { Worker } = require('worker_threads');
  const worker = new Worker(
    `const { parentPort } = require('worker_threads');
     const { DriveDB } = require(${JSON.stringify(MODULE_PATH)});
     const db = new DriveDB();
     try { db.getVersion(); } catch (err) { parentPort.postMessage(err.message); }`,
    { eval: true },
  );
  const [message] = await require('events').once(worker, 'message');
  assert.strictEqual(message, 'DriveDB.getVersion() failed: DB is not open');
  await require('events').once(worker, 'exit');
});

test('a process that loads the module only in a worker thread exits cleanly', () => {
  const workerSource = `const { DriveDB } = require(${JSON.stringify(MODULE_PATH)}); new DriveDB();`;
  const script = `new (require('worker_threads').Worker)(${JSON.stringify(workerSource)}, { eval: true });`;
  const result = childProcess.spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
  assert.strictEqual(result.signal, null, `ended by ${result.signal}: ${result.stderr}`);
  assert.strictEqual(result.status, 0, result.stderr);
});
