/*
 * splink: the client library through which server-management programs talk
 * to the service processors (SPs) of a server.
 *
 * The library never touches a device. A resident relay service owns the SPs
 * and shares all of its state with the library through one System V
 * shared-memory segment (key 0x44B4, 86368 bytes, layout below), a SIGUSR1 to
 * the service and the lock file "/var/lock/subsys/sprelayd".
 *
 * Every operation is synchronous and returns one of the RC_ codes below. Each
 * operation attaches the segment anew, waits until the relay service reports
 * itself ready (SpCount nonzero, no reset in progress), takes the lock file,
 * works on the segment, detaches and releases the lock. Nothing is kept in
 * process memory between calls except the `debug` switch.
 *
 * Handles: the layout has room for 256 handles, but the caller record of
 * handle 256 lies on the first 52 bytes of node 0's block. To keep node 0
 * intact, no operation ever hands out, fills or accepts handle 256: the usable
 * range is 1 to 255, and every operation treats 256 as an invalid handle.
 *
 * This header is valid C99 and C++.
 */
#ifndef SPLINK_H
#define SPLINK_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define SPLINK_EXPORT __attribute__((visibility("default")))
#else
#define SPLINK_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Fixed values of the shared protocol.                                      */
/* ------------------------------------------------------------------------ */

#define SPLINK_SHM_KEY 0x44B4
#define SPLINK_SHM_SIZE 86368
#define SPLINK_LOCK_PATH "/var/lock/subsys/sprelayd"
#define SPLINK_HANDLE_SLOTS 256      /* slots in the handle table */
#define SPLINK_MAX_HANDLE 255        /* highest handle the library uses */
#define SPLINK_NODE_COUNT 16         /* nodes 0 to 15 */
#define SPLINK_RING_SLOTS 16         /* event ring slots per node */
#define SPLINK_RING_SLOT_SIZE 256    /* bytes per event ring slot */
#define SPLINK_EXCHANGE_SIZE 4264    /* bytes of the exchange area */
#define SPLINK_MAX_FRAME_LENGTH 4096 /* largest request frame length L */
#define SPLINK_MAX_REPLY_LENGTH 4262 /* reply bytes the exchange area holds */
#define SPLINK_MAX_BUFFER_KB 32
#define SPLINK_RESET_EVENT_LENGTH 15 /* bytes a reset event fills in a buffer */

/* ------------------------------------------------------------------------ */
/* Return codes. Each line says what the caller can do about it.            */
/* ------------------------------------------------------------------------ */

enum {
  RC_SUCCESS = 0,                /* Done. */
  RC_INVALID_HANDLE = 1,         /* Bad, closed or foreign handle: do not retry. */
  RC_TIMEOUT = 2,                /* Service not ready, lock busy or no answer: retry
                                    later, once the relay service is up. */
  RC_OPEN_FAILED = 4,            /* Bad node, node not ready or table full: retry
                                    when a node is ready or a handle was closed. */
  RC_CLOSE_FAILED = 5,           /* Service not ready or lock busy: retry later. */
  RC_ALREADY_WAITING = 6,        /* Another call already waits on this handle. */
  RC_NOT_REGISTERED = 7,         /* Handle is not registered for events. */
  RC_SYSTEM_ERROR = 8,           /* Segment unavailable, node unusable, lock busy in
                                    an event call, or the relay service left data the
                                    library refuses to use: check the service. */
  RC_INVALID_BUFFER = 9,         /* Bad buffer or size, or reply/event too long for
                                    the handle's buffer: fix the call. */
  RC_DEREGISTERED = 10,          /* The event registration was withdrawn. */
  RC_ALREADY_OPEN = 14,          /* This process already holds a handle on the node:
                                    use that handle. */
  RC_HB_ALREADY_REGISTERED = 15, /* A heartbeat already runs on the handle. */
  RC_HB_FAILED = 17,             /* A heartbeat failed; deregister, then retry. */
  RC_HB_NOT_REGISTERED = 18      /* No heartbeat runs on the handle. */
};

