/**
 * @file splink.h
 * @brief splink: the client library through which server-management programs
 * talk to the service processors (SPs) of a server.
 *
 * The library never touches a device. A resident relay service owns the SPs
 * and shares all of its state with the library through one System V
 * shared-memory segment (key 0x44B4, 86368 bytes, layout below), a SIGUSR1 to
 * the service and the lock file "/var/lock/subsys/sprelayd". The protocol
 * page (docs/protocol.md) describes that contract from the service's side.
 *
 * Every operation is synchronous and returns one of the RC_ codes below. Each
 * operation attaches the segment anew, waits until the relay service reports
 * itself ready (SpCount nonzero, no reset in progress), takes the lock file,
 * works on the segment, detaches and releases the lock. Nothing is kept in
 * process memory between calls except the `debug` switch. The library starts
 * no threads, installs no signal handlers and allocates no memory; it waits
 * only by pausing the calling thread, and every wait below has a fixed budget
 * unless it says "without limit".
 *
 * A client should pass over SIGUSR1. The library wakes the relay service with
 * it, and checks only that ServicePid names another process that has the
 * segment attached; since the segment is world-writable, any local user can
 * write a client's pid there, and the next exchange of any other client then
 * signals that client. SIGUSR1's default action ends it, perhaps while it
 * holds the lock file. So install a SIGUSR1 handler that does nothing at
 * start-up unless the program handles it already (a handler rather than
 * SIG_IGN, which the programs it starts would inherit across exec):
 * splink::ignore_service_wakeups() in C++ (splink.hpp), sigaction in C; the
 * Python package does it at import.
 *
 * The lock file is one lock for the whole segment, between processes and
 * between threads alike. It has no queue and is not re-entrant, and a process
 * that ends while holding it leaves the file behind: every later operation of
 * every process then fails with its lock code until the file is removed from
 * outside the library.
 *
 * Handles: the layout has room for 256 handles, but the caller record of
 * handle 256 lies on the first 52 bytes of node 0's block. To keep node 0
 * intact, no operation ever hands out, fills or accepts handle 256: the usable
 * range is 1 to 255, and every operation treats 256 as an invalid handle.
 *
 * A handle belongs to the process that opened it (its process id, shared by
 * all of its threads); a process holds at most one handle per node.
 *
 * This header is valid C99 and C++.
 */
#ifndef SPLINK_H
#define SPLINK_H

#include <stddef.h>
#include <stdint.h>

/** Marks the functions and the variable that the shared library exports. */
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

/** System V IPC key of the shared segment. */
#define SPLINK_SHM_KEY 0x44B4
/** Size in bytes of the shared segment; a smaller segment under the key cannot be attached. */
#define SPLINK_SHM_SIZE 86368
/** The lock file: held while a file exists at this path. */
#define SPLINK_LOCK_PATH "/var/lock/subsys/sprelayd"
/** Slots in the handle table; the last one (handle 256) is never used. */
#define SPLINK_HANDLE_SLOTS 256
/** Highest handle the library hands out or accepts. */
#define SPLINK_MAX_HANDLE 255
/** SP nodes the layout has room for, numbered 0 to 15. */
#define SPLINK_NODE_COUNT 16
/** Event ring slots per node; after slot 15 comes slot 0. */
#define SPLINK_RING_SLOTS 16
/** Bytes per event ring slot: the longest event message. */
#define SPLINK_RING_SLOT_SIZE 256
/** Bytes of the exchange area: two length bytes and 4262 message bytes. */
#define SPLINK_EXCHANGE_SIZE 4264
/** Largest request frame length L (message plus check byte): a request of at most 4095 bytes. */
#define SPLINK_MAX_FRAME_LENGTH 4096
/** Most reply bytes the exchange area holds, so the most an exchange ever copies. */
#define SPLINK_MAX_REPLY_LENGTH 4262
/** Largest caller buffer, in KB, that an open accepts (bufferKB 1 to 32). */
#define SPLINK_MAX_BUFFER_KB 32
/** Bytes a delivered reset event fills in the event buffer. */
#define SPLINK_RESET_EVENT_LENGTH 15

/* ------------------------------------------------------------------------ */
/* Return codes. Each line says what the caller can do about it.            */
/* ------------------------------------------------------------------------ */

/**
 * Return codes of the exported operations (the building blocks return plain
 * values instead). Each function lists the codes it can give and when; what
 * the caller should do follows from the cause: retry at once, retry later,
 * wait for the relay service, fix the call, or give up. The numbers 3, 11,
 * 12, 13 and 16 are not assigned.
 */
