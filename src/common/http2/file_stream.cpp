/*
 * Moves bytes between a cache file and a network transfer through a ring buffer in each stream,
 * with worker threads doing the file side. Starting a stream posts its first run, which moves
 * bytes until the range ends, a side fails or the ring offers less than a page. In the last case
 * the run leaves a signal on the ring and frees its thread; the other side's commit then posts a
 * new run, which goes on from the cursor. Runs and signals name the stream by id, and references
 * counted in the pool keep it alive. Streams can be started only after init_all has made the pool.
 */
#include "common/http2/file_stream.h"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "common/http2/http_config.h"
#include "common/logging.h"

namespace {

using FileStreamPool = ThreadSafeEntityPool<FileStream, FileStream::POOL_MAGIC>;

// Each slot holds a whole stream with its ring; the range grows by
// committing pages as streams are made.
constexpr uint64_t FILE_STREAM_RESERVATION = 0x400000000;

std::shared_ptr<spdlog::logger> file_stream_logger = create_logger("strm");
VirtualAllocator file_stream_allocator;
// Static storage with a pointer beside it, so the pool is built in init_all and destroyed in
// destroy_all, not at static construction and exit. A null pointer means there is no pool.
alignas(FileStreamPool) unsigned char file_stream_pool_storage[sizeof(FileStreamPool)];
FileStreamPool* file_stream_pool = nullptr;
asio::io_context file_stream_context;
std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> file_stream_work;
std::vector<std::thread> file_stream_threads;

// Owns the text of an id, so that c_str stays valid through the log call even when the object is a
// temporary.
struct IdText {
  ThreadSafeEntityId::Str text;
  explicit IdText(ThreadSafeEntityId id) : text(id) {}
  const char* c_str() const { return text.c_str(); }
};

// Both the end of a download run and the cleanup of a stream come here; the exchange lets only the
// first through, so on_complete runs at most once.
void fire_complete(FileStream* stream) {
  if (stream->completed.exchange(true)) return;
  if (stream->on_complete) stream->on_complete(stream->bytes_persisted.load(), stream->http_state, stream->http_status);
}

// A run gives the file back when it ends and cleanup calls this again; the test makes the later
// call do nothing, which counts on unref emptying the ref.
void give_back_ref(FileStream* stream) {
  if (stream->ref) FileIO::unref(&stream->ref, FileIO::NO_LOCK);
}

// A stream dropped while it waits for a signal has not completed yet, so on_complete is called
// here, with the bytes persisted so far, before the file is given back.
void cleanup_file_stream(ThreadSafeEntityId, FileStream* stream) {
  fire_complete(stream);
  give_back_ref(stream);
  stream->~FileStream();  // the ring drops waiting signals unrun
}

void process_disk_to_net(ThreadSafeEntityId id);
void process_net_to_disk(ThreadSafeEntityId id);

// Posts a run for the stream to the workers, which gives back a reference
// the caller took for it when the run ends. Holding it from the post on
// keeps a stream whose request ends before the run starts (a small body
// on a fast link) alive until its bytes are written.
void post_run(ThreadSafeEntityId id, FileStream::Direction direction) {
  asio::post(file_stream_context, [id, direction] {
    if (direction == FileStream::DISK_TO_NETWORK) {
      process_disk_to_net(id);
    } else {
      process_net_to_disk(id);
    }
    FileStream::unref(id);
  });
}

// The function a waiting run registers on the ring: it runs on the thread
// of the other side's commit, takes a reference and posts the next run.
std::function<void()> wake_on_signal(ThreadSafeEntityId id, FileStream::Direction direction) {
  // Only the id is captured, so a waiting run does not keep its stream alive. If the stream has
  // gone by the time this runs, the fetch gives null and nothing is posted.
  return [id, direction] {
    file_stream_logger->trace("{} SIGNAL", IdText(id).c_str());
    FileStream* stream = file_stream_pool->fetch_and_ref(id);
    if (!stream) return;
    post_run(id, direction);
  };
}

// Fills the slices from the cursor on but does not move it; the caller does that after success.
// With want 7000 and slices of 6000 and 4000, it reads 6000 into a and 1000 into b. If the second
// read fails, the caller commits nothing, so the bytes of the first are dropped too.
FileIOResult read_range(FileStream* stream, uint64_t want, Array<uint8_t> a, Array<uint8_t> b, uint64_t* got) {
  CacheFileLock lock = FileIO::acquire(stream->ref);
  // A wrapped room takes two reads of the file's consecutive ranges, one
  // into each slice; the second finds nothing when the first met the end.
  uint64_t first = std::min(want, a.size);
  FileIOResult result = FileIO::read(lock, stream->cursor, stream->cursor + first, a.data, got);
  if (result == FileIOResult::SUCCESS && *got == first && want > first) {
    uint64_t more = 0;
    result = FileIO::read(lock, stream->cursor + first, stream->cursor + want, b.data, &more);
    if (result == FileIOResult::SUCCESS) *got += more;
  }
  FileIO::release(&lock);
  return result;
}

void process_disk_to_net(ThreadSafeEntityId id) {
  FileStream* stream = file_stream_pool->fetch_and_ref(id);
  IdText text(id);
  if (!stream) {
    file_stream_logger->warn("{} DEAD", text.c_str());
    return;
  }
  VEMRAFS_ASSERT_MSG(stream->direction == FileStream::DISK_TO_NETWORK,
                     "stream->direction == FileStream::DISK_TO_NETWORK");
  RingBuffer& ring = stream->ring;
  auto finish = [&](RingBuffer::State state) {
    file_stream_logger->trace("{} EOF ({} bytes)", text.c_str(), stream->cursor - stream->offset_min);
    ring.producer_commit_write(0, state);
    give_back_ref(stream);
  };
  // Without a file there is nothing to send, and the reader sees an end at once, not an error.
  if (!stream->ref) {
    ring.producer_commit_write(0, RingBuffer::END);
  } else {
    for (;;) {
      Array<uint8_t> a, b;
      RingBuffer::State consumer = ring.producer_begin_write(&a, &b, RING_BUFFER_SIZE);
      // The network side has stopped reading. The ring is closed from this side too, with ERR
      // answering ERR and END otherwise.
      if (consumer != RingBuffer::OPEN) {
        file_stream_logger->trace("{} CONSUMER {}", text.c_str(), consumer == RingBuffer::ERR ? "ERR" : "END");
        give_back_ref(stream);
        ring.producer_commit_write(0, consumer == RingBuffer::ERR ? RingBuffer::ERR : RingBuffer::END);
        break;
      }
      uint64_t room = a.size + b.size;
      if (room < FileStream::PAGE_SIZE) {
        file_stream_logger->trace("{} BACKPRESSURE", text.c_str());
        // True means the signal is registered and the next run may already be on another thread,
        // so from here this run only drops its reference: the cursor is plain data for one run at
        // a time. False means nothing was registered, and the loop looks at the ring again.
        if (ring.producer_set_signal(FileStream::PAGE_SIZE, wake_on_signal(id, FileStream::DISK_TO_NETWORK))) break;
        continue;
      }
      // The test keeps the unsigned subtraction from wrapping to a huge count when offset_max lies
      // below the cursor; such a range counts as empty.
      uint64_t remaining = stream->cursor < stream->offset_max ? stream->offset_max - stream->cursor : 0;
      if (remaining == 0) {
        finish(RingBuffer::END);
        break;
      }
      uint64_t want = std::min(room, remaining);
      // Trims the slices to what is wanted. With slices of 6000 and 4000, 7000 wanted leaves 6000
      // and 1000, while 5000 wanted leaves 5000 and an empty b.
      if (want < a.size) a.size = want;
      if (want <= a.size) b = {};
      else b.size = want - a.size;
      uint64_t got = 0;
      FileIOResult result = read_range(stream, want, a, b, &got);
      if (result != FileIOResult::SUCCESS) {
        file_stream_logger->error("{} READ ERR ({})", text.c_str(), FileIO::result_to_string(result));
        give_back_ref(stream);
        ring.producer_commit_write(0, RingBuffer::ERR);
        break;
      }
      if (got == 0) {
        finish(RingBuffer::END);
        break;
      }
      // A short read means the file ends before the range does, and that is a normal end. It must
      // be worked out before the cursor moves: at cursor 100 with offset_max 150, a read of 50 is
      // done. The END goes out with the last bytes, so no further turn is needed.
      bool done = got < want || stream->cursor + got >= stream->offset_max;
      stream->cursor += got;
      ring.producer_commit_write(got, done ? RingBuffer::END : RingBuffer::OPEN);
      if (done) {
        file_stream_logger->trace("{} EOF ({} bytes)", text.c_str(), stream->cursor - stream->offset_min);
        give_back_ref(stream);
        break;
      }
    }
  }
  FileStream::unref(id);
}

// Writes n bytes at the cursor and leaves the cursor to the caller. The file lock is held for this
// one write only, not while the run waits for the network.
bool net_to_disk_write_pages(FileStream* stream, const IdText& text, const uint8_t* data, uint64_t n) {
  CacheFileLock lock = FileIO::acquire(stream->ref);
  FileIOResult result = FileIO::write_pages(lock, stream->cursor, stream->cursor + n, data, PAGE_WRITE_FETCHED);
  FileIO::release(&lock);
  if (result != FileIOResult::SUCCESS) {
    file_stream_logger->error("{} WRITE_PAGE ERR ({})", text.c_str(), FileIO::result_to_string(result));
    return false;
  }
  return true;
}

void process_net_to_disk(ThreadSafeEntityId id) {
  FileStream* stream = file_stream_pool->fetch_and_ref(id);
  IdText text(id);
  if (!stream) {
    file_stream_logger->warn("{} DEAD", text.c_str());
    return;
  }
  VEMRAFS_ASSERT_MSG(stream->direction == FileStream::NETWORK_TO_DISK,
                     "stream->direction == FileStream::NETWORK_TO_DISK");
  RingBuffer& ring = stream->ring;
  // With no file the ring is closed to the sender, and completion reports offset_min as the
  // persisted position.
  if (!stream->ref) {
    ring.consumer_commit_read(0, RingBuffer::END);
    fire_complete(stream);
    FileStream::unref(id);
    return;
  }
  bool failed = false;
  for (;;) {
    // Everything readable is taken at once: whole pages go to the file in
    // as few writes as the ring's slices allow.
    Array<uint8_t> a, b;
    RingBuffer::State producer = ring.consumer_begin_read(&a, &b, RING_BUFFER_SIZE);
    if (producer == RingBuffer::ERR) {
      file_stream_logger->error("{} RECV'D PRODUCER ERR", text.c_str());
      failed = true;
      break;
    }
    uint64_t avail = a.size + b.size;
    bool last = producer == RingBuffer::END;
    // Less than a page waits for more unless the producer has ended, when the rest must be dealt
    // with now. Reaching offset_max does not end the run by itself: it still waits here for the
    // producer's END or for surplus data.
    if (!last && avail < FileStream::PAGE_SIZE) {
      file_stream_logger->trace("{} BACKPRESSURE", text.c_str());
      if (ring.consumer_set_signal(FileStream::PAGE_SIZE, wake_on_signal(id, FileStream::NETWORK_TO_DISK))) {
        FileStream::unref(id);
        return;  // the disk side stays open
      }
      continue;
    }
    if (avail == 0) {
      file_stream_logger->trace("{} EOF ({} bytes)", text.c_str(), stream->cursor);
      break;
    }
    uint64_t remaining = stream->offset_max > stream->cursor ? stream->offset_max - stream->cursor : 0;
    uint64_t n = std::min(avail, remaining);
    if (n == 0) break;  // data beyond the range is not consumed
    // Only the piece that reaches the end of the range may end in a partial
    // page; a short piece anywhere else is not written.
    if (n < remaining) n -= n % FileStream::PAGE_SIZE;
    // Reached only when the producer ended in mid-page before the end of the range, since
    // otherwise at least a page is available. The ring closes with END, not ERR, and the shortfall
    // shows only in the byte position given to on_complete.
    if (n == 0) break;
    // Pages start on multiples of the page size, which divides the ring's,
    // so whole pages never straddle the slices: the first slice is written
    // now, the second on the next turn. Only a ring of another shape would
    // need the bounce of one page through the stack.
    const uint8_t* bytes = a.data;
    uint8_t page[FileStream::PAGE_SIZE];
    if (a.size < n) {
      uint64_t whole = a.size - a.size % FileStream::PAGE_SIZE;
      if (whole > 0) {
        n = whole;
      } else {
        // Here a holds less than one page and n is larger than a, so the copy from b has at least
        // one byte and the total fits the page.
        n = std::min<uint64_t>(n, FileStream::PAGE_SIZE);
        std::memcpy(page, a.data, a.size);
        std::memcpy(page + a.size, b.data, n - a.size);
        bytes = page;
      }
    }
    // The bytes may still lie in the ring, so they are committed as read only after the write; an
    // earlier commit would let the producer overwrite them.
    if (!net_to_disk_write_pages(stream, text, bytes, n)) {
      failed = true;
      break;
    }
    stream->cursor += n;
    // Stored before the commit, so that a function woken by the commit already finds the new
    // position.
    stream->bytes_persisted.store(stream->cursor, std::memory_order_release);
    ring.consumer_commit_read(n, RingBuffer::OPEN);
    // When the producer has ended but n was cut to whole pages or to the first slice, bytes are
    // left over and the loop takes another turn for them.
    if (last && n >= avail) {
      file_stream_logger->trace("{} EOF ({} bytes)", text.c_str(), stream->cursor);
      break;
    }
  }
  // The file is given back before on_complete runs, so the callback does not find this stream
  // still holding it.
  give_back_ref(stream);
  ring.consumer_commit_read(0, failed ? RingBuffer::ERR : RingBuffer::END);
  fire_complete(stream);
  FileStream::unref(id);
}

// Takes over the file ref in every case and gives it back itself when no stream can be made. The
// stream is returned with one reference that belongs to the caller, who drops it with unref.
FileStream* start(FileStream::Direction direction, CacheFileRef* ref, uint64_t offset_min, uint64_t offset_max,
                  FileStream::CompleteFunction on_complete) {
  FileStream* stream = file_stream_pool ? file_stream_pool->alloc(1) : nullptr;
  if (!stream) {
    FileIO::unref(ref, FileIO::NO_LOCK);
    return nullptr;
  }
  new (stream) FileStream;  // not FileStream{}: see the members' comment
  stream->direction = direction;
  stream->ref = std::move(*ref);
  stream->offset_min = offset_min;
  stream->offset_max = offset_max;
  stream->cursor = offset_min;
  // This is a position in the file, not a count: a stream from 4096 that has written 8192 bytes
  // reports 12288.
  stream->bytes_persisted.store(offset_min);
  stream->on_complete = std::move(on_complete);
  // The first run holds a reference from now on: a creator that drops the
  // stream at once frees it when that run ends.
  ThreadSafeEntityId id = file_stream_pool->get_entity_id(stream);
  file_stream_pool->fetch_and_ref(id);
  post_run(id, direction);
  return stream;
}

}  // namespace

