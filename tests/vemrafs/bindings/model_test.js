// The model object on a drive that a daemon keeps: the derivations of the
// inode view, the patch functions, tree diffs and printed trees, and the
// two promise functions, read beside the running daemon. Expected values
// come from the mounted volume and the program's own commands (fs:lookup,
// query) wherever they can.
'use strict';

const test = require('node:test');
const assert = require('assert');
const childProcess = require('child_process');
const fs = require('fs');
const path = require('path');
const { Fixture, loadModule, waitFor } = require('./fixture');

const { DriveDB, model } = loadModule();

const DRIVE = 3;
const USER = 'addon@example.com';
const NONE = '0'.repeat(64);
// The content hash of no bytes: the empty blob's.
const EMPTY_SHA256 = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855';
// A stored name that the UNICODE safety escapes.
const ESCAPED_NAME = 'caret^{name}.txt';

let fixture;
test.before(() => {
  fixture = new Fixture();
});
test.after(() => fixture.cleanup());

// A plain Error (not a TypeError or another class) with exactly this text.
function assertError(call, text) {
  assert.throws(call, (err) => {
    assert.strictEqual(err.constructor, Error, `${err.constructor.name}: ${err.message}`);
    assert.strictEqual(err.message, text);
    return true;
  });
}

// A promise that rejects with exactly this string (not an Error).
async function assertRejects(promise, text) {
  await assert.rejects(promise, (reason) => {
    assert.strictEqual(typeof reason, 'string', `rejected with ${reason}`);
    assert.strictEqual(reason, text);
    return true;
  });
}

// The drive's seed on the test server: a nested folder, an empty folder,
// small files, two of them of equal content.
function makeSource(dir) {
  fs.mkdirSync(path.join(dir, 'folder', 'nested'), { recursive: true });
  fs.mkdirSync(path.join(dir, 'empty'));
  fs.writeFileSync(path.join(dir, 'folder', 'nested', 'deep.txt'), 'deep inside\n');
  fs.writeFileSync(path.join(dir, 'readme.txt'), 'hello from the seed\n');
  fs.writeFileSync(path.join(dir, 'rename-me.txt'), 'about to move\n');
  fs.writeFileSync(path.join(dir, 'copy-a.txt'), 'the same bytes twice\n');
  fs.writeFileSync(path.join(dir, 'copy-b.txt'), 'the same bytes twice\n');
}

// The program's answer for a path of the drive: [ino, stored path].
function lookup(db, drivePath) {
  const output = fixture.runOk(db, 'fs:lookup', String(DRIVE), drivePath);
  const match = /^(\d+) \d+ (.*)$/.exec(output.split('\n')[0]);
  assert.ok(match, `fs:lookup ${drivePath}: ${output}`);
  return [Number(match[1]), match[2]];
}

function inoOf(db, drivePath) {
  const [ino] = lookup(db, drivePath);
  assert.notStrictEqual(ino, 0, `${drivePath} is not in the drive`);
  return ino;
}

// The drive's local head once its changes are all committed, when that
// head differs from previous.
async function committedHead(db, previous) {
  let last = '';
  return waitFor(
    () => {
      last = fixture.runOk(db, 'query');
      const head = /^ *local_head +([0-9a-f]{64})$/m.exec(last);
      const clean = /local_patch +null \(clean\)/.test(last);
      return head && clean && head[1] !== previous ? head[1] : null;
    },
    `no new clean local head after ${previous}: ${last}`,
  );
}

// The 64-digit fields of what the program's query prints for an object
// id (a string) or an inode number.
function queried(db, what, ...names) {
  const output = fixture.runOk(db, 'query', typeof what === 'number' ? '--inode' : '--object', String(what));
  return names.map((name) => {
    const match = new RegExp(`^ *${name} +([0-9a-f]{64}) *$`, 'm').exec(output);
    assert.ok(match, `query ${what} has no ${name}: ${output}`);
    return match[1];
  });
}

