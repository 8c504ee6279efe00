// The module's code objects and name functions, and the blob draft codecs
// that need no database: every member against the numbers written out
// here (the daemon, the database and the wire use these), Blob.write and
// Blob.read round trips and refusals, the record readers' argument errors,
// and Blob.computeFinishedBlobId.
'use strict';

const test = require('node:test');
const assert = require('assert');
const crypto = require('crypto');
const { loadModule } = require('./fixture');

const addon = loadModule();
const F = 'function';

// Each object's members in order: [name, value], a function given as F.
const EMPTY_SHA256 = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855';
const MEMBERS = {
  Object: [
    ['TYPE_TREE_NODE', 16],
    ['TYPE_FILE_NODE', 32],
    ['TYPE_COMMIT', 48],
    ['OBJECT_NONE', '0'.repeat(64)],
    ['read', F],
  ],
  Blob: [
    ['FLAG_LOCAL', 16],
    ['FLAG_FROZEN', 32],
    ['FLAG_FINISHED', 64],
    ['BLOB_NONE', `main-0-${EMPTY_SHA256}`],
    ['CHUNK_SIZE', 8388608],
    ['computeFinishedBlobId', F],
    ['read', F],
    ['write', F],
  ],
  MountState: [
    ['MOUNTING', 1],
    ['MOUNTED', 2],
    ['UNMOUNTING', 3],
    ['UNMOUNTED', 4],
    ['MOUNT_FAILED', 5],
    ['NOT_INSTALLED', 6],
    ['read', F],
  ],
  DriveConnectionState: [
    ['INITIAL', 0],
    ['PENDING_AUTH', 1],
    ['CONNECTING', 2],
    ['DISCONNECTING', 3],
    ['HANDSHAKE', 4],
    ['IDLE', 5],
    ['PULLING', 6],
    ['PUSHING', 7],
    ['CONNECTION_TEMP_LOST', 8],
    ['ERROR_AUTH', 12],
    ['ERROR_NETWORK', 11],
    ['ERROR_FATAL', 13],
  ],
  AuthResult: [
    ['SUCCESS', 0],
    ['ERR_NO_TOKEN', 1],
    ['ERR_INVALID_REQUEST', 2],
    ['ERR_HTTP_ABORTED', 3],
    ['ERR_HTTP_NETWORK_FAILED', 4],
    ['ERR_HTTP_STATUS_CODE_WRONG', 5],
    ['ERR_INVALID_RESPONSE', 6],
    ['ERR_NO_SUPPORTED_SCHEMES', 7],
    ['ERR_INVALID_SCHEME', 8],
    ['ERR_PERMISSION_DENIED', 9],
    ['ERR_DATABASE', 10],
    ['ERR_INVALID_TOKEN', 11],
  ],
  BlobTransferState: [
    ['NOT_OPEN', 1],
    ['OPENING', 2],
    ['SENDING_UPDATE', 3],
    ['SYNCED', 4],
    ['FINISHED', 5],
    ['ERR_CACHE_FILE', 9],
  ],
  RequestStatus: [
    ['INITIAL', 0],
    ['PEER_UPLOAD_PENDING', 1],
    ['QUEUED', 2],
    ['ACTIVE', 3],
    ['SUCCESS', 4],
    ['ERR', 5],
    ['ERR_STALE_INO', 7],
    ['ERR_TIMED_OUT', 6],
    ['ERR_HTTP_NETWORK_FAILED', 8],
    ['ERR_HTTP_ABORTED', 9],
    ['ERR_HTTP_STATUS_CODE_WRONG', 10],
    ['ERR_HTTP_CONTENT_WRONG', 12],
    ['ERR_CACHE_FILE_OPEN', 13],
    ['ERR_CACHE_FILE_WRITE', 14],
    ['ERR_PEER', 15],
    ['ERR_DRIVE_CONN_OFFLINE', 16],
  ],
  ChunkState: [
    ['DIRTY', 0],
    ['READY_TO_HASH', 1],
    ['HASHING', 2],
    ['READY_TO_PRESIGN', 3],
    ['PRESIGNING', 4],
    ['READY_TO_UPLOAD', 5],
    ['UPLOADING', 6],
    ['UPLOAD_DONE', 7],
    ['UPLOAD_FAILED', 8],
    ['FETCHING_FOR_UPLOAD', 9],
  ],
  NetworkState: [['read', F]],
  BasicNetworkState: [['read', F]],
  Event: [
    ['CONFIG_CHANGE', 1],
    ['MOUNT_STATE_CHANGE', 2],
    ['LOCAL_PATCH_CHANGE', 3],
    ['LOCAL_HEAD_COMMIT', 4],
    ['TRANSFERS_CHANGE', 5],
    ['DRIVE_CONN_STATE_CHANGE', 6],
    ['DRIVE_CONN_PEER_CHANGE', 7],
    ['DOWNLOADER_UPDATE', 8],
    ['READ_REQUEST_START', 9],
    ['READ_REQUEST_CHANGE', 10],
    ['READ_AHEAD_CANCEL', 11],
    ['AUTH_TOKEN_CHANGE', 12],
    ['AUTH_TOKEN_USED', 13],
    ['PINS_CHANGE', 20],
    ['CACHE_WATCH_UPDATE', 21],
    ['UNSAFE_NAME_WARNING', 23],
  ],
  Message: [
    ['TYPE_CONNECT', 1],
    ['TYPE_CONNECT_RESPONSE', 2],
    ['TYPE_HEAD', 3],
    ['TYPE_SET_HEAD', 4],
    ['TYPE_SET_HEAD_ERR', 5],
    ['TYPE_REQ_OBJECTS', 6],
    ['TYPE_OBJECT', 7],
    ['TYPE_MULTI_OBJECT', 17],
    ['TYPE_BLOB_OPEN', 8],
    ['TYPE_BLOB_UPDATE', 10],
    ['TYPE_BLOB_CLOSE', 11],
    ['TYPE_BLOB_ERR', 12],
    ['read', F],
    ['writeConnect', F],
    ['writeBlobOpen', F],
    ['writeBlobUpdate', F],
    ['writeBlobClose', F],
    ['applyBlobUpdate', F],
    ['TYPE_IPC_HOST_ACCEPTED', 193],
    ['TYPE_IPC_RPC_RES', 195],
    ['TYPE_IPC_EVENT', 198],
    ['writeRequestObjects', F],
    ['writeIPCHostRegister', F],
    ['writeRemoteProcedureCall', F],
    ['writeIPCEventAddListener', F],
    ['writeIPCEventRemoveListener', F],
    ['PROTOCOL', 'vemrafs-host-v1'],
  ],
  MessageConnectResponse: [
    ['SUCCESS', 0],
    ['ERR_DRIVE_UNAVAILABLE', 1],
    ['ERR_ALREADY_CONNECTED', 2],
    ['ERR_ACCESS_DENIED', 3],
    ['ERR_TOKEN_INVALID', 4],
    ['ERR_TOKEN_EXPIRED', 5],
    ['ERR_INVALID_REAUTH', 6],
    ['ERR_INVALID_REQUEST', 7],
    ['ERR_FEATURE_NOT_SUPPORTED', 8],
  ],
  MessageBlobError: [
    ['NOT_FOUND', 1],
    ['NOT_OPEN', 2],
    ['ALREADY_OPEN', 3],
    ['BLOB_IS_COMMITTED', 4],
    ['BLOB_IS_FROZEN', 5],
    ['NOT_OWNER', 6],
    ['INVALID_UPDATE', 7],
    ['SERVER_ERROR', 8],
  ],
  NameSafety: [
    ['UNICODE', 0],
    ['MACOS', 1],
    ['WINDOWS', 2],
    ['ALL', 3],
  ],
};
const EXPORTED_NAMES = [...Object.keys(MEMBERS), 'nameUnsafeToSafe', 'nameSafeToUnsafe'];