// May be called again and makes only what is missing. Threads are added but not taken away: with 2
// running and 4 wanted, 2 more start.
bool FileStream::init_all() {
  if (!file_stream_pool) {
    if (!VirtualAllocator::init(&file_stream_allocator, FILE_STREAM_RESERVATION)) return false;
    file_stream_pool = new (file_stream_pool_storage) FileStreamPool(&file_stream_allocator);
  }
  if (!file_stream_work) {
    // A stopped context returns from run at once until it is restarted, and without the work guard
    // run would return whenever the queue is empty. Both must therefore come before the threads.
    file_stream_context.restart();
    file_stream_work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
        file_stream_context.get_executor());
  }
  int32_t wanted = g_http_config.file_stream_threads;
  while (static_cast<int32_t>(file_stream_threads.size()) < wanted) {
    file_stream_threads.emplace_back([] { file_stream_context.run(); });
  }
  return true;
}

void FileStream::destroy_all() {
  // Stopping does not wait for queued runs, only for those under way. The threads are joined
  // before the pool goes because a run uses the pool without checking that it exists.
  file_stream_context.stop();
  for (std::thread& thread : file_stream_threads) thread.join();
  file_stream_threads.clear();
  file_stream_work.reset();
  if (file_stream_pool) {
    file_stream_pool->~FileStreamPool();
    file_stream_pool = nullptr;
    VirtualAllocator::destroy(&file_stream_allocator);
  }
}