enum {
  /** The operation did its work. */
  RC_SUCCESS = 0,
  /**
   * The handle is outside 1 to 255, free, closed (its node reads -1) or
   * another process's; also the node-count query without NumMultiNodes. Do
   * not retry with the same arguments: fix the call or open a handle.
   */
  RC_INVALID_HANDLE = 1,
  /**
   * The relay service did not report itself ready in time (no SP found, or
   * a reset in progress), the lock file could not be taken, the service did
   * not answer an exchange, or an exchange failed five times and the library
   * declared a reset. Retry later, once the relay service is ready again.
   */
  RC_TIMEOUT = 2,
  /**
   * An open failed: node above 15 (fix the call), node not ready in time
   * (retry later) or no free handle (retry after a handle was closed).
   */
  RC_OPEN_FAILED = 4,
  /**
   * A close could not run: the relay service was not ready in time or the
   * lock file could not be taken. The handle is still open: retry later.
   */
  RC_CLOSE_FAILED = 5,
  /**
   * Another RegisterForEvents call already waits on the handle; nothing was
   * changed. Do not start a second waiter.
   */
  RC_ALREADY_WAITING = 6,
  /** DeregisterForEvents: the handle is not registered for events. Nothing to undo. */
  RC_NOT_REGISTERED = 7,
  /**
   * The segment could not be obtained or attached, a node is unusable (State
   * 0, or not 1 where an operation needs it), the lock file could not be
   * taken in an event call, the relay service left no valid process id, or
   * it left a reply or event the library refuses to use. Check the relay
   * service; retrying helps only once it is fixed.
   */
  RC_SYSTEM_ERROR = 8,
  /**
   * A bad buffer pointer, buffer size or request length (fix the call), or a
   * reply or event too long for the handle's buffer (open the handle with a
   * larger bufferKB).
   */
  RC_INVALID_BUFFER = 9,
  /** The event registration was withdrawn by DeregisterForEvents: stop waiting. */
  RC_DEREGISTERED = 10,
  /** The calling process already holds a handle on the node: use that handle. */
  RC_ALREADY_OPEN = 14,
  /**
   * A heartbeat is already registered on the handle (running, or ended by a
   * failure and not yet deregistered). Nothing was changed.
   */
  RC_HB_ALREADY_REGISTERED = 15,
  /** A heartbeat failed; its mark stays set: deregister, then register again. */
  RC_HB_FAILED = 17,
  /** DeRegisterForReverseHB: no heartbeat is registered on the handle. */
  RC_HB_NOT_REGISTERED = 18
};

/**
 * Name of a return code for printing.
 * @param rc  A value returned by an exported operation.
 * @return The code's name ("RC_TIMEOUT"), or "RC_UNKNOWN" for any other value;
 *         a static string, never null.
 */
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

/**
 * One handle's entry in the handle table (handle h at byte 56 + 8h). The
 * relay service sets Free nonzero for the handles it offers; the library sets
 * 0 when it hands a handle out and 1 when it gives it back. A new, all-zero
 * segment therefore reads as every handle taken.
 */
typedef struct HandleSlot {
  /** The relay service's; never read or written by the library. */
  int32_t Reserved;
  /** Nonzero: the handle is free; 0: taken. */
  int32_t Free;
} HandleSlot;

/**
 * One handle's caller record (handle h at byte 2104 + 52h). The open fills
 * Pid, BufferSize, ExchangeStatus and Node; the close sets Pid and Node to -1
 * and leaves every other word as it was, so a later open of the same handle
 * number inherits the heartbeat and event words. The library writes the
 * record under the lock; the relay service writes ExchangeStatus and
 * EventReady at any time.
 */
typedef struct CallerRecord {
  /** Process id of the opener; -1 when the handle is not open. */
  int32_t Pid;
  /** The opener's buffer in bytes (bufferKB * 1024); bounds what a reply or event may fill. */
  int32_t BufferSize;
  /**
   * Outcome of the handle's last exchange, written by the relay service
   * before it raises IoComplete: 0 success; 21 or 22 busy (the library
   * pauses 5 s before it tries again); any other value a failure (tried
   * again at once). -1 after the open.
   */
  int32_t ExchangeStatus;
  /** Node (0 to 15) the handle is open on; -1 when not open. */
  int32_t Node;
  /** 1 while a reverse heartbeat is registered on the handle; the loop reads it unlocked. */
  int32_t HeartbeatActive;
  /** 1 while the handle is registered for events, 0 otherwise. */
  int32_t EventsRegistered;
  /** The handle's own number while registered, -1 after a withdrawal; for the relay service. */
  int32_t EventHandle;
  /** 1 while a RegisterForEvents call is in progress on the handle. */
  int32_t EventWaiting;
  /** Ring slot (0 to 15) the handle reads next; -1 after a withdrawal. */
  int32_t EventReadIndex;
  /** Process id of the registering process, -1 after a withdrawal; for the relay service. */
  int32_t EventPid;
  /** Node of the registration, -1 after a withdrawal; the relay service raises EventReady by it. */
  int32_t EventNode;
  /** Nonzero: the registration was withdrawn and no call has reported it yet. */
  int32_t EventCancel;
  /**
   * Nonzero: an unread event is there for the handle. Raised by the relay
   * service for waiting records of the event's node, and by the library when
   * it finds the positions apart; cleared by the library.
   */
  int32_t EventReady;
} CallerRecord;

/**
 * One SP node's block (node n at byte 15416 + 4168n). Written only by the
 * relay service; the library reads State, EventWriteIndex and the ring.
 */
typedef struct NodeBlock {
  /** The relay service's; never read or written by the library. */
  int32_t Reserved0;
  /** 1: ready; 0: no SP at this node; any other value: present, not ready yet. */
  int32_t State;
  /** The relay service's; never read or written by the library. */
  uint8_t Reserved8[24];
  /**
   * Ring slot (0 to 15) the service fills next, advanced after the slot is
   * written; a value outside 0 to 15 counts as no unread event.
   */
  int32_t EventWriteIndex;
  /** The relay service's; never read or written by the library. */
  int32_t Reserved36;
  /** 16 slots of 256 bytes, each holding one event message from its first byte. */
  uint8_t EventRing[SPLINK_RING_SLOTS][SPLINK_RING_SLOT_SIZE];
  /** The relay service's; never read or written by the library. */
  uint8_t Reserved4136[32];
} NodeBlock;