const BLOB_WRITE_USAGE = 'Blob.write() expects one argument: blob (Blob)';
const COMPUTE_USAGE = 'computeFinishedBlobId() expects two arguments: file_size (number), chunk_ids (ChunkId[])';
const UNSAFE_TO_SAFE_USAGE =
  'nameUnsafeToSafe() expects two arguments: name_unsafe (string), name_safety (NameSafety)';
const SAFETY_RANGE =
  'name_safety must be one of: NameSafety.UNICODE, NameSafety.MACOS, NameSafety.WINDOWS, NameSafety.ALL';
const SAFE_TO_UNSAFE_USAGE = 'nameSafeToUnsafe() expects one argument: name_safe (string)';
const CHUNK = 8388608;

function chunkId(n) {
  return crypto.createHash('md5').update(`chunk ${n}`).digest('hex');
}

function throwsText(fn, text, what = text) {
  assert.throws(fn, (err) => err instanceof Error && err.message === text, what);
}

test('the exports run DriveDB, the seventeen code objects and name functions, then model', () => {
  const keys = Object.keys(addon);
  assert.deepStrictEqual(keys.slice(0, 1 + EXPORTED_NAMES.length), ['DriveDB', ...EXPORTED_NAMES]);
  // The model functions, where this build has them, come last.
  assert.ok(['', 'model'].includes(keys.slice(1 + EXPORTED_NAMES.length).join()), keys.join());
  assert.strictEqual(typeof addon.nameUnsafeToSafe, 'function');
  assert.strictEqual(typeof addon.nameSafeToUnsafe, 'function');
});