FileStream* FileStream::start_disk_to_net(CacheFileRef ref, uint64_t offset_min, uint64_t offset_max) {
  return start(DISK_TO_NETWORK, &ref, offset_min, offset_max, {});
}

FileStream* FileStream::start_net_to_disk(CacheFileRef ref, uint64_t offset_min, uint64_t offset_max,
                                          CompleteFunction on_complete) {
  return start(NETWORK_TO_DISK, &ref, offset_min, offset_max, std::move(on_complete));
}

// Gives null when there is no pool or the id no longer names a live stream. A stream that is
// returned carries a reference the caller must drop.
FileStream* FileStream::fetch_and_ref(ThreadSafeEntityId id) {
  return file_stream_pool ? file_stream_pool->fetch_and_ref(id) : nullptr;
}

void FileStream::unref(ThreadSafeEntityId id) {
  if (file_stream_pool) file_stream_pool->unref(id, cleanup_file_stream);
}

// Needs a live pool, unlike fetch_and_ref and unref, which accept its absence.
ThreadSafeEntityId FileStream::get_file_stream_id(const FileStream* stream) {
  VEMRAFS_ASSERT_MSG(stream != nullptr, "entity != nullptr");
  return file_stream_pool->get_entity_id(stream);
}

// The network is the producer of a download and the consumer of an upload, so it waits for room in
// the first case and for bytes in the second.
bool FileStream::set_signal_network(FileStream* stream, uint64_t size_wanted, std::function<void()> fn) {
  if (stream->direction == NETWORK_TO_DISK) return stream->ring.producer_set_signal(size_wanted, std::move(fn));
  return stream->ring.consumer_set_signal(size_wanted, std::move(fn));
}