/**
 * The whole segment. Slots[h] is handle h's slot (Slots[0] is the reserved
 * range 56..63); Records[h - 1] is handle h's record for h = 1..255. The
 * record of handle 256 would lie on Nodes[0]; it is deliberately not named.
 * The library never initialises, removes or re-permissions the segment: it
 * belongs to the relay service.
 */
typedef struct SharedRegion {
  /** The relay service's; never read or written by the library. */
  int32_t Reserved0;
  /** The relay service's; never read or written by the library. */
  int32_t Reserved4;
  /**
   * Nonzero while an SP reset is in progress; readiness needs 0. Set and
   * cleared by the relay service; the library sets 1 after five failed
   * attempts of one exchange and never clears it.
   */
  int32_t ResetInProgress;
  /** Handle whose request is in the exchange area; -1 once a reply was taken. */
  int32_t CurrentHandle;
  /** Node of that handle; -1 at the same point as CurrentHandle. */
  int32_t CurrentNode;
  /** SP nodes the relay service found; 0 none. Readiness needs nonzero. */
  int32_t SpCount;
  /**
   * With a request, its frame length L (7 to 4096), by the library; with a
   * reply, the reply bytes from ExchangeArea[2] on, by the relay service
   * (a value below 0 or above 4262 is refused).
   */
  int32_t FrameLength;
  /**
   * Raised by the relay service once the reply, FrameLength and
   * ExchangeStatus are in place; written 0 by the library before each request
   * and after each answer.
   */
  int32_t IoComplete;
  /** Process id of the relay service, signalled with SIGUSR1; must be above 0. */
  int32_t ServicePid;
  /** The relay service's; never read or written by the library. */
  int32_t Reserved36;
  /** Written -1 with CurrentHandle and CurrentNode after a reply; never read. */
  int32_t CurrentExtra;
  /** The relay service's; never read or written by the library. */
  int32_t Reserved44;
  /**
   * Nonzero: a reset event is pending for ResetEventNode; its low byte is the
   * event's data byte. Set by the relay service, written 0 by the library
   * once delivered.
   */
  int32_t ResetEventCode;
  /** Node of the pending reset event; written -1 by the library once delivered. */
  int32_t ResetEventNode;
  /** The handle table; Slots[0] is reserved and Slots[256] never used. */
  HandleSlot Slots[SPLINK_HANDLE_SLOTS + 1];
  /** The relay service's; never read or written by the library. */
  uint8_t Reserved2112[44];
  /** Caller records of handles 1 to 255. */
  CallerRecord Records[SPLINK_MAX_HANDLE];
  /** One block per SP node. */
  NodeBlock Nodes[SPLINK_NODE_COUNT];
  /**
   * One request frame from byte 0 (two big-endian length bytes, the message,
   * its check byte); the reply from byte 2 on. The library zeroes bytes 0 to
   * 4095 before each request.
   */
  uint8_t ExchangeArea[SPLINK_EXCHANGE_SIZE];
} SharedRegion;

/*
 * Layout checks: the relay service reads and writes these exact offsets, so
 * the build fails, in C and in C++, if any of them moves. C11 and C++11 have
 * static assertions; older dialects declare an array type whose size is
 * negative when a check fails.
 */
#if defined(__cplusplus) && __cplusplus >= 201103L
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

/**
 * @brief Diagnostics switch: nonzero switches the optional diagnostics on.
 *
 * Initially 0. The optional diagnostics are those of the open calls and of
 * SystemDataIO. The switch is read afresh for each message, so a program may
 * set it at any time and it takes effect at the next message. Diagnostics go
 * to syslog at LOG_CRIT (the library never calls openlog: the program's
 * identity and facility apply) or to standard output; nothing goes to
 * standard error. Three messages of SystemDataIO are written whatever the
 * switch says: "SystemDataIO: time out" on standard output when its readiness
 * wait gives up, and, in syslog, the ones for a handle whose node is invalid
 * and for a handle that fails ValidateCaller. The other operations write
 * nothing.
 *
 * Warning: the name `debug` is part of the library's ABI and clashes with a
 * program's own global `debug`. With the shared library the clash is silent:
 * the program's definition takes the symbol's place, so setting the
 * program's `debug` also switches the library's diagnostics (and the two
 * must agree in type). With the static library it is a link error (multiple
 * definition of `debug`). A program linking splink should give its own
 * switch another name, or keep it `static`.
 */
SPLINK_EXPORT extern int debug;

/* ------------------------------------------------------------------------ */
/* Opening and closing.                                                      */
/* ------------------------------------------------------------------------ */