test('every code object has its members in order with the values the core uses', () => {
  for (const [name, members] of Object.entries(MEMBERS)) {
    const object = addon[name];
    assert.deepStrictEqual(Object.keys(object), members.map(([key]) => key), `${name} keys`);
    for (const [key, value] of members) {
      if (value === F) assert.strictEqual(typeof object[key], 'function', `${name}.${key}`);
      else assert.strictEqual(object[key], value, `${name}.${key}`);
    }
  }
  // Gaps stay gaps.
  assert.ok(!Object.values(addon.Blob).includes(128));
  for (const id of [14, 15, 16, 17, 18, 19, 22, 254, 255]) assert.ok(!Object.values(addon.Event).includes(id), id);
  assert.ok(!Object.values(addon.MountState).includes(0));
});

test('nameUnsafeToSafe escapes per level and checks its arguments', () => {
  const { nameUnsafeToSafe, NameSafety } = addon;
  const cases = [
    ['..', NameSafety.MACOS, '^{2e2e}'],
    ['.', NameSafety.MACOS, '^{2e}'],
    ['..', NameSafety.UNICODE, '..'],
    ['a:b', NameSafety.MACOS, 'a:b'],
    ['a:b', NameSafety.WINDOWS, 'a^{3a}b'],
    // 2.9 drops its fraction: WINDOWS.
    ['a:b', 2.9, 'a^{3a}b'],
    ['a\u0001b', NameSafety.UNICODE, 'a^{01}b'],
    ['', NameSafety.ALL, ''],
  ];
  for (const [name, level, expected] of cases) {
    assert.strictEqual(nameUnsafeToSafe(name, level), expected, `${JSON.stringify(name)} at ${level}`);
  }
  // Extra arguments are ignored.
  assert.strictEqual(nameUnsafeToSafe('..', NameSafety.MACOS, 'extra'), '^{2e2e}');
  for (const level of [4, -1, 2 ** 32 + 7]) throwsText(() => nameUnsafeToSafe('a', level), SAFETY_RANGE);
  // 2^32 + 1 wraps to MACOS.
  assert.strictEqual(nameUnsafeToSafe('.', 2 ** 32 + 1), '^{2e}');
  for (const args of [['a'], ['a', '2'], [3, 1], []]) throwsText(() => nameUnsafeToSafe(...args), UNSAFE_TO_SAFE_USAGE);
});

test('nameSafeToUnsafe decodes escapes and keeps what a string cannot carry escaped', () => {
  const { nameSafeToUnsafe } = addon;
  const cases = [
    ['', ''],
    ['^{2e2e}', '..'],
    ['a^{3a}b', 'a:b'],
    ['plain', 'plain'],
    // A decoded control byte is escaped again.
    ['a^{01}b', 'a^{01}b'],
    // Not a well-formed escape: kept, its "^{" escaped as any raw one.
    ['^{zz}', '^{5e}{zz}'],
  ];
  for (const [name, expected] of cases) assert.strictEqual(nameSafeToUnsafe(name), expected, name);
  assert.strictEqual(nameSafeToUnsafe('^{2e}', 1), '.');
  for (const args of [[1], [], [null]]) throwsText(() => nameSafeToUnsafe(...args), SAFE_TO_UNSAFE_USAGE);
});