/* Name of a return code for printing ("RC_TIMEOUT"), or "RC_UNKNOWN". */
static inline const char *SplinkReturnCodeName(int rc) {
  switch (rc) {
    case RC_SUCCESS:
      return "RC_SUCCESS";
    case RC_INVALID_HANDLE:
      return "RC_INVALID_HANDLE";
    case RC_TIMEOUT:
      return "RC_TIMEOUT";
    case RC_OPEN_FAILED:
      return "RC_OPEN_FAILED";
    case RC_CLOSE_FAILED:
      return "RC_CLOSE_FAILED";
    case RC_ALREADY_WAITING:
      return "RC_ALREADY_WAITING";
    case RC_NOT_REGISTERED:
      return "RC_NOT_REGISTERED";
    case RC_SYSTEM_ERROR:
      return "RC_SYSTEM_ERROR";
    case RC_INVALID_BUFFER:
      return "RC_INVALID_BUFFER";
    case RC_DEREGISTERED:
      return "RC_DEREGISTERED";
    case RC_ALREADY_OPEN:
      return "RC_ALREADY_OPEN";
    case RC_HB_ALREADY_REGISTERED:
      return "RC_HB_ALREADY_REGISTERED";
    case RC_HB_FAILED:
      return "RC_HB_FAILED";
    case RC_HB_NOT_REGISTERED:
      return "RC_HB_NOT_REGISTERED";
    default:
      return "RC_UNKNOWN";
  }
}

/* ------------------------------------------------------------------------ */
/* The shared region. Every word is a 32-bit little-endian signed integer;  */
/* -1 stands for none. The relay service relies on every offset below.      */
/* ------------------------------------------------------------------------ */

/* One handle's entry in the handle table (handle h at byte 56 + 8h). */
typedef struct HandleSlot {
  int32_t Reserved;
  int32_t Free; /* nonzero: free; 0: taken */
} HandleSlot;

/* One handle's caller record (handle h at byte 2104 + 52h). */
typedef struct CallerRecord {
  int32_t Pid;            /* opener's process id; -1 none */
  int32_t BufferSize;     /* caller's buffer in bytes, 1024 to 32768 */
  int32_t ExchangeStatus; /* last exchange's outcome, by the service */
  int32_t Node;           /* node the handle is open on; -1 none */
  int32_t HeartbeatActive;
  int32_t EventsRegistered;
  int32_t EventHandle;
  int32_t EventWaiting;
  int32_t EventReadIndex;
  int32_t EventPid;
  int32_t EventNode;
  int32_t EventCancel;
  int32_t EventReady;
} CallerRecord;

/* One SP node's block (node n at byte 15416 + 4168n). */
typedef struct NodeBlock {
  int32_t Reserved0;
  int32_t State; /* 1 ready; 0 no SP; other: not ready yet */
  uint8_t Reserved8[24];
  int32_t EventWriteIndex; /* ring slot the service fills next */
  int32_t Reserved36;
  uint8_t EventRing[SPLINK_RING_SLOTS][SPLINK_RING_SLOT_SIZE];
  uint8_t Reserved4136[32];
} NodeBlock;

/*
 * The whole segment. Slots[h] is handle h's slot (Slots[0] is the reserved
 * range 56..63); Records[h - 1] is handle h's record for h = 1..255. The
 * record of handle 256 would lie on Nodes[0]; it is deliberately not named.
 */
typedef struct SharedRegion {
  int32_t Reserved0;
  int32_t Reserved4;
  int32_t ResetInProgress;
  int32_t CurrentHandle;
  int32_t CurrentNode;
  int32_t SpCount;
  int32_t FrameLength;
  int32_t IoComplete;
  int32_t ServicePid;
  int32_t Reserved36;
  int32_t CurrentExtra;
  int32_t Reserved44;
  int32_t ResetEventCode;
  int32_t ResetEventNode;
  HandleSlot Slots[SPLINK_HANDLE_SLOTS + 1];
  uint8_t Reserved2112[44];
  CallerRecord Records[SPLINK_MAX_HANDLE];
  NodeBlock Nodes[SPLINK_NODE_COUNT];
  uint8_t ExchangeArea[SPLINK_EXCHANGE_SIZE];
} SharedRegion;