/**
 * @brief Opens a handle on SP node @p node for the calling process, or, with a
 * null @p handle, reports how many SP nodes the relay service has found.
 *
 * The handle belongs to the calling process, whichever of its threads uses
 * it. Handles are 1 to 255: handle 256 is never handed out.
 *
 * Node-count query (null @p handle): after the @p bufferKB check it attaches,
 * stores SpCount through @p NumMultiNodes as it reads at that moment (0
 * included, also during a reset) and returns. It neither waits nor takes the
 * lock, and it does not look at @p node.
 *
 * Blocking (an open): up to 45 one-second pauses until the relay service is
 * ready; then, on what is left of that budget of 45 pauses, two-second pauses
 * until the node's State reads 1 (the two waits together at most 90 s); then
 * up to 44 s for the lock file. At most about 134 s in all. The query never
 * blocks.
 *
 * @param[out] handle  Receives the new handle, 1 to 255, on success only. Null
 *        selects the node-count query.
 * @param[in] bufferKB  1 to 32: size in KB of the buffer the caller will pass
 *        to SystemDataIO and RegisterForEvents with this handle; replies and
 *        events are bounded by it. Compared unsigned, so 0 and everything
 *        above 32 are refused. Checked first, for the query too.
 * @param[in] node  0 to 15: the SP node (compared unsigned). Checked after the
 *        readiness wait.
 * @param[out] NumMultiNodes  Receives SpCount on success. May be null on an
 *        open; required by the query.
 * @param[in] reserved  Never read.
 *
 * On every failure nothing is stored through @p handle or @p NumMultiNodes.
 *
 * @retval RC_SUCCESS  Opened (the handle is in *handle), or the query
 *         answered (the count is in *NumMultiNodes).
 * @retval RC_INVALID_BUFFER  bufferKB 0 or above 32; nothing attached. Fix
 *         the call.
 * @retval RC_INVALID_HANDLE  Query without NumMultiNodes. Fix the call.
 * @retval RC_SYSTEM_ERROR  The segment could not be obtained or attached (for
 *         example a smaller segment under the key). Check the relay service.
 * @retval RC_TIMEOUT  The relay service did not become ready (no SP found, or
 *         a reset in progress), or the lock file could not be taken. Retry
 *         later, once the relay service is up; a lock file that stays there
 *         was left by a crashed process and must be removed from outside.
 * @retval RC_OPEN_FAILED  node above 15 (fix the call); the node's State did
 *         not read 1 in time (retry later); no free handle (retry once a
 *         handle was closed).
 * @retval RC_ALREADY_OPEN  This process already has a handle on that node:
 *         use that handle.
 */
SPLINK_EXPORT int OpenUsbSPDriverNode(int *handle, uint32_t bufferKB, uint32_t node,
                                      int *NumMultiNodes, int reserved);

/**
 * @brief Same as OpenUsbSPDriverNode, with @p bufferKB and @p node taken as int.
 *
 * The two are converted to unsigned, so a negative @p bufferKB is refused
 * with RC_INVALID_BUFFER and a negative @p node counts as above 15. Blocks as
 * OpenUsbSPDriverNode.
 *
 * @param[out] handle  As OpenUsbSPDriverNode; null selects the query.
 * @param[in] bufferKB  1 to 32 (KB).
 * @param[in] node  0 to 15.
 * @param[out] NumMultiNodes  As OpenUsbSPDriverNode.
 * @param[in] reserved  Never read.
 * @return As OpenUsbSPDriverNode: RC_SUCCESS, RC_INVALID_BUFFER,
 *         RC_INVALID_HANDLE, RC_SYSTEM_ERROR, RC_TIMEOUT, RC_OPEN_FAILED or
 *         RC_ALREADY_OPEN.
 */
SPLINK_EXPORT int OpenSPDriverNode(int *handle, int bufferKB, int node, int *NumMultiNodes,
                                   int reserved);

/**
 * @brief OpenUsbSPDriverNode on node 0 with no NumMultiNodes pointer.
 *
 * A null @p handle therefore returns RC_INVALID_HANDLE (the query needs the
 * pointer this call does not pass), after the @p bufferKB check and the
 * attach. Blocks as OpenUsbSPDriverNode.
 *
 * @param[out] handle  Receives the new handle on success; must not be null.
 * @param[in] bufferKB  1 to 32 (KB); a negative value is refused.
 * @param[in] reserved  Never read.
 * @return As OpenUsbSPDriverNode for node 0: RC_SUCCESS, RC_INVALID_BUFFER,
 *         RC_INVALID_HANDLE, RC_SYSTEM_ERROR, RC_TIMEOUT, RC_OPEN_FAILED or
 *         RC_ALREADY_OPEN.
 */
SPLINK_EXPORT int OpenSPDriver(int *handle, int bufferKB, int reserved);

/**
 * @brief Gives back a handle of the calling process (any of its threads).
 *
 * Clears the record's Pid and Node and marks the handle free; the record's
 * other words, heartbeat and event words included, stay as they are. It does
 * not end a heartbeat or an event wait on the handle: deregister those first.
 * (A running heartbeat fails at its next beat; a waiting RegisterForEvents
 * can no longer be withdrawn, since DeregisterForEvents refuses a free
 * handle.)
 *
 * Blocking: up to 45 one-second pauses for readiness and up to 44 s for the
 * lock. The handle is tested only under the lock, so a handle outside 1 to
 * 255 also goes through both waits first.
 *
 * @param[in] handle  A handle this process opened, 1 to 255.
 *
 * @retval RC_SUCCESS  Closed; the number may be handed out again.
 * @retval RC_INVALID_HANDLE  Not 1 to 255, not open, or opened by another
 *         process (a second close too). Nothing changed; do not retry.
 * @retval RC_CLOSE_FAILED  The relay service was not ready in time, or the
 *         lock could not be taken. The handle is still open: retry later.
 * @retval RC_SYSTEM_ERROR  The segment could not be obtained or attached.
 */
SPLINK_EXPORT int CloseSPDriver(int handle);

/* ------------------------------------------------------------------------ */
/* Command exchange.                                                         */
/* ------------------------------------------------------------------------ */

