// Every bound the HTTPS server puts on what one client can make it hold, and
// every time limit and size it works with, each with its default and the
// reason for it. Each bound is checked before the memory, thread or queue
// entry it guards is taken, and each is enforced in exactly one place (named
// after the field).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace net {

// The time limits' defaults (ServerOptions::readTimeout, writeTimeout,
// idleTimeout; the proxy's own settings start from them too). Read: the
// whole request, header and body, from its first byte: a daemon's upload is
// a few MiB on a local link, and a client trickling bytes holds a connection
// no longer than this. Write: the answer, from the end of the request header,
// so a handler waiting on the backend has time left to send it. Idle: a
// keep-alive connection (an HTTP/2 one without streams) between requests.
inline constexpr std::chrono::milliseconds kDefaultReadTimeout{10000};
inline constexpr std::chrono::milliseconds kDefaultWriteTimeout{15000};
inline constexpr std::chrono::milliseconds kDefaultIdleTimeout{10000};

struct Limits {
  // A request's header: for HTTP/1.1 the whole head, request line to the
  // empty line that ends it, however it arrives (http1_session.cpp,
  // HeadWatch: Beast's own header_limit counts only what it has not yet
  // taken of a head that comes in pieces); for HTTP/2 the decoded header
  // list, each field counted as name + value + 32 as RFC 9113 counts it
  // (http2_session.cpp, on_header), and advertised as
  // SETTINGS_MAX_HEADER_LIST_SIZE. 64 KiB: nghttpx and Envoy use 64 and 60
  // KiB; daemons send a few hundred bytes. It also keeps every HTTP/1.1 field
  // line under the 65,535 bytes past which Beast 1.81 throws.
  size_t maxHeaderBytes = size_t{64} * 1024;

  // HTTP/2 header blocks of one connection that decode past maxHeaderBytes.
  // Each has its stream reset (ENHANCE_YOUR_CALM); one more than this ends
  // the connection with GOAWAY(ENHANCE_YOUR_CALM). Such a block is cheap to
  // send and dear to take (a few KiB that refer to a stored field thousands
  // of times decode to MiBs, all of it checked by nghttp2), so a client may
  // not keep sending them. 3: daemons' header lists are a few hundred bytes;
  // a client that sent one by mistake learns it from the first reset, and
  // the other streams it had sent by then may bring two more.
  uint32_t maxOversizedHeaderBlocks = 3;

  // One request's body, whatever its framing (Content-Length, chunked, HTTP/2
  // DATA): a declared length over it is answered 413 before a byte is read,
  // a streamed body that crosses it is answered 413 when it does. 64 MiB is
  // far above the largest real upload (a minute of measurements or a trace
  // batch of a busy daemon is a few MiB once gunzipped, and uploads come
  // compressed) and equals the sender's bound on an answer from the backend.
  uint64_t maxBodyBytes = 64ull << 20;

  // The request bodies held by all requests at once, from their first byte
  // until their handler returns. A body that would take the total over it is
  // refused with 503 (the client's retry comes later, when others are done):
  // waiting instead would hold the connection, its thread of the sender side
  // and its part-read body, and let clients pile up unbounded waits. 512 MiB
  // is eight bodies at the cap at once, a small part of the machine.
  uint64_t maxBodyBytesHeld = 512ull << 20;

  // Handlers' answers held for writing by all connections at once, from when
  // an answer is handed to its connection until its last byte is written to
  // the socket. A client that reads slowly holds its answer that long (1,000
  // such clients of 1 MB answers held 1.08 GB). An answer that would take
  // the total over it is dropped at once: HTTP/1.1 closes its connection,
  // HTTP/2 resets its stream. It cannot wait, as it is already made and
  // waiting would hold it all the same. 256 MiB: far more than the answers
  // of every daemon at once (configurations of a few KiB), half the bound of
  // request bodies.
  uint64_t maxAnswerBytesHeld = 256ull << 20;

  // Handler threads, and requests waiting for one behind them. A request
  // finding both full is answered 503 at once. Handlers block on the backend
  // (up to a retry cycle of seconds) and on the orchestrator's queues, so the
  // pool is large; the bound keeps a rapid-reset client from making threads
  // until the machine runs out of process ids.
  size_t maxHandlerThreads = 512;
  size_t maxQueuedRequests = 2048;