test('Blob.write and Blob.read round trip drafts that are not finished', () => {
  const { Blob } = addon;
  const cases = [];
  for (const flags of [0, Blob.FLAG_LOCAL, Blob.FLAG_FROZEN]) {
    cases.push({ flags, file_size: 0, chunk_ids: [], chunk_is_uploaded: [] });
    cases.push({ flags, file_size: CHUNK, chunk_ids: [null], chunk_is_uploaded: [true] });
    cases.push({ flags, file_size: CHUNK + 1, chunk_ids: [chunkId(1), null], chunk_is_uploaded: [true, true] });
    cases.push({ flags, file_size: 3 * CHUNK, chunk_ids: [chunkId(1), chunkId(2), chunkId(3)], chunk_is_uploaded: [false, true, false] });
  }
  for (const draft of cases) {
    const bytes = Blob.write(draft);
    assert.ok(bytes instanceof Uint8Array);
    const read = Blob.read(bytes);
    const what = JSON.stringify(draft);
    assert.strictEqual(read.__size__, bytes.length, what);
    assert.strictEqual(read.flags, draft.flags, what);
    assert.strictEqual(read.file_size, draft.file_size, what);
    assert.deepStrictEqual(read.chunk_ids, draft.chunk_ids, what);
    // A chunk without an id has its upload bit unread: false.
    const expectedBits = draft.chunk_ids.map((id, i) => id !== null && draft.chunk_is_uploaded[i]);
    assert.deepStrictEqual(read.chunk_is_uploaded, expectedBits, what);
    assert.ok(!('finished_blob_id' in read), what);
    // Reading is the inverse of writing: the same bytes again.
    assert.deepStrictEqual(Blob.write(read), bytes, what);
  }
});

test('Blob.write reads upload bits that are not booleans as false and ignores other keys', () => {
  const { Blob } = addon;
  const ids = [chunkId(1), chunkId(2), chunkId(3)];
  const read = Blob.read(
    Blob.write({ file_size: 3 * CHUNK, chunk_ids: ids, chunk_is_uploaded: [1, 'yes', true], __size__: 5, other: 1 }),
  );
  assert.strictEqual(read.flags, 0);
  assert.deepStrictEqual(read.chunk_is_uploaded, [false, false, true]);
});

test('Blob.write writes finished drafts whose id carries their size', () => {
  const { Blob } = addon;
  const id = `main-${CHUNK + 5}-${'ab'.repeat(32)}`;
  const flags = Blob.FLAG_FINISHED | Blob.FLAG_FROZEN;
  const read = Blob.read(Blob.write({ flags, file_size: CHUNK + 5, finished_blob_id: id, chunk_ids: 'ignored' }));
  assert.strictEqual(read.flags, flags);
  assert.strictEqual(read.file_size, CHUNK + 5);
  assert.strictEqual(read.finished_blob_id, id);
  assert.ok(!('chunk_ids' in read));
});