/**
 * @brief Sends one SP message to the handle's node and leaves the reply in the
 * same buffer.
 *
 * The message is a 6-byte header (Type, CommandLength, DataLength
 * little-endian, Status, reserved), then the command and data bytes: at most
 * 4095 bytes in all, so a frame length L = 7 + CommandLength + DataLength of
 * at most 4096. It goes to the relay service as a frame in the exchange area
 * (L big-endian, the message, a usb_cksum check byte), signalled with
 * SIGUSR1 to ServicePid.
 *
 * Whom it signals: the segment is world-writable, so ServicePid is signalled
 * only when it names another process that has this segment attached, as
 * /proc/PID/maps shows (a System V mapping of the segment's id, in the
 * caller's IPC namespace; a thread's id names its process, which the signal
 * reaches). Never the calling process or one of its threads
 * (/proc/self/task), a process that is gone or one without the segment.
 * The check runs after each attempt's readiness wait with the lock free (its
 * cost grows with the relay's mappings); under the lock the call confirms
 * that ServicePid still holds the checked value and signals only that value.
 * A changed value is checked again with the lock released and then retaken,
 * within the attempt's 45 lock tries; when the third value checked has
 * changed too, the attempt ends as for a refused pid (RC_SYSTEM_ERROR).
 * A signal that cannot be sent (the checked process ended meanwhile, as a
 * relay service that stops does) ends the call the same way at once, rather
 * than polling with the lock held for an answer that cannot come.
 * Where /proc is not mounted, or the caller may
 * not read the relay service's /proc entries (another user's process, for a
 * caller that is not root), nothing is signalled and the call fails: the
 * library will not send a signal it cannot check.
 *
 * Retries: an attempt that the relay service answers with a nonzero
 * ExchangeStatus is repeated as a whole (readiness, lock, frame, signal), so
 * the SP receives the request once per attempt: after a 5 s pause without the
 * lock for status 21 or 22, at once for any other value. The fifth failed
 * attempt declares a reset (ResetInProgress 1), which holds every operation
 * of every process in its readiness wait until the relay service clears it.
 * Time-outs and refusals are not retried.
 *
 * Blocking, per attempt: up to 255 one-second readiness pauses and up to 44 s
 * for the lock; then, holding the lock, polls for the answer every 20 ms for
 * up to 450 s. Up to five attempts (plus the 5 s pauses after status 21 or
 * 22, the last attempt's included), so about an hour in the worst case.
 * While it polls, the call looks once a second (a read of /proc/PID/stat)
 * whether the process it signalled is still the same process (same pid,
 * same start time); when it has ended or its pid now names another process,
 * the poll ends at once as if the 450 s had run out: RC_TIMEOUT, the lock
 * released and the words left as after any reply that never came. After a
 * reply the call pauses a pseudo-random 1 to 10 microseconds before it
 * returns; the library draws that from a source of its own that keeps no
 * state, never from rand(), so a program's seeded rand() sequence is left
 * alone.
 *
 * @param[in] handle  1 to 255, opened by this process, on a node whose State
 *        is 1.
 * @param[in,out] buffer  On entry the request; on return the reply (FrameLength
 *        bytes from its start, the rest left as it was). Must hold the
 *        request and at least the handle's buffer size (bufferKB * 1024
 *        bytes). Must not be null. The call writes at most
 *        SPLINK_MAX_REPLY_LENGTH (4262) bytes into it, whatever the segment
 *        holds: a buffer of at least the larger of the handle's buffer size
 *        and 4262 bytes is safe against any segment content. A smaller one
 *        trusts the record's BufferSize word, which any local process can
 *        raise.
 * @param[in] reserved  Never read.
 *
 * @retval RC_SUCCESS  The reply is in @p buffer.
 * @retval RC_INVALID_BUFFER  Null buffer (tested first of all) or a request
 *         longer than 4095 bytes (nothing sent): fix the call. Or a reply
 *         longer than the handle's buffer size: its first buffer-size bytes
 *         are delivered and the rest dropped; the SP did carry out the
 *         request, so open with a larger bufferKB rather than resend.
 * @retval RC_INVALID_HANDLE  Handle not 1 to 255 (nothing attached); its
 *         record's node outside 0 to 15 (a closed handle reads -1); handle
 *         free or opened by another process. Do not retry: open a handle.
 * @retval RC_TIMEOUT  The relay service not ready within 255 s (the call
 *         prints "SystemDataIO: time out"); the lock not taken within 44 s;
 *         no answer within 450 s, or the signalled relay service ended (or
 *         its pid was given to another process) while the answer was awaited;
 *         or five failed attempts (reset declared). Retry later, once the
 *         relay service is ready again.
 * @retval RC_SYSTEM_ERROR  Segment unavailable; the node's State not 1 (retry
 *         when the node is ready); ServicePid names no other process that
 *         has the segment attached (0 or negative, the caller, a thread, a
 *         process that is gone or a bystander; or /proc cannot tell): nobody
 *         is signalled, the call returns at once with the lock released and
 *         the frame unsent in the area; check that the relay service runs;
 *         the signal could not be sent (the checked process has ended): the
 *         same, at once;
 *         or a reply
 *         length that is negative or above 4262 (nothing copied when
 *         negative, at most the smaller of 4262 and the buffer size
 *         otherwise). Check the relay service.
 */
SPLINK_EXPORT int SystemDataIO(int handle, unsigned char *buffer, int reserved);

/**
 * @brief Check byte of a frame, over the message bytes only.
 *
 * Needs no region and takes no lock.
 *
 * @param[in] message  The bytes to cover; only read. Not read at all when
 *        @p count is 0 or negative (so it may then be null).
 * @param[in] count  Number of bytes.
 * @return (256 - sum of the @p count bytes) mod 256, 0 to 255, so that the
 *         bytes and the check byte sum to 0 mod 256; 0 when count <= 0.
 */