// The ring counts progress from the start of the stream, so the file offset is made relative: with
// offset_min 4096, offset 12288 means 8192 bytes consumed. An offset at or below offset_min is
// already reached, and false is returned with nothing registered.
bool FileStream::set_signal_disk(FileStream* stream, uint64_t offset, std::function<void()> fn) {
  VEMRAFS_ASSERT_MSG(stream->direction == NETWORK_TO_DISK, "stream->direction == NETWORK_TO_DISK");
  if (offset <= stream->offset_min) return false;
  return stream->ring.consumer_progress_set_signal(offset - stream->offset_min, std::move(fn));
}

uint64_t FileStream::get_bytes_persisted(FileStream* stream) {
  VEMRAFS_ASSERT_MSG(stream != nullptr, "stream");
  return stream->bytes_persisted.load(std::memory_order_acquire);
}

// Takes all of the data or none: 0 means it does not fit now, and the caller offers the same bytes
// again after a signal. Data larger than the ring can never fit. A result of -1 means the disk
// side has closed, with the reason in state_out.
int64_t FileStream::write(FileStream* stream, ConstArray<uint8_t> data, RingBuffer::State* state_out) {
  VEMRAFS_ASSERT_MSG(stream != nullptr, "stream");
  VEMRAFS_ASSERT_MSG(state_out != nullptr, "state_out");
  VEMRAFS_ASSERT_MSG(stream->direction == NETWORK_TO_DISK, "stream->direction == NETWORK_TO_DISK");
  Array<uint8_t> a, b;
  RingBuffer::State consumer = stream->ring.producer_begin_write(&a, &b, data.size);
  *state_out = consumer;
  if (consumer != RingBuffer::OPEN) return -1;
  if (a.size + b.size < data.size) return 0;
  std::memcpy(a.data, data.data, a.size);
  if (b.size) std::memcpy(b.data, data.data + a.size, b.size);
  stream->ring.producer_commit_write(data.size, RingBuffer::OPEN);
  return static_cast<int64_t>(data.size);
}

// Hands over what is ready, up to the buffer's size. A result of 0 means either nothing yet or the
// end, and state_out tells which. END can arrive together with bytes, so the caller reads on until
// 0 comes with it. After ERR, bytes still in the ring are not delivered.
int64_t FileStream::read(FileStream* stream, Array<uint8_t> buffer, RingBuffer::State* state_out) {
  VEMRAFS_ASSERT_MSG(stream != nullptr, "stream");
  VEMRAFS_ASSERT_MSG(state_out != nullptr, "state_out");
  VEMRAFS_ASSERT_MSG(stream->direction == DISK_TO_NETWORK, "stream->direction == DISK_TO_NETWORK");
  Array<uint8_t> a, b;
  RingBuffer::State producer = stream->ring.consumer_begin_read(&a, &b, buffer.size);
  *state_out = producer;
  if (producer == RingBuffer::ERR) return -1;
  uint64_t n = a.size + b.size;
  if (n == 0) return 0;
  std::memcpy(buffer.data, a.data, a.size);
  if (b.size) std::memcpy(buffer.data + a.size, b.data, b.size);
  stream->ring.consumer_commit_read(n, RingBuffer::OPEN);
  return static_cast<int64_t>(n);
}