test('Blob.write refuses what would not be a valid draft, and the process goes on', () => {
  const { Blob } = addon;
  const id = `main-10-${'cd'.repeat(32)}`;
  const draftId = `draft-${'ef'.repeat(32)}-${'0'.repeat(13)}1`;
  const refused = [
    ['no argument', undefined],
    ['not an object', 5],
    ['flags not a number', { flags: '16', file_size: 0, chunk_ids: [], chunk_is_uploaded: [] }],
    ['file_size missing', { chunk_ids: [], chunk_is_uploaded: [] }],
    ['file_size not a number', { file_size: '0', chunk_ids: [], chunk_is_uploaded: [] }],
    ['undefined as a chunk id', { file_size: 1, chunk_ids: [undefined], chunk_is_uploaded: [false] }],
    ['a chunk id that is no hash', { file_size: 1, chunk_ids: ['xyz'], chunk_is_uploaded: [false] }],
    ['FLAG_FINISHED without an id', { flags: 64, file_size: 10 }],
    ['an id without FLAG_FINISHED', { flags: 32, file_size: 10, finished_blob_id: id }],
    ['a finished id that is no blob id', { flags: 64, file_size: 10, finished_blob_id: 'main-10' }],
    ['a finished size mismatch', { flags: 64, file_size: 11, finished_blob_id: id }],
    ['a draft id as the finished id', { flags: 64, file_size: 0, finished_blob_id: draftId }],
    ['flags 17', { flags: 17, file_size: 0, chunk_ids: [], chunk_is_uploaded: [] }],
    ['flags 8', { flags: 8, file_size: 0, chunk_ids: [], chunk_is_uploaded: [] }],
    ['the web-upload flag', { flags: 128, file_size: 0, chunk_ids: [], chunk_is_uploaded: [] }],
    ['a chunk-id array one entry short', { file_size: CHUNK + 1, chunk_ids: [null], chunk_is_uploaded: [false] }],
    ['arrays of different lengths', { file_size: 1, chunk_ids: [null], chunk_is_uploaded: [] }],
    ['chunk arrays missing', { file_size: 0 }],
    ['chunk ids not an array', { file_size: 0, chunk_ids: {}, chunk_is_uploaded: [] }],
  ];
  for (const [what, value] of refused) throwsText(() => Blob.write(value), BLOB_WRITE_USAGE, what);
  // Flags keep their low byte: 256 + 16 is FLAG_LOCAL.
  const read = Blob.read(Blob.write({ flags: 256 + 16, file_size: 0, chunk_ids: [], chunk_is_uploaded: [] }));
  assert.strictEqual(read.flags, 16);
});

test('the record readers take exactly one typed array', () => {
  const { Blob, Object: ObjectCodec } = addon;
  const bytes = Blob.write({ file_size: 0, chunk_ids: [], chunk_is_uploaded: [] });
  for (const read of [Blob.read, ObjectCodec.read]) {
    throwsText(() => read(new Uint8Array(0)), 'Invalid data');
    throwsText(() => read(bytes, bytes), 'Expects 1 argument: typed array');
    throwsText(() => read([...bytes]), 'Expects 1 argument: typed array');
    throwsText(() => read(), 'Expects 1 argument: typed array');
    throwsText(() => read(bytes.buffer), 'Expects 1 argument: typed array');
  }
  // Any element type and any offset: a Uint32Array view, and the record one
  // byte into a larger buffer.
  assert.strictEqual(Blob.read(new Uint32Array(bytes.buffer)).file_size, 0);
  const shifted = new Uint8Array(bytes.length + 1);
  shifted.set(bytes, 1);
  assert.strictEqual(Blob.read(shifted.subarray(1)).__size__, bytes.length);
  // Cut by one byte: the declared size leaves the bytes.
  throwsText(() => Blob.read(bytes.subarray(0, bytes.length - 1)), 'Invalid data');
});

test('Blob.computeFinishedBlobId gives the committed id of the chunks', () => {
  const { Blob } = addon;
  assert.strictEqual(Blob.computeFinishedBlobId(0, []), Blob.BLOB_NONE);
  const ids = [chunkId(1), chunkId(2)];
  const id = Blob.computeFinishedBlobId(CHUNK + 1, ids);
  assert.match(id, new RegExp(`^main-${CHUNK + 1}-[0-9a-f]{64}$`));
  // The same chunks in another order make another blob; the upload bits
  // and surplus arguments play no part.
  assert.notStrictEqual(Blob.computeFinishedBlobId(CHUNK + 1, [...ids].reverse()), id);
  assert.strictEqual(Blob.computeFinishedBlobId(CHUNK + 1, ids, 'extra'), id);
  throwsText(() => Blob.computeFinishedBlobId(CHUNK + 1, [ids[0]]), 'Incorrect number of chunks');
  throwsText(() => Blob.computeFinishedBlobId(CHUNK + 1, [...ids, chunkId(3)]), 'Incorrect number of chunks');
  for (const args of [[CHUNK + 1, [ids[0], null]], ['1', []], [0], [0, 'x'], [1, ['zz']]]) {
    throwsText(() => Blob.computeFinishedBlobId(...args), COMPUTE_USAGE);
  }
});