SPLINK_EXPORT int usb_cksum(const unsigned char *message, int count);

/* ------------------------------------------------------------------------ */
/* Events.                                                                   */
/* ------------------------------------------------------------------------ */

/**
 * @brief Registers the handle for its node's events (first call) or re-arms
 * it, then delivers one event into @p eventBuffer.
 *
 * A first registration starts at the node's current write position: events
 * already in the ring are not delivered. A registration goes on only while
 * the record holds this caller's own: EventsRegistered 1 with EventHandle
 * this handle, EventNode the node the handle is open on and EventPid this
 * process. Anything else (a registration left by an earlier owner of the
 * handle number, on another node or by another process, which a close leaves
 * in place) is replaced by a first registration, so a reused handle never
 * reads another node's ring or another owner's read position; a withdrawal
 * pending on such a foreign registration is dropped with it. One call
 * delivers at most one event; call again for the next. It delivers a pending
 * reset event for the node first (15 bytes: 5 3 1 0 0 0 5 2 16 code 0 0 0 0
 * 0, through no filter), else the next unread ring event whose command bytes
 * match none of the filters. An event that matches a filter is passed over
 * for good and the call goes on with the next. Each handle keeps its own read
 * position, so every handle registered on a node sees each of its events; the
 * ring keeps no lap count, so of n events that arrive unread a handle later
 * sees only the last n mod 16.
 *
 * Filters: each of the first @p filterCount entries is compared with the
 * event's command bytes (the bytes after its 6-byte header) by strncmp over
 * the event's CommandLength bytes; an event with CommandLength 0 therefore
 * matches any filter.
 *
 * Read position: an unread event is never skipped by a call that ends
 * without delivering it (RC_DEREGISTERED, reset event): the position moves
 * back to that slot, so no event is lost and no empty slot is delivered. A
 * read position outside 0 to 15 is taken as "nothing unread" and reset to
 * the node's write position (0 if that is outside 0 to 15 too); a write
 * position outside 0 to 15 counts as no unread event.
 *
 * Blocking: before arming, up to 45 one-second pauses for readiness, up to
 * 45 one-second pauses for the node's State to read 1, and up to 44 s for
 * the lock. Once armed it blocks without limit, looking every 3 s without the
 * lock, until an event or a reset event comes or the registration is
 * withdrawn; then up to 44 s to take the lock again. Run it on a thread of
 * its own and end it with DeregisterForEvents from another thread or process.
 *
 * One wait per handle: the handle's record holds one registration, and the
 * library cannot tell two waits on one handle apart. Start no new call on a
 * handle while a withdrawn call on it may still be in its wait: the new
 * call would take the withdrawal meant for the old one (RC_DEREGISTERED at
 * once), and the old one, still waiting, can take the events of a third
 * registration and, when it ends, leave no record marked as waiting, so
 * that later events reach nobody. After DeregisterForEvents returns, wait
 * until the withdrawn call has returned before the next call on the handle.
 * A withdrawal that found no call in its wait stays pending and ends the
 * next call at once (RC_DEREGISTERED); a caller that wants the next wait to
 * really wait makes one call to consume it first.
 *
 * @param[in] handle  1 to 255, a taken handle whose record names a node 0 to
 *        15. The calling process is not checked.
 * @param[out] eventBuffer  Receives the event: the whole message (6 +
 *        CommandLength + DataLength bytes, always fewer than the handle's
 *        buffer size) or the 15-byte reset event. At least the handle's
 *        buffer size. Must not be null. The call writes at most 256 bytes
 *        into it, whatever the segment holds: a buffer of at least the
 *        larger of the handle's buffer size and 256 bytes is safe against
 *        any segment content; a smaller one trusts the record's BufferSize
 *        word, which any local process can raise.
 * @param[in] filterCount  Number of entries of @p filters to use; 0 or
 *        negative: no filters, and no entry is read.
 * @param[in] filters  Array of zero-terminated strings; may be null only when
 *        @p filterCount is 0. filters is const-correct: C callers pass a
 *        `const char *[]` (a `char **` needs a cast).
 *
 * @retval RC_SUCCESS  An event (or the reset event) is in eventBuffer.
 * @retval RC_INVALID_HANDLE  Handle not 1 to 255 (nothing attached), free, or
 *         its node invalid. Fix the call.
 * @retval RC_INVALID_BUFFER  Null eventBuffer; null filters with a nonzero
 *         filterCount; a null among the first filterCount entries (all tested
 *         before anything is attached): fix the call. Or an event not shorter
 *         than the buffer size: nothing written, event taken; call again for
 *         the next, or open with a larger bufferKB.
 * @retval RC_TIMEOUT  Service or node not ready in time. Retry later.
 * @retval RC_ALREADY_WAITING  Another call already waits on this handle;
 *         nothing changed.
 * @retval RC_SYSTEM_ERROR  Segment unavailable; node State 0 (no SP there);
 *         lock busy, before arming or after the wait (in the latter case the
 *         handle stays marked as waiting: later calls get RC_ALREADY_WAITING
 *         until DeregisterForEvents); or a ring event whose header claims
 *         more than 256 bytes (nothing written, event taken): check the relay
 *         service.
 * @retval RC_DEREGISTERED  The registration was withdrawn. A withdrawal that
 *         came while no call waited is reported by the next call, which
 *         returns at once and leaves the handle registered afresh (unless a
 *         reset event is pending for the node: that is delivered instead).
 */