/* Layout checks: the relay service reads and writes these exact offsets. */
#if defined(__cplusplus)
#define SPLINK_LAYOUT(cond, why) static_assert(cond, why)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define SPLINK_LAYOUT(cond, why) _Static_assert(cond, why)
#else
#define SPLINK_LAYOUT_CAT2(a, b) a##b
#define SPLINK_LAYOUT_CAT(a, b) SPLINK_LAYOUT_CAT2(a, b)
#define SPLINK_LAYOUT(cond, why) \
  typedef char SPLINK_LAYOUT_CAT(splink_layout_check_, __LINE__)[(cond) ? 1 : -1]
#endif

#define SPLINK_AT(member, offset)                           \
  SPLINK_LAYOUT(offsetof(SharedRegion, member) == (offset), \
                #member " must sit where the relay service expects it")

SPLINK_LAYOUT(sizeof(int32_t) == 4, "every shared word is 32 bits wide");
SPLINK_LAYOUT(sizeof(HandleSlot) == 8, "slots are 8 bytes apart");
SPLINK_LAYOUT(sizeof(CallerRecord) == 52, "records are 52 bytes apart");
SPLINK_LAYOUT(sizeof(NodeBlock) == 4168, "node blocks are 4168 bytes apart");
SPLINK_LAYOUT(sizeof(SharedRegion) == SPLINK_SHM_SIZE, "the segment is exactly 86368 bytes");
/* Header. */
SPLINK_AT(ResetInProgress, 8);
SPLINK_AT(CurrentHandle, 12);
SPLINK_AT(CurrentNode, 16);
SPLINK_AT(SpCount, 20);
SPLINK_AT(FrameLength, 24);
SPLINK_AT(IoComplete, 28);
SPLINK_AT(ServicePid, 32);
SPLINK_AT(CurrentExtra, 40);
SPLINK_AT(ResetEventCode, 48);
SPLINK_AT(ResetEventNode, 52);
/* Handle table: handle h at 56 + 8h. */
SPLINK_AT(Slots[0], 56);
SPLINK_AT(Slots[1], 64);
SPLINK_AT(Slots[1].Free, 68);
SPLINK_AT(Slots[255].Free, 60 + 8 * 255);
SPLINK_AT(Slots[256].Free, 2108);
SPLINK_AT(Reserved2112, 2112);
/* Caller records: handle h at 2104 + 52h. */
SPLINK_AT(Records[0], 2156);
SPLINK_AT(Records[0].Pid, 2104 + 52 * 1);
SPLINK_AT(Records[0].BufferSize, 2160);
SPLINK_AT(Records[0].ExchangeStatus, 2112 + 52 * 1);
SPLINK_AT(Records[0].Node, 2116 + 52 * 1);
SPLINK_AT(Records[0].HeartbeatActive, 2120 + 52 * 1);
SPLINK_AT(Records[0].EventsRegistered, 2124 + 52 * 1);
SPLINK_AT(Records[0].EventHandle, 2128 + 52 * 1);
SPLINK_AT(Records[0].EventWaiting, 2132 + 52 * 1);
SPLINK_AT(Records[0].EventReadIndex, 2136 + 52 * 1);
SPLINK_AT(Records[0].EventPid, 2140 + 52 * 1);
SPLINK_AT(Records[0].EventNode, 2144 + 52 * 1);
SPLINK_AT(Records[0].EventCancel, 2148 + 52 * 1);
SPLINK_AT(Records[0].EventReady, 2204);
SPLINK_AT(Records[254].Pid, 2104 + 52 * 255);
SPLINK_AT(Records[254].EventReady, 2152 + 52 * 255);
/* Node blocks: node n at 15416 + 4168n. */
SPLINK_AT(Nodes[0], 15416);
SPLINK_AT(Nodes[0].State, 15420);
SPLINK_AT(Nodes[0].Reserved8, 15424);
SPLINK_AT(Nodes[0].EventWriteIndex, 15448);
SPLINK_AT(Nodes[0].Reserved36, 15452);
SPLINK_AT(Nodes[0].EventRing, 15456);
SPLINK_AT(Nodes[0].Reserved4136, 19552);
SPLINK_AT(Nodes[15].State, 77940);
SPLINK_AT(Nodes[15].EventWriteIndex, 77968);
SPLINK_AT(Nodes[15].EventRing[15], 81816);
SPLINK_AT(Nodes[15].Reserved4136, 82072);
/* Exchange area. */
SPLINK_AT(ExchangeArea, 82104);
SPLINK_AT(ExchangeArea[2], 82106);

#undef SPLINK_AT

/* ------------------------------------------------------------------------ */
/* Diagnostics switch.                                                       */
/* ------------------------------------------------------------------------ */

/*
 * Nonzero switches the optional diagnostics of the open calls and of
 * SystemDataIO on; read afresh at each message. Diagnostics go to syslog at
 * LOG_CRIT (the library never calls openlog) or to standard output.
 */
SPLINK_EXPORT extern int debug;

/* ------------------------------------------------------------------------ */
/* Opening and closing.                                                      */
/* ------------------------------------------------------------------------ */

/*
 * Opens a handle on SP node `node` for the calling process, or, with a null
 * `handle`, reports how many SP nodes the relay service has found.
 *
 * handle        out: the new handle (1 to 255), written only on success.
 *               Null selects the node-count query.
 * bufferKB      1 to 32: size in KB of the buffer the caller will pass to
 *               SystemDataIO and RegisterForEvents (compared unsigned).
 * node          0 to 15 (compared unsigned).
 * NumMultiNodes out, may be null on an open: receives SpCount on success.
 *               Required by the query.
 * reserved      never read.
 *
 * Blocks up to 45 one-second readiness pauses, then up to the rest of that
 * budget of 45 pauses in two-second node pauses, then up to 44 s for the lock.
 * The query never waits.
 *
 * RC_SUCCESS         opened, or query answered.
 * RC_INVALID_BUFFER  bufferKB 0 or above 32 (nothing attached).
 * RC_INVALID_HANDLE  query without NumMultiNodes.
 * RC_SYSTEM_ERROR    the segment could not be obtained or attached.
 * RC_TIMEOUT         the relay service did not become ready, or the lock
 *                    file could not be taken.
 * RC_OPEN_FAILED     node above 15, node not ready in time, no free handle.
 * RC_ALREADY_OPEN    this process already has a handle on that node.
 */
SPLINK_EXPORT int OpenUsbSPDriverNode(int *handle, uint32_t bufferKB, uint32_t node,
                                      int *NumMultiNodes, int reserved);

/* Same as OpenUsbSPDriverNode; bufferKB and node are taken as int. */
SPLINK_EXPORT int OpenSPDriverNode(int *handle, int bufferKB, int node, int *NumMultiNodes,
                                   int reserved);

/*
 * OpenUsbSPDriverNode on node 0 with no NumMultiNodes pointer; a null
 * `handle` therefore returns RC_INVALID_HANDLE.
 */
SPLINK_EXPORT int OpenSPDriver(int *handle, int bufferKB, int reserved);

/*
 * Gives back a handle of the calling process (any of its threads).
 * Blocks up to 45 s for readiness and up to 44 s for the lock. The handle is
 * tested only under the lock. It does not end a heartbeat or an event wait.
 *
 * RC_SUCCESS         closed.
 * RC_INVALID_HANDLE  not 1 to 255, or not open by this process.
 * RC_CLOSE_FAILED    not ready in time, or the lock could not be taken.
 * RC_SYSTEM_ERROR    the segment could not be obtained or attached.
 */
SPLINK_EXPORT int CloseSPDriver(int handle);

/* ------------------------------------------------------------------------ */
/* Command exchange.                                                         */
/* ------------------------------------------------------------------------ */

/*
 * Sends the SP message in `buffer` (6-byte header: Type, CommandLength,
 * DataLength little-endian, Status, reserved; then command and data bytes,
 * at most 4095 bytes in all) to the handle's node and leaves the reply in
 * `buffer`, which must hold at least the handle's buffer size.
 *
 * Blocks: up to 255 one-second readiness pauses and up to 44 s for the lock
 * per attempt; then, holding the lock, polls for the answer every 20 ms for
 * up to 450 s. An outcome of 21 or 22 is retried after a 5 s pause, any other
 * failure at once; the fifth failure declares a reset (ResetInProgress 1).
 *
 * RC_SUCCESS         the reply is in `buffer`.
 * RC_INVALID_BUFFER  null buffer; request longer than 4095 bytes (nothing
 *                    sent); reply longer than the buffer size (the first
 *                    buffer-size bytes delivered).
 * RC_INVALID_HANDLE  handle not 1 to 255, not open, or not this process's.
 * RC_TIMEOUT         not ready, lock busy, no answer, or five failures.
 * RC_SYSTEM_ERROR    segment unavailable; node not ready; the relay service
 *                    left no valid process id (0 or negative: never
 *                    signalled, since that would reach a whole process
 *                    group); or a reply length that is negative or above
 *                    4262 (nothing copied when negative, at most the buffer
 *                    size otherwise).
 */
SPLINK_EXPORT int SystemDataIO(int handle, unsigned char *buffer, int reserved);

/* Check byte of a frame: (256 - sum of `count` bytes) mod 256; 0 when
   count <= 0 (nothing read). */
SPLINK_EXPORT int usb_cksum(const unsigned char *message, int count);

/* ------------------------------------------------------------------------ */
/* Events.                                                                   */
/* ------------------------------------------------------------------------ */

/*
 * Registers the handle for its node's events (first call) or re-arms it,
 * then delivers one event into `eventBuffer`: a pending reset event for the
 * node first (15 bytes: 5 3 1 0 0 0 5 2 16 code 0 0 0 0 0), else the next
 * unread ring event whose command bytes match none of the `filterCount`
 * filters (strncmp over the event's CommandLength bytes).
 *
 * Blocks without limit once armed, looking every 3 s, until an event comes,
 * the registration is withdrawn, or the lock cannot be taken.
 *
 * RC_SUCCESS         an event (or the reset event) is in eventBuffer.
 * RC_INVALID_HANDLE  handle not 1 to 255, free, or its node invalid.
 * RC_INVALID_BUFFER  null eventBuffer or filters; event not shorter than the
 *                    buffer size (nothing written, event taken).
 * RC_TIMEOUT         service or node not ready in time.
 * RC_ALREADY_WAITING another call already waits on this handle.
 * RC_SYSTEM_ERROR    segment unavailable, node State 0, lock busy, or a ring
 *                    event whose header claims more than 256 bytes (nothing
 *                    written, event taken).
 * RC_DEREGISTERED    the registration was withdrawn.
 *
 * Read position: an unread event is never skipped by a call that ends
 * without delivering it (RC_DEREGISTERED, reset event): the position moves
 * back to that slot, so no event is lost and no empty slot is delivered. A
 * read position outside 0 to 15 is taken as "nothing unread" and reset to
 * the node's write position (0 if that is outside 0 to 15 too); a write
 * position outside 0 to 15 counts as no unread event.
 *
 * filters is const-correct: C callers pass a `const char *[]` (a `char **`
 * needs a cast).
 */
SPLINK_EXPORT int RegisterForEvents(int handle, unsigned char *eventBuffer, int16_t filterCount,
                                    const char *const *filters);

/*
 * Withdraws the handle's event registration and ends a wait in progress
 * (within about 3 s). Any thread or process may call it. Blocks up to 45 s
 * for readiness and 44 s for the lock.
 *
 * RC_SUCCESS, RC_INVALID_HANDLE (not 1 to 255, or free), RC_NOT_REGISTERED,
 * RC_TIMEOUT (not ready), RC_SYSTEM_ERROR (segment unavailable, lock busy).
 */
SPLINK_EXPORT int DeregisterForEvents(int handle);

/* Writes the 10-byte reset event for ResetEventCode into `message`; returns
   the code's low byte. Takes no lock. */
SPLINK_EXPORT int InitResetEventBuff(SharedRegion *region, unsigned char *message);

/* ------------------------------------------------------------------------ */
/* Reverse heartbeat.                                                        */
/* ------------------------------------------------------------------------ */

/*
 * Marks the handle's heartbeat active and, on the calling thread, sends the
 * heartbeat request every 5 s through SystemDataIO until
 * DeRegisterForReverseHB clears the mark or a heartbeat fails. Uses a
 * 4262-byte buffer on the calling thread's stack: the most reply bytes an
 * exchange ever copies, so no reply can pass its end.
 *
 * RC_SUCCESS               deregistered.
 * RC_HB_FAILED             an exchange failed or its reply Status was not 0;
 *                          the mark stays set until deregistration.
 * RC_HB_ALREADY_REGISTERED a heartbeat already runs on the handle.
 * RC_INVALID_HANDLE        handle not 1 to 255 or its node invalid.
 * RC_TIMEOUT               not ready, or the lock could not be taken.
 * RC_SYSTEM_ERROR          segment unavailable, or node not ready.
 */
SPLINK_EXPORT int RegisterForReverseHB(int handle);

/*
 * Clears the handle's heartbeat mark; the loop ends within 5 s.
 * RC_SUCCESS, RC_HB_NOT_REGISTERED, RC_INVALID_HANDLE (not 1 to 255),
 * RC_TIMEOUT (not ready, lock busy), RC_SYSTEM_ERROR (segment unavailable).
 */
SPLINK_EXPORT int DeRegisterForReverseHB(int handle);

/* ------------------------------------------------------------------------ */
/* Building blocks. They run inside their caller's access frame (the region  */
/* attached, the lock held) and never wait, lock or log.                     */
/* ------------------------------------------------------------------------ */

/* Takes the lock file: up to 45 creates, 1 s apart. Returns the descriptor,
   or -1. The file is created with mode 0644 and close-on-exec. */
SPLINK_EXPORT int LockSharedMemory(void);

/* Closes `fd` and removes the lock file. Returns 0, or -1 if no file was
   removed. Call only while holding the lock. */
SPLINK_EXPORT int UnLockSharedMemory(int fd);

/* Takes the lowest free handle of 1 to 255; -1 when none is free. */
SPLINK_EXPORT int GetHandle(SharedRegion *region);

/* Marks a handle free. 0, or -1 when handle is not 1 to 255. */
SPLINK_EXPORT int FreeHandle(SharedRegion *region, int handle);

/* Fills a handle's record (status -1, pid, bufferKB * 1024, node).
   0, or -1 when handle is not 1 to 255. */
SPLINK_EXPORT int AddCaller(SharedRegion *region, int pid, int bufferKB, int node, int handle);

/* Clears a handle's Node and Pid to -1. 0, or -1 when handle is not 1 to 255
   or its record belongs to another process. */
SPLINK_EXPORT int RemoveCaller(SharedRegion *region, int handle, int pid);

/* The handle's Node word; -1 for a handle outside 1 to 255. */
SPLINK_EXPORT int GetNodeFromHandle(SharedRegion *region, int handle);

/* 0 when process `pid` may use the handle (taken, its record's Pid), after
   marking the handle and its node current; 1 otherwise, also for a handle
   outside 1 to 255. */
SPLINK_EXPORT int ValidateCaller(SharedRegion *region, int handle, int pid);

#ifdef __cplusplus
}
#endif

#endif /* SPLINK_H */
