// Checks that an operation writes only the words of the shared region that
// the layout gives it, with values it may store there.
//
// The audit keeps a snapshot of the region. Every difference between the
// region and the snapshot is a write by the library, checked against the
// rules of the running operation; the harness's own writes (its stand-in for
// the relay service) are excluded by checking just before each of them and
// taking a new snapshot right after.
#pragma once

#include <cstddef>
#include <cstdint>

#include "splink.h"

namespace splink::fuzz {

enum class OpKind {
  open,
  close,
  data_io,
  register_events,
  deregister_events,
  register_hb,
  deregister_hb,
  get_handle,
  free_handle,
  add_caller,
  remove_caller,
  validate_caller,
  no_writes,  // the SpCount query, the lock, GetNodeFromHandle, usb_cksum, ...
};

struct OpContext {
  OpKind kind = OpKind::no_writes;
  const char* name = "";
  int handle = 0;           // the handle argument
  int pid = 0;              // the calling process, or a building block's pid argument
  int32_t node = -1;        // the node that an open or AddCaller stores
  int32_t buffer_size = 0;  // the BufferSize that an open or AddCaller stores
};

class RegionAudit {
 public:
  void begin(const OpContext& op);
  // Checks the library's writes since the last snapshot. Call before the
  // harness writes into the region.
  void check_library_writes();
  // Call after the harness wrote into the region.
  void resnapshot();
  // Checks the last writes, then what `rc` says about them: a failed open,
  // close, deregistration or building block writes nothing; an open or
  // GetHandle writes only the handle it hands out (`handed_out`).
  void finish(int rc, int handed_out);

  bool running() const { return running_; }
  const OpContext& op() const { return op_; }
  // Largest bounded BufferSize of the operation's handle seen so far: what
  // the library may copy into the caller's buffer.
  int32_t buffer_capacity() const { return buffer_capacity_; }
  // Whether a RegisterForEvents call delivered the reset event: it cleared
  // ResetEventCode.
  bool reset_event_taken() const { return reset_event_taken_; }

 private:
  void note_buffer_size();
  void check_word(size_t offset, int32_t before, int32_t after);
  void check_exchange_byte(size_t index, uint8_t before, uint8_t after);
  bool permitted(size_t offset, int32_t value);
  bool permitted_for_handle(int handle, size_t field, int32_t value);
  bool permitted_header(size_t word, int32_t value) const;
  bool failure_writes_nothing(int rc) const;
  [[noreturn]] void violation(const char* what, size_t offset, int32_t before, int32_t after) const;

  alignas(16) unsigned char snapshot_[SPLINK_SHM_SIZE];
  OpContext op_;
  bool running_ = false;
  bool wrote_ = false;
  int touched_handle_ = 0;  // the one handle whose slot or record was written
  int32_t buffer_capacity_ = 0;
  bool reset_event_taken_ = false;
};

// A readable name for the region word or byte at `offset`.
const char* describe_offset(size_t offset, char* text, size_t size);

}  // namespace splink::fuzz