// The root tree and parent of a commit.
function commitOf(db, id) {
  const [root, parent] = queried(db, id, 'root', 'parent');
  return { root, parent };
}

// Without the inode numbers, which a Patch object never takes back.
function withoutIno(patch) {
  return {
    inputs: patch.inputs.map(({ ino, ...rest }) => rest),
    operations: patch.operations,
  };
}

test('the model object over a drive the daemon keeps', async (t) => {
  if (!fixture.requireFuse(t)) return;

  // The server's drive, then a database with drive 3 on it and a daemon
  // that commits each change on its own.
  const serverRoot = fixture.path('server');
  fs.mkdirSync(serverRoot);
  const source = fixture.path('source');
  makeSource(source);
  const imported = childProcess.spawnSync(
    process.env.VEMRAFS_TEST_SERVER_BIN,
    ['import', '--root', serverRoot, 'http://127.0.0.1:1/addon/Drive', source],
    { encoding: 'utf8' },
  );
  assert.strictEqual(imported.status, 0, `import: ${imported.stdout}${imported.stderr}`);
  const origin = await fixture.startServer(serverRoot);
  const db = fixture.createDatabase({ drive: DRIVE, remote: `${origin}/addon/Drive`, user: USER });
  await fixture.startDaemon(db, { inproc: true });
  const synced = await committedHead(db, '');
  const mountPoint = fixture.mount(db, DRIVE, 'ModelVolume', fixture.path('base'));

  // Three changes, each committed before the next.
  const heads = [synced];
  fs.writeFileSync(path.join(mountPoint, 'written.txt'), 'written through the mount\n');
  heads.push(await committedHead(db, heads.at(-1)));
  fs.renameSync(path.join(mountPoint, 'rename-me.txt'), path.join(mountPoint, 'renamed.txt'));
  heads.push(await committedHead(db, heads.at(-1)));
  fs.writeFileSync(path.join(mountPoint, ESCAPED_NAME), 'an escaped name\n');
  heads.push(await committedHead(db, heads.at(-1)));
  const head = heads.at(-1);

  const instance = new DriveDB();
  instance.open(db);
  t.after(() => instance.close());

  const rootIno = inoOf(db, '/');
  const folderIno = inoOf(db, '/folder');
  const deepIno = inoOf(db, '/folder/nested/deep.txt');
  const readmeIno = inoOf(db, '/readme.txt');
  const escapedIno = inoOf(db, `/${ESCAPED_NAME}`);

  await t.test('derivePath', () => {
    assert.deepStrictEqual(model.derivePath(instance, rootIno), []);
    assert.deepStrictEqual(model.derivePath(instance, deepIno), ['folder', 'nested', 'deep.txt']);
    assert.strictEqual(model.derivePath(instance, 987654321), null);
    // The stored name comes back escaped, and that text finds the inode
    // again, through deriveIno and through the program's own decoding.
    const [escaped] = model.derivePath(instance, escapedIno);
    assert.notStrictEqual(escaped, ESCAPED_NAME);
    assert.strictEqual(model.deriveIno(instance, DRIVE, [escaped]), escapedIno);
    assert.deepStrictEqual(lookup(db, `/${escaped}`), [escapedIno, ESCAPED_NAME]);
  });

  await t.test('deriveIno', () => {
    assert.strictEqual(model.deriveIno(instance, DRIVE, ['FOLDER', 'Nested', 'DEEP.TXT']), deepIno);
    assert.strictEqual(model.deriveIno(instance, DRIVE, ['folder', 5]), undefined);
    assert.strictEqual(model.deriveIno(instance, DRIVE, []), rootIno);
    assert.strictEqual(model.deriveIno(instance, DRIVE, ['no such name']), null);
    assertError(() => model.deriveIno(instance, 7, []), "model.deriveIno() can't find root ino for drive");
  });

  await t.test('deriveAttributes, deriveEntries and deriveInodesToBlob', () => {
    const folder = model.deriveAttributes(instance, folderIno);
    assert.deepStrictEqual(Object.keys(folder), [
      'object_id', 'type', 'executable', 'time_last_accessed', 'time_created',
      'time_metadata_modified', 'time_content_modified', 'ino',
    ]);
    assert.strictEqual(folder.type, 16);
    assert.strictEqual(folder.ino, folderIno);
    assert.deepStrictEqual([folder.object_id], queried(db, folderIno, 'object_id'));

    const readme = model.deriveAttributes(instance, readmeIno);
    assert.deepStrictEqual(Object.keys(readme).slice(-2), ['file_blob_id', 'ino']);
    assert.strictEqual(readme.type, 32);
    assert.match(readme.file_blob_id, /^main-\d+-[0-9a-f]{64}$/);
    assert.deepStrictEqual([readme.object_id], queried(db, readmeIno, 'object_id'));
    assert.strictEqual(model.deriveAttributes(instance, 987654321), null);

    // The names as stored: the volume shows the same names, but the one
    // with "^{" in the escaped form that derivePath gives.
    const entries = model.deriveEntries(instance, rootIno);
    const [shownEscaped] = model.derivePath(instance, escapedIno);
    assert.ok(fs.readdirSync(mountPoint).includes(shownEscaped), fs.readdirSync(mountPoint).join(' '));
    const shown = fs.readdirSync(mountPoint).map((name) => (name === shownEscaped ? ESCAPED_NAME : name));
    assert.deepStrictEqual(entries.map((entry) => entry.name).sort(), shown.sort());
    for (const entry of entries) {
      assert.deepStrictEqual(Object.keys(entry).slice(-2), ['name', 'ino'], JSON.stringify(entry));
      assert.strictEqual(entry.ino, inoOf(db, `/${entry.name}`), entry.name);
      assert.strictEqual(entry.type, fs.statSync(path.join(mountPoint, entry.name)).isDirectory() ? 16 : 32);
    }
    assert.strictEqual(model.deriveEntries(instance, readmeIno), null);

    assert.deepStrictEqual(model.deriveInodesToBlob(instance, readme.file_blob_id), [readmeIno]);
    const copies = [inoOf(db, '/copy-a.txt'), inoOf(db, '/copy-b.txt')];
    const copyBlob = model.deriveAttributes(instance, copies[0]).file_blob_id;
    assert.deepStrictEqual(model.deriveInodesToBlob(instance, copyBlob).sort(), copies.sort());
    const unused = readme.file_blob_id.replace(/[0-9a-f]$/, (digit) => (digit === '0' ? '1' : '0'));
    assert.deepStrictEqual(model.deriveInodesToBlob(instance, unused), []);
    assertError(
      () => model.deriveInodesToBlob(instance, 'xyz'),
      'model.deriveInodesToBlob() expects 2 arguments: drive_db (DriveDB), blob_id (string)',
    );
  });

  await t.test('patches', () => {
    const p = model.patchFromCommit(instance, head);
    assert.ok(p.inputs.length >= 3 && p.operations.length >= 1, JSON.stringify(p));
    assert.deepStrictEqual(model.patchInvert(model.patchInvert(p)), withoutIno(p));
    const q = model.patchFromCommit(instance, heads[1]);

    const squashed = model.patchSquash([p]);
    assert.ok(Array.isArray(squashed.inputs) && Array.isArray(squashed.operations), JSON.stringify(squashed));
    const merged = model.patchMerge([['LEFT', p], ['RIGHT', q]]);
    assert.ok(Array.isArray(merged.inputs) && Array.isArray(merged.operations), JSON.stringify(merged));
    assert.deepStrictEqual(model.patchInvert({ inputs: [], operations: [] }), {
      inputs: [{ type: 'NONE' }, { type: 'ROOT' }],
      operations: [],
    });

    const mergeUsage = "model.patchMerge() expects at 1 argument: patches (['LEFT'|'RIGHT',Patch][])";
    const notPair = 'model.patchMerge() expects all array entries to be 2-sized arrays';
    assertError(() => model.patchMerge([['left', p]]), "model.patchMerge() expects array entries to have their first element be 'LEFT' or 'RIGHT'");
    assertError(() => model.patchMerge([[0, p]]), 'model.patchMerge() expects array entries to have their first element be a string');
    assertError(() => model.patchMerge([['LEFT', p, p]]), notPair);
    assertError(() => model.patchMerge([['LEFT', p], ['RIGHT']]), notPair);
    assertError(() => model.patchMerge([['LEFT', p]], 1), mergeUsage);
    assert.strictEqual(model.patchMerge([['LEFT', 1]]), undefined);

    const squashUsage = 'model.patchSquash() expects at 1 argument: patches (Patch[])';
    assertError(() => model.patchSquash(p, q), squashUsage);
    assertError(() => model.patchSquash(p), squashUsage);
    assert.strictEqual(model.patchSquash([1]), undefined);
    assert.strictEqual(model.patchSquash([p, 1]), undefined);
    assertError(() => model.patchInvert(), 'model.patchInvert() expects 1 argument: patch (Patch)');
  });

  await t.test('the Patch reader', () => {
    const invertUsage = 'model.patchInvert() expects 1 argument: patch (Patch)';
    const blob = model.deriveAttributes(instance, readmeIno).file_blob_id;
    const [prefix, digits] = [blob.slice(0, -64), blob.slice(-64)];
    // A valid patch: one change of a file below the root, with the input
    // and operation under test.
    const patch = (input, operation) => ({
      inputs: [{ type: 'NONE' }, { type: 'ROOT' }, { type: 'ENTRY', entry_name: 'readme.txt', parent_ref: 1, node_type: 32, ...input }],
      operations: [{ input_ref: 2, executable: [false, true], ...operation }],
    });
    const roundTrip = (value) => model.patchInvert(model.patchInvert(value));

    const accepted = [
      ['upper-case digits', {}, { blob: [null, prefix + digits.toUpperCase()] }],
      ['ROOT without node_type', {}, {}],
      ['time_created [-1, 0]', {}, { time_created: [-1, 0] }],
    ];
    for (const [what, input, operation] of accepted) {
      const back = roundTrip(patch(input, operation));
      assert.ok(back, what);
      if (operation.time_created) assert.deepStrictEqual(back.operations[0].time_created, [-1, 0], what);
      if (operation.blob) assert.deepStrictEqual(back.operations[0].blob, [null, blob], what);
    }
    for (const nodeType of [16.9, 272]) {
      const back = roundTrip({
        inputs: [{ type: 'NONE' }, { type: 'ROOT' }, { type: 'ENTRY', entry_name: 'folder', parent_ref: 1, node_type: nodeType }],
        operations: [{ input_ref: 2, executable: [false, true] }],
      });
      assert.strictEqual(back.inputs[2].node_type, 16, `node_type ${nodeType}`);
    }

    const refused = [
      ['63 digits', {}, { blob: [null, prefix + digits.slice(1)] }],
      ['65 digits', {}, { blob: [null, `${prefix}0${digits}`] }],
      ['a 0x prefix', {}, { blob: [null, `${prefix}0x${digits.slice(2)}`] }],
      ['a trailing space', {}, { blob: [null, `${blob} `] }],
      ['ENTRY without entry_name', { entry_name: undefined }, {}],
      ['type "entry"', { type: 'entry' }, {}],
      ['a blob of ["xyz", null]', {}, { blob: ['xyz', null] }],
      ['executable of one element', {}, { executable: [true] }],
      ['an xattr value that is a number', {}, { xattrs_to_set: { 'user.a': [null, 1] } }],
      ['an input_ref of 99', {}, { input_ref: 99 }],
    ];
    for (const [what, input, operation] of refused) {
      const value = patch(input, operation);
      if ('entry_name' in input && input.entry_name === undefined) delete value.inputs[2].entry_name;
      assertError(() => model.patchInvert(value), invertUsage);
    }

    // No-op pairs are dropped, empty values come back null, and a typed
    // array of another element type is read as its bytes.
    const back = roundTrip(patch({}, {
      executable: [true, true],
      blob: [null, null],
      xattrs_to_set: { 'user.a': [null, new Uint8Array(0)], 'user.b': [null, new Uint16Array([0x0201])] },
    }));
    assert.deepStrictEqual(Object.keys(back.operations[0]), ['input_ref', 'xattrs_to_set']);
    assert.deepStrictEqual(back.operations[0].xattrs_to_set['user.a'], [null, null]);
    assert.deepStrictEqual(back.operations[0].xattrs_to_set['user.b'], [null, new Uint8Array([1, 2])]);
  });

  await t.test('refused patches and roots leave the process working', () => {
    const bad = {
      inputs: [{ type: 'NONE' }, { type: 'ROOT' }, { type: 'ENTRY', entry_name: 'readme.txt', parent_ref: 1, node_type: 32 }],
      operations: [{ input_ref: 99, executable: [false, true] }],
    };
    assertError(() => model.patchInvert(bad), 'model.patchInvert() expects 1 argument: patch (Patch)');
    const linkUsage =
      'model.patchLinkInputsToObjects() expects 3 arguments: drive_db (DriveDB), patch (Patch), root_object_id (string)';
    const p = model.patchFromCommit(instance, head);
    assertError(() => model.patchLinkInputsToObjects(instance, bad, NONE), linkUsage);
    assertError(() => model.patchLinkInputsToObjects(instance, p, NONE), linkUsage);
    assertError(() => model.patchLinkInputsToObjects(instance, p), linkUsage);

    // The inputs name nodes of the state before the commit.
    const root = commitOf(db, commitOf(db, head).parent).root;
    const objects = model.patchLinkInputsToObjects(instance, p, root, 'surplus');
    assert.strictEqual(objects.length, p.inputs.length);
    assert.deepStrictEqual(objects.slice(0, 2), [NONE, root]);
    const missing = {
      inputs: [{ type: 'NONE' }, { type: 'ROOT' }, { type: 'ENTRY', entry_name: 'no such file', parent_ref: 1, node_type: 32 }],
      operations: [{ input_ref: 2, executable: [false, true] }],
    };
    assertError(() => model.patchLinkInputsToObjects(instance, missing, root), 'ENTRY_NOT_FOUND');
  });

  await t.test('treeDiff, treeAtCommit and compareHeads', async () => {
    const commitA = commitOf(db, heads[1]);
    const commitB = commitOf(db, head);
    const diff = model.treeDiff(instance, commitA.root, commitB.root);
    assert.deepStrictEqual(await model.compareHeads(instance, heads[1], head), diff);
    assert.deepStrictEqual(model.treeDiff(instance, commitB.root, commitB.root).operations, []);
    assertError(
      () => model.treeDiff(instance, commitA.root),
      'model.treeDiff() expects 3 arguments: drive_db (DriveDB), root_a (string), root_b (string)',
    );
    assertError(() => model.treeDiff(instance, commitA.root, 'ab'.repeat(32)), 'model.treeDiff() failed');

    // Printed on the process's standard output: in a child process.
    const script = `
      const { DriveDB, model } = require(process.env.VEMRAFS_NODE_MODULE);
      const instance = new DriveDB();
      instance.open(process.argv[1]);
      const result = model.treeAtCommit(instance, process.argv[2]);
      instance.close();
      process.stdout.write('returned ' + typeof result + '\\n');`;
    const printed = childProcess.spawnSync(process.execPath, ['-e', script, db, head], { encoding: 'utf8' });
    assert.strictEqual(printed.status, 0, printed.stderr);
    const lines = printed.stdout.split('\n');
    assert.strictEqual(lines[0], `Tree at commit ${head}:`, printed.stdout);
    assert.ok(lines.some((line) => /^ {2}folder \([0-9a-f]{16}\)\/$/.test(line)), printed.stdout);
    assert.ok(lines.some((line) => /^ {6}deep\.txt \([0-9a-f]{16}\)$/.test(line)), printed.stdout);
    assert.ok(lines.includes('returned undefined'), printed.stdout);

    const fileObject = model.deriveAttributes(instance, readmeIno).object_id;
    assertError(() => model.treeAtCommit(instance, fileObject), 'model.treeAtCommit() object is not a commit or tree');
    assertError(() => model.treeAtCommit(instance, 'ab'.repeat(32)), 'model.treeAtCommit() object not found');
  });

  await t.test('compareHeads', async () => {
    assert.deepStrictEqual(await model.compareHeads(instance, NONE, NONE), { inputs: [], operations: [] });
    // A NONE head stands for the first commit of the other head's history.
    // The server drive's first commit has a tree the client never fetches,
    // so both orders reject there; a local drive keeps its first tree, and
    // the program makes its second commit without a daemon.
    await assertRejects(model.compareHeads(instance, NONE, head), 'compareHeads() failed');
    await assertRejects(model.compareHeads(instance, head, NONE), 'compareHeads() failed');
    const localDb = fixture.createDatabase({ drive: 5 });
    const localHead = () => /^ *local_head +([0-9a-f]{64})$/m.exec(fixture.runOk(localDb, 'query'))[1];
    const first = localHead();
    // The empty blob: link:blob takes only blobs a client can read.
    fixture.runOk(localDb, 'link:blob', '5', 'linked.txt', `main-0-${EMPTY_SHA256}`);
    fixture.runOk(localDb, 'commit', '5');
    const second = localHead();
    assert.deepStrictEqual(commitOf(localDb, second).parent, first);
    const local = new DriveDB();
    local.open(localDb);
    try {
      const [firstRoot, secondRoot] = [commitOf(localDb, first).root, commitOf(localDb, second).root];
      const forward = model.treeDiff(local, firstRoot, secondRoot);
      assert.ok(forward.operations.length > 0, JSON.stringify(forward));
      assert.deepStrictEqual(await model.compareHeads(local, NONE, second), forward);
      assert.deepStrictEqual(await model.compareHeads(local, second, NONE), model.treeDiff(local, secondRoot, firstRoot));
    } finally {
      local.close();
    }

    const tree = commitOf(db, head).root;
    await assertRejects(model.compareHeads(instance, 'ab'.repeat(32), head), 'compareHeads() failed');
    await assertRejects(model.compareHeads(instance, head, tree), 'compareHeads() failed');
    assertError(
      () => model.compareHeads(instance, head.slice(1), head),
      'model.compareHeads() expects 3 arguments: drive_db (DriveDB), head_a (string), head_b (string)',
    );
  });

  await t.test('computeStorageStats', async () => {
    // The committed files the volume shows, walked with the file system;
    // the copies share one blob and count twice.
    const expected = { total_num_blobs: 0, total_size: 0 };
    // The volume's own files (.VolumeIcon.icns, .fseventsd) stay out of
    // sync and do not count.
    const walk = (dir) => {
      for (const name of fs.readdirSync(dir).filter((entry) => !entry.startsWith('.'))) {
        const full = path.join(dir, name);
        const stat = fs.statSync(full);
        if (stat.isDirectory()) {
          walk(full);
          continue;
        }
        const blob = model.deriveAttributes(instance, inoOf(db, `/${path.relative(mountPoint, full)}`)).file_blob_id;
        if (blob.startsWith('draft-')) continue;
        expected.total_num_blobs += 1;
        expected.total_size += stat.size;
      }
    };
    // Uploads may still turn drafts into committed blobs, and the commit
    // that records a finished upload comes a moment after the volume shows
    // it: compare once the walk gives the same before and after the count
    // and the totals have caught up with it.
    let last;
    let walked;
    await waitFor(async () => {
      expected.total_num_blobs = expected.total_size = 0;
      walk(mountPoint);
      const before = { ...expected };
      last = await model.computeStorageStats(instance, DRIVE);
      expected.total_num_blobs = expected.total_size = 0;
      walk(mountPoint);
      walked = JSON.stringify(expected);
      return JSON.stringify(before) === walked && JSON.stringify(last) === walked;
    }, 'the drive kept changing, or its totals never matched the volume').catch((error) => {
      throw new Error(`${error.message}: totals ${JSON.stringify(last)}, volume ${walked}`);
    });
    assert.deepStrictEqual(last, expected);
    assert.ok(expected.total_num_blobs >= 6, JSON.stringify(expected));

    const emptyDb = fixture.createDatabase({ drive: 4 });
    const empty = new DriveDB();
    empty.open(emptyDb);
    assert.deepStrictEqual(await model.computeStorageStats(empty, 4), { total_num_blobs: 0, total_size: 0 });
    empty.close();
    assertError(
      () => model.computeStorageStats(instance, '3'),
      'model.computeStorageStats() expects 2 arguments: drive_db (DriveDB), drive_num (number)',
    );
  });

  await t.test('closed instances, other objects and close during a worker', async () => {
    const closed = new DriveDB();
    const p = model.patchFromCommit(instance, head);
    const blob = model.deriveAttributes(instance, readmeIno).file_blob_id;
    const calls = [
      ['derivePath', (d) => model.derivePath(d, 1)],
      ['deriveIno', (d) => model.deriveIno(d, DRIVE, [])],
      ['deriveAttributes', (d) => model.deriveAttributes(d, 1)],
      ['deriveEntries', (d) => model.deriveEntries(d, 1)],
      ['deriveInodesToBlob', (d) => model.deriveInodesToBlob(d, blob)],
      ['patchFromCommit', (d) => model.patchFromCommit(d, head)],
      ['patchLinkInputsToObjects', (d) => model.patchLinkInputsToObjects(d, p, head)],
      ['treeDiff', (d) => model.treeDiff(d, head, head)],
      ['treeAtCommit', (d) => model.treeAtCommit(d, head)],
      ['compareHeads', (d) => model.compareHeads(d, NONE, NONE)],
      ['computeStorageStats', (d) => model.computeStorageStats(d, DRIVE)],
    ];
    const usage = {
      derivePath: 'model.derivePath() expects 2 arguments: drive_db (DriveDB), ino (number)',
      deriveIno: 'model.deriveIno() expects 3 arguments: drive_db (DriveDB), drive_num (number), path (string[])',
      deriveAttributes: 'model.deriveAttributes() expects 2 arguments: drive_db (DriveDB), ino (number)',
      deriveEntries: 'model.deriveEntries() expects 2 arguments: drive_db (DriveDB), ino (number)',
      deriveInodesToBlob: 'model.deriveInodesToBlob() expects 2 arguments: drive_db (DriveDB), blob_id (string)',
    };
    for (const [name, call] of calls) {
      assertError(() => call(closed), `model.${name}() failed: DB is not open`);
      assertError(() => call({}), usage[name] || `model.${name}() invalid drive_db provided`);
    }
    assert.deepStrictEqual(
      Object.keys(model),
      ['derivePath', 'deriveIno', 'deriveAttributes', 'deriveEntries', 'deriveInodesToBlob', 'patchInvert',
        'patchSquash', 'patchMerge', 'patchFromCommit', 'patchLinkInputsToObjects', 'treeDiff', 'treeAtCommit',
        'compareHeads', 'computeStorageStats'],
    );

    for (const name of Object.keys(model)) assert.strictEqual(model[name].name, '', name);

    // The worker counts on its instance until it has settled: close and
    // open are refused meanwhile, and the instance stays open.
    const running = model.compareHeads(instance, heads[1], head);
    assertError(() => instance.close(), 'DriveDB.close() failed: a background task is still running');
    assertError(() => instance.open(db), 'DriveDB.open() failed: a background task is still running');
    assert.deepStrictEqual(model.deriveIno(instance, DRIVE, []), rootIno);
    await running;
    assert.strictEqual(instance.close(), undefined);
    instance.open(db);
  });
});
