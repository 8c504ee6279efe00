/*
 * Runs the four-byte-prefix frame reader and writer over real AF_UNIX stream pairs and over
 * scripted replacements for the read and send calls. The socket tests check what really crosses a
 * stream, while the scripted ones force short counts, EINTR and time-outs at chosen byte
 * positions. The replacements take no context argument, so each finds its script through a
 * file-level pointer that a test sets before the call and clears before the script goes out of
 * scope. Two of the table tests feed the same bytes to the exact reader and to the read-ahead
 * reader and expect the same result and detail from both.
 */
#include "vemrafs/mount/smb/proto/smb2_frame.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

namespace {

// A connected stream socket pair, closed at the end of the test.
struct SocketPair {
  int server = -1;  // the end the frame functions use
  int client = -1;  // the peer

  SocketPair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    server = fds[0];
    client = fds[1];
  }
  ~SocketPair() {
    close_server();
    close_client();
  }
  // The -1 mark lets a test close this end early: the destructor then skips it instead of closing
  // a descriptor number that may by then belong to something else.
  void close_client() {
    if (client >= 0) close(client);
    client = -1;
  }
  void close_server() {
    if (server >= 0) close(server);
    server = -1;
  }
};

// Loops because a stream write may take only part of the data. ASSERT_GT leaves just this helper,
// so after a failed write the calling test goes on with its next statement.
void write_all(int fd, const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (length > 0) {
    ssize_t n = ::write(fd, bytes, length);
    ASSERT_GT(n, 0) << strerror(errno);
    bytes += n;
    length -= static_cast<size_t>(n);
  }
}