  // Handler threads kept when idle, so that the first requests after a quiet
  // spell do not each wait for a thread to start.
  size_t handlerWarmThreads = 2;
  // A handler thread idle this long ends (down to handlerWarmThreads): the
  // threads a burst made are given back once it is over.
  std::chrono::milliseconds handlerIdleExit{10000};

  // HTTP/2 streams in processing per connection, advertised as
  // SETTINGS_MAX_CONCURRENT_STREAMS. A stream counts from its HEADERS until
  // its handler has returned and its answer is sent or dropped: a stream the
  // client reset keeps its slot while its handler still runs, so resetting
  // streams cannot start more handlers than this (HTTP/2 rapid reset).
  uint32_t maxConcurrentStreams = 100;

  // nghttp2's own flood bounds (Debian 12's 1.52 has them backported):
  // RST_STREAMs a client may make the server handle (burst, then per second;
  // CVE-2023-44487), SETTINGS and PING ACKs queued and not yet sent, and
  // CONTINUATION frames per header block (CVE-2024-28182).
  uint64_t streamResetBurst = 1000;
  uint64_t streamResetRate = 33;
  size_t maxOutboundAck = 1000;
  size_t maxContinuations = 8;

  // HTTP/2 frames that carry nothing: DATA without a byte of body, HEADERS
  // or CONTINUATION without a byte of header block, none of them ending a
  // stream. Each costs the client 9 bytes and the server a pass through
  // nghttp2 and its callbacks, and nothing else bounds them. A connection
  // may send this many more of them than frames that do carry something
  // (whose own bounds then hold the total); one more ends it with
  // GOAWAY(ENHANCE_YOUR_CALM), as nghttp2 ends control-frame floods. Clients
  // send none (an empty DATA that ends a stream does not count): 100 leaves
  // an odd client room and lets no flood through.
  uint32_t maxEmptyFrames = 100;

  // HTTP/2 receive windows: per stream (SETTINGS_INITIAL_WINDOW_SIZE) and for
  // the whole connection. Large enough that an upload of a few MiB is not
  // held up waiting for WINDOW_UPDATEs; they bound nothing held, as nghttp2
  // gives the window back as soon as a body's bytes are taken (and those are
  // bounded by maxBodyBytes and maxBodyBytesHeld).
  uint32_t h2StreamWindow = 1 << 20;
  int32_t h2ConnectionWindow = 1 << 24;

  // How often an HTTP/2 connection looks for streams past their time limits:
  // a quarter of the shortest time limit (so a limit is overrun by at most a
  // quarter), held between these, so short limits do not make a busy timer
  // and long ones are still looked at every second.
  std::chrono::milliseconds h2SweepTickMin{20};
  std::chrono::milliseconds h2SweepTickMax{1000};

  // Ciphertext queued for writing on one connection. Past it the connection
  // takes no more output from its session and reads nothing more until the
  // client has taken some; output that makes no progress for the write time
  // limit closes the connection. Control-frame floods from a client that
  // never reads are held to this plus nghttp2's ACK bound.
  size_t maxPendingWriteBytes = size_t{256} * 1024;

  // After refusing an HTTP/1.1 request (400, 413, 431, 503) the connection
  // shuts its write side and reads and drops what the client still sends
  // until the client closes, or this long, before it closes: closing on
  // unread input makes the kernel send a reset that can destroy the answer
  // before the client reads it. Not a count of bytes: a client writing the
  // rest of a large body before it reads (curl does) would pass any small
  // count at once, and dropping ciphertext unread costs little.
  std::chrono::milliseconds lingerTime{1000};

  // A connection closing gracefully (close_notify queued) is closed at once
  // when its output is written, or after this long if the client does not
  // take it: a client that stopped reading cannot hold the connection.
  std::chrono::milliseconds gracefulCloseTime{1000};

  // Failures that can come again and again are logged at most this often,
  // each line with the failures since the previous one: accepts that fail
  // for lack of file descriptors (again every 50 ms while the shortage
  // lasts), answers dropped past maxAnswerBytesHeld. A line each time would
  // bury the rest of the log; a minute tells an operator it goes on.
  std::chrono::milliseconds failureLogInterval{60000};
};

}  // namespace net