SPLINK_EXPORT int RegisterForEvents(int handle, unsigned char *eventBuffer, int16_t filterCount,
                                    const char *const *filters);

/**
 * @brief Withdraws the handle's event registration and ends a wait in
 * progress.
 *
 * Any thread or process may call it: neither the calling process nor the
 * handle's node is examined. It returns without waiting for the blocked call,
 * which returns RC_DEREGISTERED within about 3 s; with no call waiting, the
 * next RegisterForEvents reports the withdrawal. Wait until the withdrawn
 * call has returned before a new RegisterForEvents on the handle (see
 * there: one wait per handle).
 *
 * Blocking: up to 45 one-second pauses for readiness and up to 44 s for the
 * lock. The handle's slot is examined only under the lock.
 *
 * @param[in] handle  1 to 255, a taken handle.
 *
 * @retval RC_SUCCESS  Withdrawn.
 * @retval RC_INVALID_HANDLE  Not 1 to 255 (nothing attached), or free. Fix the
 *         call.
 * @retval RC_NOT_REGISTERED  Not registered (never, or already withdrawn).
 *         Nothing to do.
 * @retval RC_TIMEOUT  The relay service was not ready in time. Retry later.
 * @retval RC_SYSTEM_ERROR  Segment unavailable, or the lock could not be
 *         taken (retry later).
 */
SPLINK_EXPORT int DeregisterForEvents(int handle);

/**
 * @brief Builds the reset event for the region's ResetEventCode.
 *
 * Reads ResetEventCode once and writes the 10 bytes 5 3 1 0 0 0 5 2 16 and
 * the code's low byte. Takes no lock, tests nothing and changes nothing in
 * the region; RegisterForEvents calls it holding the lock.
 *
 * @param[in] region  The attached region.
 * @param[out] message  At least 10 bytes.
 * @return The code's low byte, 0 to 255.
 */
SPLINK_EXPORT int InitResetEventBuff(SharedRegion *region, unsigned char *message);

/* ------------------------------------------------------------------------ */
/* Reverse heartbeat.                                                        */
/* ------------------------------------------------------------------------ */

/**
 * @brief Marks the handle's heartbeat active and, on the calling thread, sends
 * the heartbeat request every 5 s until deregistered or a heartbeat fails.
 *
 * The request (2 3 0 0 0 0 4 3 6) goes through SystemDataIO, the first at
 * once, each next one 5 s after the previous one returned; each beat has
 * SystemDataIO's budgets, retries and diagnostics. It uses a 4262-byte
 * buffer on the calling thread's stack: the most reply bytes an exchange ever
 * copies, so no reply can pass its end. The calling process is checked by the
 * exchanges, not here: a handle of another process fails at the first beat.
 *
 * Blocking: up to 45 one-second pauses for readiness and up to 44 s for the
 * lock, then for as long as the heartbeat runs: call it on a thread of its
 * own and end it with DeRegisterForReverseHB from another thread or process.
 *
 * @param[in] handle  1 to 255, opened by this process, on a ready node.
 *
 * @retval RC_SUCCESS  Deregistered (also when the beat in progress then
 *         failed).
 * @retval RC_HB_FAILED  An exchange failed or its reply Status was not 0;
 *         the mark stays set until deregistration: call
 *         DeRegisterForReverseHB, then register again.
 * @retval RC_HB_ALREADY_REGISTERED  A heartbeat already runs on the handle, or
 *         one failed and was not deregistered. Nothing changed.
 * @retval RC_INVALID_HANDLE  Handle not 1 to 255 (nothing attached) or its
 *         node invalid (a closed handle). Fix the call.
 * @retval RC_TIMEOUT  Not ready, or the lock could not be taken. Retry later.
 * @retval RC_SYSTEM_ERROR  Segment unavailable, or the node not ready (State
 *         not 1): retry when the node is ready.
 */
SPLINK_EXPORT int RegisterForReverseHB(int handle);

/**
 * @brief What one heartbeat's exchange came to, reported as it happens.
 *
 * Called by RegisterForReverseHBReport on the heartbeat's own thread right
 * after each beat's SystemDataIO returns, before the loop decides whether to
 * go on: with no lock held and the region attached. Every exchange the loop
 * makes is reported once, also the one in progress when a deregistration
 * came and the last one, which ends the loop.
 *
 * @param[in] context  The pointer given to RegisterForReverseHBReport.
 * @param[in] rc  SystemDataIO's return code for the beat.
 * @param[in] replyStatus  The reply's Status byte (0 to 255) when @p rc is
 *        RC_SUCCESS, else -1 (no whole reply). The SP answered the beat
 *        exactly when @p rc is RC_SUCCESS and @p replyStatus is 0.
 *
 * Keep it short: the next beat waits for it. It may call any splink
 * function but RegisterForReverseHB and RegisterForReverseHBReport on the
 * same handle.
 */
typedef void (*SpBeatReport)(void *context, int rc, int replyStatus);

/**
 * @brief RegisterForReverseHB, reporting each beat to @p report.
 *
 * The same loop, blocking, codes and marks as RegisterForReverseHB, which
 * is this call with a null @p report. A program that must know when the SP
 * answers (a watchdog that is fed per answered beat, a metric of beats)
 * learns it here instead of watching the region.
 *
 * @param[in] handle  As RegisterForReverseHB.
 * @param[in] report  Called after each beat's exchange (see SpBeatReport);
 *        may be null.
 * @param[in] context  Passed to @p report unchanged; the library never
 *        reads it.
 *
 * @return As RegisterForReverseHB.
 */