// Returns fewer than `length` bytes when the stream ends or a read fails, so callers have to
// compare the size or the whole content.
std::vector<uint8_t> read_exact(int fd, size_t length) {
  std::vector<uint8_t> out(length);
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::read(fd, out.data() + done, length - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

// The prefix the way the peer writes it: any type byte, 24-bit big-endian length.
std::vector<uint8_t> prefix(uint8_t type, uint32_t length) {
  // The casts keep the low eight bits of each shift, so 200 becomes 00 00 C8 behind the type byte,
  // and bits above the 24th are dropped.
  return {type, uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
}

std::vector<uint8_t> pattern(size_t length) {
  std::vector<uint8_t> bytes(length);
  // i * 7 alone repeats every 256 bytes; the i / 251 term shifts each repetition, so data moved by
  // 256 bytes is noticed. Byte 0 is 0, for example, while byte 256 is 1792 + 1, which is 1 after
  // the cast.
  for (size_t i = 0; i < length; ++i) bytes[i] = uint8_t(i * 7 + i / 251);
  return bytes;
}

// MSG_DONTWAIT keeps the check from blocking. A waiting byte is consumed and gives false, and so
// does a closed peer, because recv then returns 0 rather than failing with EAGAIN.
bool socket_is_empty(int fd) {
  uint8_t byte;
  ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Larger than any 24-bit length, so a detail that still holds it cannot be mistaken for a length
// the reader reported.
constexpr uint32_t UNTOUCHED = 0xDEADBEEF;

// Both limits are tested from both sides: 64 and 0x810000 pass, 63 and 0x810001 do not. The
// non-zero type bytes 0x85 and 0xFF must make no difference.
TEST(SmbFrame, LengthsOutsideTheRangeAreRefusedWithTheirLengthAndAnyTypeByteIsRead) {
  struct Case {
    uint8_t type;
    uint32_t length;
    SmbFrameRead result;
  };
  const Case cases[] = {
      {0x00, 63, SMB_FRAME_BAD_LENGTH},
      {0x00, 0, SMB_FRAME_BAD_LENGTH},
      {0x00, 0x810001, SMB_FRAME_BAD_LENGTH},
      {0x00, 0xFFFFFF, SMB_FRAME_BAD_LENGTH},
      {0x00, 64, SMB_FRAME_OK},
      {0x85, 200, SMB_FRAME_OK},
      {0xFF, 64, SMB_FRAME_OK},
      {0x00, 0x810000, SMB_FRAME_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " length " << c.length);
    SocketPair sockets;
    // A refused case sends just two bytes behind its prefix. They are looked for afterwards, to
    // show that the reader stopped at the prefix.
    std::vector<uint8_t> payload = c.result == SMB_FRAME_OK ? pattern(c.length) : std::vector<uint8_t>{'x', 'y'};
    // The peer writes from its own thread because a payload of 0x810000 bytes can exceed what the
    // socket buffers hold, and a write from the reading thread would then block for good.
    std::thread peer([&] {
      std::vector<uint8_t> head = prefix(c.type, c.length);
      write_all(sockets.client, head.data(), head.size());
      write_all(sockets.client, payload.data(), payload.size());
    });
    std::vector<uint8_t> buffer;
    uint32_t detail = UNTOUCHED;
    SmbFrameRead result = smb_read_netbios_frame(sockets.server, &buffer, &detail);
    // Joined before the checks, since the thread uses the payload and the sockets of this
    // iteration by reference.
    peer.join();
    EXPECT_EQ(result, c.result) << smb_frame_read_name(result);
    if (c.result == SMB_FRAME_OK) {
      EXPECT_EQ(detail, UNTOUCHED);
      EXPECT_EQ(buffer, payload);
    } else {
      EXPECT_EQ(detail, c.length);
      // Nothing behind the prefix was consumed.
      EXPECT_EQ(read_exact(sockets.server, 2), payload);
    }
  }
}

TEST(SmbFrame, PeerClosingReportsEndOfStreamOrTheBytesReceivedSoFar) {
  struct Case {
    const char* name;
    std::vector<uint8_t> sent;
    SmbFrameRead result;
    // Counts from the start of the part that was cut: two bytes of the prefix give 2, a whole
    // prefix without payload gives 0, and 100 of 200 payload bytes give 100. At a clean end of
    // stream it is not written.
    uint32_t detail;
  };
  std::vector<uint8_t> half_frame = prefix(0, 200);
  std::vector<uint8_t> hundred = pattern(100);
  half_frame.insert(half_frame.end(), hundred.begin(), hundred.end());
  const Case cases[] = {
      {"nothing", {}, SMB_FRAME_EOF, UNTOUCHED},
      {"two prefix bytes", {0, 0}, SMB_FRAME_TRUNCATED, 2},
      {"prefix only", prefix(0, 200), SMB_FRAME_TRUNCATED, 0},
      {"100 of 200 payload bytes", half_frame, SMB_FRAME_TRUNCATED, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool buffered : {false, true}) {
      SCOPED_TRACE(buffered ? "read ahead" : "read exactly");
      SocketPair sockets;
      if (!c.sent.empty()) write_all(sockets.client, c.sent.data(), c.sent.size());
      // Bytes already sent stay readable after the close and are followed by end of stream, so
      // these short cases need no writer thread.
      sockets.close_client();
      std::vector<uint8_t> buffer;
      SmbFrameReader reader;
      const uint8_t* payload = nullptr;
      uint32_t length = 0;
      uint32_t detail = UNTOUCHED;
      SmbFrameRead result = buffered
                                ? smb_read_netbios_frame_buffered(sockets.server, &reader, &payload, &length, &detail)
                                : smb_read_netbios_frame(sockets.server, &buffer, &detail);
      EXPECT_EQ(result, c.result);
      EXPECT_EQ(detail, c.detail);
    }
  }
}

TEST(SmbFrame, ReceiveTimeOutEndsTheReadOnlyBeforeTheFirstByte) {
  SocketPair sockets;
  // 1000 microseconds. With SO_RCVTIMEO set, a read on the silent socket fails with EAGAIN after
  // about a millisecond instead of blocking.
  struct timeval timeout = {0, 1000};
  ASSERT_EQ(setsockopt(sockets.server, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
  std::vector<uint8_t> buffer;
  uint32_t detail = UNTOUCHED;
  EXPECT_EQ(smb_read_netbios_frame(sockets.server, &buffer, &detail), SMB_FRAME_TIMEOUT);
  EXPECT_EQ(detail, UNTOUCHED);
}

// A scripted read call: each step either delivers up to `bytes` bytes of
// the stream or fails with `error`.
struct ReadStep {
  size_t bytes;
  // An errno value; when it is not zero the step fails and its byte count is ignored.
  int error;
};
struct ReadScript {
  std::vector<uint8_t> stream;
  size_t position = 0;
  std::vector<ReadStep> steps;
  // Index of the next step. Each call uses up one step, whether it delivers data or fails.
  size_t step = 0;
};
ReadScript* g_read_script = nullptr;

// Once the steps are used up it returns 0, which a reader takes for end of stream. A reader that
// makes more calls than scripted therefore gets a wrong result instead of hanging.
ssize_t scripted_read(int, void* buffer, size_t length) {
  ReadScript& script = *g_read_script;
  if (script.step == script.steps.size()) return 0;
  ReadStep next = script.steps[script.step++];
  if (next.error) {
    errno = next.error;
    return -1;
  }
  // What a step offers beyond the requested length is not carried over: a step of 80 answering a
  // call for 4 bytes delivers 4, and the next call goes on to the next step.
  size_t n = std::min({next.bytes, length, script.stream.size() - script.position});
  std::memcpy(buffer, script.stream.data() + script.position, n);
  script.position += n;
  return static_cast<ssize_t>(n);
}

// The position of a failure decides its meaning. EAGAIN before any byte ends the read as a
// time-out, whereas after the first byte it is waited out like EINTR, because giving up there
// would lose the place in the stream.
TEST(SmbFrame, InterruptionsAndTimeOutsInsideAFrameAreWaitedOutAndOtherErrorsReported) {
  std::vector<uint8_t> stream = prefix(0, 80);
  std::vector<uint8_t> payload = pattern(80);
  stream.insert(stream.end(), payload.begin(), payload.end());
  struct Case {
    const char* name;
    std::vector<ReadStep> steps;
    SmbFrameRead result;
    uint32_t detail;
  };
  // The data steps of the long case add up to the whole frame, 1 + 3 prefix bytes and 30 + 50
  // payload bytes, with failures inside both parts and between them.
  const Case cases[] = {
      {"interrupted before the first byte", {{0, EINTR}, {4, 0}, {80, 0}}, SMB_FRAME_OK, UNTOUCHED},
      {"time-out after one prefix byte",
       {{1, 0}, {0, EAGAIN}, {0, EINTR}, {3, 0}, {0, EAGAIN}, {30, 0}, {0, EAGAIN}, {50, 0}},
       SMB_FRAME_OK,
       UNTOUCHED},
      {"time-out first", {{0, EAGAIN}, {4, 0}}, SMB_FRAME_TIMEOUT, UNTOUCHED},
      {"error in the prefix", {{2, 0}, {0, ECONNRESET}}, SMB_FRAME_READ_ERROR, ECONNRESET},
      {"error in the payload", {{4, 0}, {10, 0}, {0, EIO}}, SMB_FRAME_READ_ERROR, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool buffered : {false, true}) {
      SCOPED_TRACE(buffered ? "read ahead" : "read exactly");
      // Built anew for each reader, since a run moves both the stream position and the step index.
      ReadScript script{stream, 0, c.steps, 0};
      g_read_script = &script;
      std::vector<uint8_t> buffer;
      SmbFrameReader reader;
      const uint8_t* got = nullptr;
      uint32_t length = 0;
      uint32_t detail = UNTOUCHED;
      // The descriptor is -1 because scripted_read ignores it; a read that went past the script to
      // the system would fail.
      SmbFrameRead result = buffered ? smb_read_netbios_frame_buffered(-1, &reader, &got, &length, &detail, scripted_read)
                                     : smb_read_netbios_frame(-1, &buffer, &detail, scripted_read);
      EXPECT_EQ(result, c.result);
      EXPECT_EQ(detail, c.detail);
      if (c.result == SMB_FRAME_OK) {
        // The read-ahead reader hands out a pointer and a length, copied here so that one
        // comparison serves both readers.
        if (buffered) buffer.assign(got, got + length);
        EXPECT_EQ(buffer, payload);
      }
      g_read_script = nullptr;
    }
  }
}

// A stream that each read call delivers at most `chunk` bytes of.
struct ChunkedStream {
  const std::vector<uint8_t>* stream;
  size_t position;
  size_t chunk;
  // Counted on every call, including one that finds the stream used up.
  size_t calls;
};
ChunkedStream* g_chunked = nullptr;

ssize_t chunked_read(int, void* buffer, size_t length) {
  ChunkedStream& c = *g_chunked;
  ++c.calls;
  // A chunk of SIZE_MAX never limits the call, which leaves the requested length and the rest of
  // the stream as the bounds. At the end of the stream the result is 0.
  size_t n = std::min({c.chunk, length, c.stream->size() - c.position});
  std::memcpy(buffer, c.stream->data() + c.position, n);
  c.position += n;
  return static_cast<ssize_t>(n);
}

TEST(SmbFrame, ReadAheadServesPipelinedFramesInOrderWithFewerReadCalls) {
  // Frames of several sizes back to back, one of them the largest allowed,
  // and a bad length at the end.
  const uint32_t lengths[] = {64, 200, 0x810000, 100, 64};
  std::vector<uint8_t> stream;
  std::vector<std::vector<uint8_t>> payloads;
  for (uint32_t i = 0; i < std::size(lengths); ++i) {
    std::vector<uint8_t> head = prefix(0, lengths[i]);
    std::vector<uint8_t> payload = pattern(lengths[i]);
    // Adding the index tells frames of equal length apart: the first and last are both 64 bytes
    // long but start with 0 and 4, so a frame served twice or out of order fails the comparison.
    for (uint8_t& b : payload) b = static_cast<uint8_t>(b + i);
    stream.insert(stream.end(), head.begin(), head.end());
    stream.insert(stream.end(), payload.begin(), payload.end());
    payloads.push_back(std::move(payload));
  }
  std::vector<uint8_t> bad = prefix(0, 63);
  stream.insert(stream.end(), bad.begin(), bad.end());

  struct Case {
    const char* name;
    size_t bytes_per_read;  // what one read call delivers at most
  };
  // One byte at a time splits every prefix and payload, while 4093 does not line up with the frame
  // sizes. A piece of that size starting at the first frame covers 68 + 204 bytes and ends inside
  // the largest one.
  const Case cases[] = {{"whole reads", SIZE_MAX}, {"a byte at a time", 1}, {"odd pieces", 4093}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkedStream chunked{&stream, 0, c.bytes_per_read, 0};
    g_chunked = &chunked;
    SmbFrameReader reader;
    for (size_t i = 0; i < payloads.size(); ++i) {
      const uint8_t* got = nullptr;
      uint32_t length = 0;
      // Stops the test on failure, because the pointer and length are used right below. The detail
      // output may be null.
      ASSERT_EQ(smb_read_netbios_frame_buffered(-1, &reader, &got, &length, nullptr, chunked_read), SMB_FRAME_OK)
          << i;
      EXPECT_EQ(std::vector<uint8_t>(got, got + length), payloads[i]) << i;
    }
    uint32_t detail = UNTOUCHED;
    const uint8_t* got = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(smb_read_netbios_frame_buffered(-1, &reader, &got, &length, &detail, chunked_read),
              SMB_FRAME_BAD_LENGTH);
    EXPECT_EQ(detail, 63u);
    // With five good frames the bound is ten calls, and the count also includes any call made for
    // the refused prefix.
    if (c.bytes_per_read == SIZE_MAX) {
      // Small frames behind a read came with it: fewer calls than the two a
      // frame of reading exactly.
      EXPECT_LT(chunked.calls, 2 * payloads.size());
    }
    g_chunked = nullptr;
  }
}

TEST(SmbFrame, ABufferedFrameIsKnownWithoutAReadCall) {
  SocketPair sockets;
  std::vector<uint8_t> two;
  for (uint32_t length : {80u, 90u}) {
    std::vector<uint8_t> head = prefix(0, length);
    std::vector<uint8_t> payload = pattern(length);
    two.insert(two.end(), head.begin(), head.end());
    two.insert(two.end(), payload.begin(), payload.end());
  }
  // Both frames, 84 + 94 bytes, are queued in the socket before the first read, so one large read
  // can take them together.
  write_all(sockets.client, two.data(), two.size());
  SmbFrameReader reader;
  EXPECT_FALSE(smb_frame_buffered(reader));
  const uint8_t* got = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(smb_read_netbios_frame_buffered(sockets.server, &reader, &got, &length, nullptr), SMB_FRAME_OK);
  EXPECT_EQ(length, 80u);
  // The second frame came with the first read: the socket is empty.
  EXPECT_TRUE(smb_frame_buffered(reader));
  EXPECT_TRUE(socket_is_empty(sockets.server));
  // The socket is empty and has no receive time-out, so a reader that went back to it for this
  // frame would block here.
  ASSERT_EQ(smb_read_netbios_frame_buffered(sockets.server, &reader, &got, &length, nullptr), SMB_FRAME_OK);
  EXPECT_EQ(std::vector<uint8_t>(got, got + length), pattern(90));
  EXPECT_FALSE(smb_frame_buffered(reader));
}

// Reads a 1000-byte frame and then a 100-byte one into the same vector. The size must follow the
// frame while the allocation stays.
TEST(SmbFrame, BufferIsReusedAndOnlyGrows) {
  SocketPair sockets;
  for (uint32_t length : {1000u, 100u}) {
    std::vector<uint8_t> frame = prefix(0, length);
    std::vector<uint8_t> payload = pattern(length);
    frame.insert(frame.end(), payload.begin(), payload.end());
    write_all(sockets.client, frame.data(), frame.size());
  }
  std::vector<uint8_t> buffer;
  ASSERT_EQ(smb_read_netbios_frame(sockets.server, &buffer, nullptr), SMB_FRAME_OK);
  ASSERT_EQ(buffer.size(), 1000u);
  // Remembered to prove that the shorter frame lands in the same allocation; equal contents alone
  // would not show it.
  const uint8_t* storage = buffer.data();
  ASSERT_EQ(smb_read_netbios_frame(sockets.server, &buffer, nullptr), SMB_FRAME_OK);
  EXPECT_EQ(buffer, pattern(100));
  EXPECT_EQ(buffer.data(), storage);
  EXPECT_GE(buffer.capacity(), 1000u);
}

// Four bytes that announce the largest frame take memory for what came,
// not for what they announce; a frame begun and left unfinished ends at
// its deadline with the bytes it brought.
TEST(SmbFrame, APrefixAloneCommitsLittleAndAStalledFrameEndsAtItsDeadline) {
  SocketPair sockets;
  // Two milliseconds, so that a blocked read returns while the peer is silent and the deadline of
  // 50 given below can take effect.
  struct timeval timeout = {0, 2000};
  ASSERT_EQ(setsockopt(sockets.server, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
  std::vector<uint8_t> sent = prefix(0, 0x810000);
  std::vector<uint8_t> some = pattern(10);
  sent.insert(sent.end(), some.begin(), some.end());
  write_all(sockets.client, sent.data(), sent.size());
  SmbFrameReader reader;
  const uint8_t* got = nullptr;
  uint32_t length = 0;
  uint32_t detail = UNTOUCHED;
  // The null argument stands where other tests pass their read function; the deadline follows it.
  EXPECT_EQ(smb_read_netbios_frame_buffered(sockets.server, &reader, &got, &length, &detail, nullptr, 50),
            SMB_FRAME_STALLED);
  // Counts the payload bytes alone; the four prefix bytes are left out.
  EXPECT_EQ(detail, 10u);
  // The bound of 262144 bytes is about a thirty-second of the 8454144 announced.
  EXPECT_LE(reader.buffer.size(), 256u * 1024) << "memory taken for the announced length";
}

// A peer that takes nothing holds a send with a deadline no longer than
// the deadline; without one the send would wait for as long as it takes.
TEST(SmbFrame, ASendWithADeadlineGivesUpOnAPeerThatReadsNothing) {
  SocketPair sockets;
  std::vector<uint8_t> big(0x810000, 0x22);
  // Enough frames to fill both ends' socket buffers several times.
  bool all_sent = true;
  // Sixteen frames come to about 129 MiB. The loop ends at the first send that gives up, and it
  // needs no second thread because the deadline bounds each send.
  for (int i = 0; i < 16 && all_sent; ++i) {
    all_sent = smb_write_netbios_frame(sockets.server, big.data(), big.size(), nullptr, 50);
  }
  EXPECT_FALSE(all_sent);
}

TEST(SmbFrame, SentFrameCarriesAZeroTypeByteAndTheBigEndianLength) {
  SocketPair sockets;
  std::vector<uint8_t> head = pattern(70);
  // Together with the 70-byte head this makes 0x10203 bytes, whose three length bytes 01 02 03 all
  // differ, so a wrong byte order shows.
  std::vector<uint8_t> tail(0x10203 - 70, 0xAB);
  std::thread peer([&] {
    std::vector<uint8_t> got = read_exact(sockets.client, 4 + 0x10203);
    // Leaves only the lambda when it fails, which keeps the iterators below from running past a
    // short vector.
    ASSERT_EQ(got.size(), 4u + 0x10203);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 4), (std::vector<uint8_t>{0x00, 0x01, 0x02, 0x03}));
    EXPECT_TRUE(std::equal(head.begin(), head.end(), got.begin() + 4));
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), got.begin() + 4 + 70));
  });
  EXPECT_TRUE(smb_write_netbios_frame_v(sockets.server, head.data(), head.size(), tail.data(), tail.size()));
  peer.join();
}

// A send call that passes on at most the next scripted number of bytes per
// call to the real socket, failing with EINTR where the script says 0.
struct SendScript {
  // Byte limits used in turn and then from the start again. Empty means no limit, which leaves a
  // script that merely counts calls.
  std::vector<size_t> cuts;
  size_t call = 0;
  size_t calls = 0;
};
SendScript* g_send_script = nullptr;

ssize_t cut_short_sendmsg(int socket, const struct msghdr* message, int flags) {
  SendScript& script = *g_send_script;
  ++script.calls;
  // Checked on every call, since a retry that dropped the flag could raise SIGPIPE just as the
  // first send could.
  EXPECT_NE(flags & MSG_NOSIGNAL, 0);
  // With cuts {4, 100, 7} the limits run 4, 100, 7, 4, 100 and so on. The empty test comes first
  // because a remainder by zero is undefined.
  size_t limit = script.cuts.empty() ? SIZE_MAX : script.cuts[script.call++ % script.cuts.size()];
  if (limit == 0) {
    errno = EINTR;
    return -1;
  }
  struct iovec trimmed[8];
  size_t count = 0, total = 0;
  for (size_t i = 0; i < message->msg_iovlen && total < limit && count < 8; ++i) {
    // Takes whole pieces until the limit falls inside one: for pieces of 4, 100 and 1000 bytes, a
    // limit of 103 takes 4 and 99 and never reaches the third.
    size_t take = std::min(message->msg_iov[i].iov_len, limit - total);
    trimmed[count++] = {message->msg_iov[i].iov_base, take};
    total += take;
  }
  struct msghdr cut = {};
  cut.msg_iov = trimmed;
  cut.msg_iovlen = count;
  // Passes on the real count, which may be lower than the limit when the socket buffer is nearly
  // full; the writer has to resume from either.
  return ::sendmsg(socket, &cut, flags);
}

TEST(SmbFrame, WritesCutShortBySocketResumeToTheLastByte) {
  // Cut lengths that end exactly at the prefix, inside it, inside each
  // piece and across the boundary between the pieces.
  const std::vector<std::vector<size_t>> cut_scripts = {
      {4, 100, 7},
      {1, 0, 2, 3},
      {6, 13},
      {103},
  };
  std::vector<uint8_t> head = pattern(100);
  std::vector<uint8_t> tail(1000, 0x5C);
  std::vector<uint8_t> whole = head;
  whole.insert(whole.end(), tail.begin(), tail.end());
  for (const auto& cuts : cut_scripts) {
    SCOPED_TRACE(testing::Message() << "first cut " << cuts[0]);
    SocketPair sockets;
    SendScript script{cuts};
    g_send_script = &script;
    // Many tiny sends may fill the socket's buffer: the peer reads meanwhile.
    std::vector<uint8_t> buffer;
    std::thread peer([&] {
      SmbFrameRead result = smb_read_netbios_frame(sockets.client, &buffer, nullptr);
      EXPECT_EQ(result, SMB_FRAME_OK);
      // A garbled prefix must fail the test, not leave the writer blocked.
      if (result != SMB_FRAME_OK) shutdown(sockets.client, SHUT_RDWR);
    });
    EXPECT_TRUE(smb_write_netbios_frame_v(sockets.server, head.data(), head.size(), tail.data(), tail.size(),
                                          cut_short_sendmsg));
    peer.join();
    // The frame is 1104 bytes with its prefix, so even cuts of 103 need at least eleven calls.
    // This guards against a writer that bypasses the scripted function.
    EXPECT_GT(script.calls, 2u);
    EXPECT_EQ(buffer, whole);
    // A writer that resumed too early and sent bytes twice would leave some behind the frame.
    EXPECT_TRUE(socket_is_empty(sockets.client));
    g_send_script = nullptr;
  }
}

TEST(SmbFrame, OversizedSendIsRefusedBeforeAnythingIsWrittenAndTheLargestGoesOut) {
  SocketPair sockets;
  std::vector<uint8_t> big(0x810001, 0x11);
  // Without cuts it limits nothing and serves to count the calls.
  SendScript script;
  g_send_script = &script;
  EXPECT_FALSE(smb_write_netbios_frame(sockets.server, big.data(), big.size(), cut_short_sendmsg));
  // Each piece fits alone, but 0x800000 + 0x10001 is 0x810001, one over the limit. In the next
  // call 16 + (UINT64_MAX - 8) wraps to 7 in 64 bits, so a check on the plain sum would miss the
  // excess.
  EXPECT_FALSE(smb_write_netbios_frame_v(sockets.server, big.data(), 0x800000, big.data(), 0x10001,
                                         cut_short_sendmsg));
  // Pieces whose sum would wrap are refused as well.
  EXPECT_FALSE(smb_write_netbios_frame_v(sockets.server, big.data(), 16, big.data(), UINT64_MAX - 8,
                                         cut_short_sendmsg));
  EXPECT_EQ(script.calls, 0u);
  g_send_script = nullptr;
  EXPECT_TRUE(socket_is_empty(sockets.client));

  std::vector<uint8_t> received;
  std::thread peer([&] {
    SmbFrameRead result = smb_read_netbios_frame(sockets.client, &received, nullptr);
    EXPECT_EQ(result, SMB_FRAME_OK);
  });
  // Goes through the real send call, with a peer thread reading because the frame may not fit the
  // socket buffers.
  EXPECT_TRUE(smb_write_netbios_frame(sockets.server, big.data(), 0x810000));
  peer.join();
  EXPECT_EQ(received.size(), 0x810000u);
}

TEST(SmbFrame, SendToAClosedPeerFailsWithoutRaisingSigpipe) {
  // With SIGPIPE at its default action a send that raised it would end the
  // test program.
  struct sigaction old_action = {};
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  ASSERT_EQ(sigaction(SIGPIPE, &default_action, &old_action), 0);
  SocketPair sockets;
  sockets.close_client();
  // 64 is the shortest length the reader accepts, so the failure comes from the closed peer and
  // not from the size.
  std::vector<uint8_t> message = pattern(64);
  EXPECT_FALSE(smb_write_netbios_frame(sockets.server, message.data(), message.size()));
  EXPECT_FALSE(smb_write_netbios_frame_v(sockets.server, message.data(), 10, message.data() + 10, 54));
  // Puts back the action saved above, since signal actions belong to the whole process and would
  // carry over into later tests.
  sigaction(SIGPIPE, &old_action, nullptr);
}

TEST(SmbFrame, ResultNames) {
  // Held as int so that 7 and 255, which must be named unknown, can stand beside the enumerators.
  const std::pair<int, const char*> names[] = {
      {SMB_FRAME_OK, "ok"},
      {SMB_FRAME_EOF, "eof"},
      {SMB_FRAME_TRUNCATED, "truncated"},
      {SMB_FRAME_READ_ERROR, "read_error"},
      {SMB_FRAME_BAD_LENGTH, "bad_length"},
      {SMB_FRAME_TIMEOUT, "timeout"},
      {SMB_FRAME_STALLED, "stalled"},
      {7, "unknown"},
      {255, "unknown"},
  };
  for (const auto& [value, name] : names) {
    EXPECT_STREQ(smb_frame_read_name(static_cast<SmbFrameRead>(value)), name);
  }
}

}  // namespace