SPLINK_EXPORT int RegisterForReverseHBReport(int handle, SpBeatReport report, void *context);

/**
 * @brief Clears the handle's heartbeat mark.
 *
 * The loop of RegisterForReverseHB sees it after its 5 s pause, or as soon
 * as the heartbeat exchange in progress returns (which may take that
 * exchange's whole budget), and then returns RC_SUCCESS. Any thread or
 * process may call it: neither the node nor the calling process is examined.
 *
 * Blocking: up to 45 one-second pauses for readiness and up to 44 s for the
 * lock.
 *
 * @param[in] handle  1 to 255.
 *
 * @retval RC_SUCCESS  Cleared.
 * @retval RC_HB_NOT_REGISTERED  No heartbeat registered; nothing changed.
 * @retval RC_INVALID_HANDLE  Not 1 to 255 (nothing attached). Fix the call.
 * @retval RC_TIMEOUT  Not ready, or the lock busy. Retry later.
 * @retval RC_SYSTEM_ERROR  Segment unavailable.
 */
SPLINK_EXPORT int DeRegisterForReverseHB(int handle);

/* ------------------------------------------------------------------------ */
/* Building blocks. The two lock calls make up the access frame; the others */
/* run inside their caller's frame (the region attached, the lock held) and  */
/* never wait, lock or log.                                                  */
/* ------------------------------------------------------------------------ */

/**
 * @brief Takes the lock file.
 *
 * Creates "/var/lock/subsys/sprelayd" exclusively (mode 0644, close-on-exec):
 * up to 45 creates, 1 s apart, so it blocks up to 44 s. Every failure counts
 * alike: the file exists, the directory is missing, permission is denied.
 * Not re-entrant (a thread that already holds the lock waits the 44 s and
 * gets -1) and without a queue (after a release, whichever waiter creates the
 * file first holds it).
 *
 * @return The descriptor (0 or above) to pass to UnLockSharedMemory, or -1.
 */
SPLINK_EXPORT int LockSharedMemory(void);

/**
 * @brief Closes @p fd and removes the lock file.
 *
 * The file is removed by its path, whoever created it: call only while
 * holding the lock, exactly once per LockSharedMemory.
 *
 * @param[in] fd  The descriptor LockSharedMemory returned.
 * @return 0, or -1 if no file was removed.
 */
SPLINK_EXPORT int UnLockSharedMemory(int fd);

/**
 * @brief Takes the lowest free handle of 1 to 255 and marks it taken.
 *
 * Handle 256 is never taken, whatever its Free word says.
 *
 * @param[in,out] region  The attached region.
 * @return The handle, or -1 when none is free.
 */
SPLINK_EXPORT int GetHandle(SharedRegion *region);

/**
 * @brief Marks a handle free (its Free word 1); its record is not touched.
 *
 * @param[in,out] region  The attached region.
 * @param[in] handle  1 to 255.
 * @return 0, or -1 when handle is not 1 to 255 (nothing written).
 */
SPLINK_EXPORT int FreeHandle(SharedRegion *region, int handle);

/**
 * @brief Fills a handle's record: ExchangeStatus -1, Pid, BufferSize
 * (bufferKB * 1024) and Node, nothing else.
 *
 * The values are stored as given; the open checks them first.
 *
 * @param[in,out] region  The attached region.
 * @param[in] pid  The opener's process id.
 * @param[in] bufferKB  The caller's buffer size in KB.
 * @param[in] node  The node the handle is opened on.
 * @param[in] handle  1 to 255.
 * @return 0, or -1 when handle is not 1 to 255 (nothing written).
 */
SPLINK_EXPORT int AddCaller(SharedRegion *region, int pid, int bufferKB, int node, int handle);

/**
 * @brief Clears a handle's Node and Pid to -1 if process @p pid opened it.
 *
 * The Free word and the record's other words are left alone.
 *
 * @param[in,out] region  The attached region.
 * @param[in] handle  1 to 255.
 * @param[in] pid  The process that must hold the handle.
 * @return 0, or -1 when handle is not 1 to 255 or its record belongs to
 *         another process (nothing written).
 */
SPLINK_EXPORT int RemoveCaller(SharedRegion *region, int handle, int pid);

/**
 * @brief The handle's Node word as it stands.
 *
 * @param[in] region  The attached region.
 * @param[in] handle  1 to 255.
 * @return The Node word (the caller checks it for 0 to 15; a closed handle
 *         reads -1), or -1 for a handle outside 1 to 255.
 */
SPLINK_EXPORT int GetNodeFromHandle(SharedRegion *region, int handle);

/**
 * @brief Checks that process @p pid may use the handle and, if so, marks the
 * handle and its node current for the relay service.
 *
 * @param[in,out] region  The attached region.
 * @param[in] handle  1 to 255.
 * @param[in] pid  The calling process.
 * @retval 0  The handle is taken and its record's Pid is @p pid;
 *         CurrentNode now holds its Node and CurrentHandle the handle.
 * @retval 1  Otherwise, also for a handle outside 1 to 255; nothing written.
 */
SPLINK_EXPORT int ValidateCaller(SharedRegion *region, int handle, int pid);

#ifdef __cplusplus
}
#endif

#endif /* SPLINK_H */
